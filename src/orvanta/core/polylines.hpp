#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/base/scaling.hpp"
#include "orvanta/core/grid.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::core {

using Vec2 = std::array<double, 2>;

// Lines and polygons: one flat vertex list cut into parts, parts grouped into features, one closed
// flag per part and one attribute row per feature. Closed parts do not repeat their first vertex.
class Polylines {
public:
    // Checks, in order: part offsets, feature offsets, table rows, finite vertices, flag count, part
    // sizes. Throws CoreError. The result has no CRS and no length unit.
    static Polylines make(std::vector<Vec3> vertices, std::vector<std::uint32_t> part_offsets,
                          std::vector<std::uint32_t> feature_offsets, std::vector<bool> closed,
                          AttributeTable attributes);

    // Long table with one row per vertex: features and parts by first appearance of their keys.
    static Polylines from_table(const AttributeTable& table, const std::string& feature, const std::string& x,
                                const std::string& y, const std::optional<std::string>& z,
                                const std::optional<std::string>& part, bool closed);
    // The inverse of to_table; columns `geometry` and `closed` anywhere, the others are attributes.
    static Polylines from_geometry_table(const AttributeTable& table);

    const std::vector<Vec3>& vertices() const noexcept { return vertices_; }
    const std::vector<std::uint32_t>& part_offsets() const noexcept { return part_offsets_; }
    const std::vector<std::uint32_t>& feature_offsets() const noexcept { return feature_offsets_; }
    const std::vector<bool>& closed() const noexcept { return closed_; }
    const AttributeTable& attributes() const noexcept { return attributes_; }
    std::size_t part_count() const noexcept { return part_offsets_.size() - 1; }
    std::size_t feature_count() const noexcept { return feature_offsets_.size() - 1; }
    std::span<const Vec3> part_vertices(std::size_t part) const noexcept {
        return {vertices_.data() + part_offsets_[part], vertices_.data() + part_offsets_[part + 1]};
    }

    Polylines with_column(std::string_view name, columnar::ArrayPtr column) const;
    Polylines with_attributes(AttributeTable table) const;
    Polylines filter(const std::vector<bool>& mask) const;
    Polylines to_crs(std::string_view target) const;
    Polylines to_length_unit(std::string_view unit, std::optional<std::string> crs) const;
    // Every vertex a point, with "feature" and "part" (uint32) after the feature's attributes.
    PointSet to_points() const;
    // The attributes, then `geometry` (list of parts of {x, y, z}) and `closed` (list of flags).
    AttributeTable to_table() const;
    // A copy whose vertices went through `map`; everything else unchanged.
    template <class Map>
    Polylines with_mapped_vertices(Map&& map) const {
        Polylines out = *this;
        for (Vec3& v : out.vertices_) v = map(v);
        return out;
    }

    // Plan area per feature: rings inside an odd number of the feature's other rings subtract.
    std::vector<double> area() const;
    // 3D length per feature, closed parts with their closing segment.
    std::vector<double> length() const;
    // (x, y) of each closed part, grouped by feature.
    std::vector<std::vector<std::vector<Vec2>>> plan_rings() const;

    // Even-odd count of the feature's closed parts holding (x, y); `feature` must be in range.
    bool feature_contains(std::size_t feature, double x, double y) const noexcept;
    // The first feature holding the point.
    std::optional<std::size_t> locate(double x, double y) const noexcept;
    // Plan distance to the nearest closed part of the selection, negative inside when `signed_`; none
    // when the selection has no closed part.
    std::optional<double> plan_distance(double x, double y, std::optional<std::size_t> feature,
                                        bool signed_) const noexcept;
    bool has_closed_part(std::optional<std::size_t> feature) const noexcept;

    std::optional<std::string> crs;
    std::optional<std::string> length_unit;

private:
    Polylines() = default;

    std::vector<Vec3> vertices_;
    std::vector<std::uint32_t> part_offsets_;
    std::vector<std::uint32_t> feature_offsets_;
    std::vector<bool> closed_;
    AttributeTable attributes_;
};

// InvalidGeometry "{label} offsets {problem}" for a list that does not start at 0, decreases, does not
// end at `end` or needs more than 32 signed bits.
void check_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end, std::string_view label);
// The owning feature of each part.
std::vector<std::uint32_t> part_feature_indices(const Polylines& lines);
std::vector<std::span<const Vec3>> collect_part_vertices(const Polylines& lines, std::size_t first, std::size_t end);
// Appends the columns in order; InvalidGeometry "attribute `{}` is reserved" when one exists.
AttributeTable append_reserved_columns(AttributeTable table,
                                       const std::vector<std::pair<std::string, columnar::ArrayPtr>>& columns);

// Even-odd crossing test of (px, py) against a ring given by `n` vertices.
template <class At>
bool ring_holds(At&& at, std::size_t n, double px, double py) noexcept {
    bool inside = false;
    for (std::size_t m = 0, w = n - 1; m < n; w = m++) {
        const double ym = at(m)[1], yw = at(w)[1];
        if ((py < ym) != (py < yw)) {
            const double xm = at(m)[0], xw = at(w)[0];
            if (px < xm + (py - ym) * (xw - xm) / (yw - ym)) inside = !inside;
        }
    }
    return inside;
}

// Plan distance from (px, py) to the segment from a to b, as every plan query computes it.
inline double segment_plan_distance(double px, double py, const Vec3& a, const Vec3& b) noexcept {
    const double ex = b[0] - a[0], ey = b[1] - a[1];
    const double len = ex * ex + ey * ey;
    double t = 0.0;
    if (len > 0.0) {
        const double along = (px - a[0]) * ex + (py - a[1]) * ey;
        if (!std::isfinite(along) || !std::isfinite(len)) {
            // A long edge's or a far point's squares overflowed: the projection is taken without, and the
            // foot measured from the nearer end, where it is exact.
            t = std::min(std::max(plan_projection(px - a[0], py - a[1], ex, ey), 0.0), 1.0);
            if (t > 0.5) return std::hypot(px - b[0] - ex * (t - 1), py - b[1] - ey * (t - 1));
            return std::hypot(px - a[0] - ex * t, py - a[1] - ey * t);
        }
        t = along / len;
        t = std::min(std::max(t, 0.0), 1.0);
    }
    return std::hypot(px - a[0] - ex * t, py - a[1] - ey * t);
}

// The plan queries of many points against one selection of features (one feature, or all). Answers
// equal the plain queries': edge tests are the same expressions, and the bucket grids only skip
// edges that cannot change an answer (edges outside a point's band of y for the crossing test, cells
// farther than the best distance found so far).
class PlanQueries {
public:
    PlanQueries(const Polylines& lines, std::optional<std::size_t> feature);

    // Working memory of one thread.
    struct Scratch {
        std::vector<std::uint8_t> part_parity, feature_parity;
        std::vector<std::uint32_t> touched;
    };
    Scratch scratch() const;

    bool has_closed_part() const noexcept { return !edges_.empty(); }
    // The first selected feature holding the point (its index in the polylines).
    std::optional<std::size_t> locate(double x, double y, Scratch& s) const;
    double distance(double x, double y, bool signed_, Scratch& s) const;

private:
    struct Edge {
        Vec3 a, b;  // vertex j and j + 1 of a closed part
        std::uint32_t part;
    };
    std::size_t slab_of(double y) const noexcept;
    void cell_of(double x, double y, std::int64_t& i, std::int64_t& j) const noexcept;

    std::vector<Edge> edges_;
    std::vector<std::uint32_t> part_feature_;  // selected feature of each closed part
    std::size_t first_feature_ = 0, feature_span_ = 0;
    // Crossing test: edges by band of y.
    double y0_ = 0.0, inv_band_ = 0.0;
    std::size_t bands_ = 1;
    std::vector<std::uint32_t> band_start_, band_edges_;
    // Distances: edges by grid cell.
    double gx0_ = 0.0, gy0_ = 0.0, cell_ = 1.0;
    std::int64_t nx_ = 1, ny_ = 1;
    std::vector<std::uint32_t> cell_start_, cell_edges_;
};

// A numeric column as float64 without nulls; text holding numbers converts. Throws ColumnNotFound or
// NonNumericCoordinate.
std::vector<double> coordinate_column_f64(const AttributeTable& table, const std::string& name);
// Points from the named coordinate columns; the other columns, in order, are the attributes.
PointSet split_coordinate_columns(const AttributeTable& table, const std::string& x, const std::string& y,
                                  const std::optional<std::string>& z);

}  // namespace orvanta::core
