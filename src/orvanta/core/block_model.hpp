#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/core/point_set.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::core {

// Box of a row as fractions of its cell: [u0, v0, w0, u1, v1, w1].
using Extent = std::array<double, 6>;
// Box of a row in its grid's frame, measured from the origin along the grid axes: min then max.
using LocalBox = std::array<double, 6>;

struct RegularLayout {
    friend bool operator==(const RegularLayout&, const RegularLayout&) = default;
};
// Row r is cell index[r]; strictly increasing.
struct MaskedLayout {
    std::vector<std::uint64_t> index;
    friend bool operator==(const MaskedLayout&, const MaskedLayout&) = default;
};
// Row r is the box extents[r] inside cell parent[r]; parents non-decreasing.
struct SubblockedLayout {
    std::vector<std::uint64_t> parent;
    std::vector<Extent> extents;
    std::optional<std::array<std::uint32_t, 3>> subgrid;
    friend bool operator==(const SubblockedLayout&, const SubblockedLayout&) = default;
};
using BlockLayout = std::variant<RegularLayout, MaskedLayout, SubblockedLayout>;

struct BlockOverlaps;

// The box of extent e within cell (i, j, k) of grid g, in the grid's frame.
inline LocalBox cell_box(const BlockGrid& g, const std::array<std::uint64_t, 3>& ijk, const Extent& e) noexcept {
    LocalBox b;
    for (int a = 0; a < 3; ++a) {
        b[a] = (static_cast<double>(ijk[a]) + e[a]) * g.size[a];
        b[a + 3] = (static_cast<double>(ijk[a]) + e[a + 3]) * g.size[a];
    }
    return b;
}

// Blocks on a grid with one attribute row per block, in one of three layouts. Immutable: every
// operation returns a new model sharing the untouched attribute columns.
class BlockModel {
public:
    // Constructors check the layout's invariants; they throw CoreError.
    static BlockModel new_regular(const BlockGrid& grid, AttributeTable attributes);
    static BlockModel new_masked(const BlockGrid& grid, std::vector<std::uint64_t> index, AttributeTable attributes);
    static BlockModel new_subblocked(const BlockGrid& grid, std::vector<std::uint64_t> parent,
                                     std::vector<Extent> extents,
                                     std::optional<std::array<std::uint32_t, 3>> subgrid, AttributeTable attributes);

    const BlockGrid& grid() const noexcept { return grid_; }
    const BlockLayout& layout() const noexcept { return layout_; }
    const AttributeTable& attributes() const noexcept { return attributes_; }
    std::uint64_t row_count() const noexcept { return static_cast<std::uint64_t>(attributes_.num_rows()); }
    // "regular", "masked" or "sub-blocked".
    const char* layout_name() const noexcept;

    std::uint64_t row_cell(std::uint64_t row) const noexcept;
    // The cell of every row in [start, end), in row order; empty for an empty or reversed range.
    std::vector<std::uint64_t> row_cells(std::uint64_t start, std::uint64_t end) const;
    Extent row_extent(std::uint64_t row) const noexcept;

    std::optional<std::uint64_t> row_at(const Vec3& point) const;

    // Per-row accessors, in row order.
    std::vector<Vec3> centroids() const;
    // The centroids of the listed rows (each below row_count()), the same values centroids() gives.
    void centroids_of(std::span<const std::uint64_t> rows, std::span<Vec3> out) const;
    std::vector<double> volumes() const;
    std::vector<std::array<Vec3, 8>> corners() const;
    std::vector<LocalBox> local_boxes() const;
    // One row's entry of volumes() and of local_boxes().
    double volume(std::uint64_t row) const noexcept;
    LocalBox local_box(std::uint64_t row) const noexcept;
    // World bounding box of every row's corners, or none without rows.
    std::optional<std::pair<Vec3, Vec3>> bounds() const;

    BlockModel with_column(std::string_view name, columnar::ArrayPtr column) const;
    BlockModel with_attributes(AttributeTable table) const;
    // Rows where the boolean mask is true (null counts as false).
    BlockModel filter(const columnar::Array& mask) const;
    BlockModel to_length_unit(std::string_view unit, std::optional<std::string> crs) const;
    BlockModel clone() const { return *this; }
    // The same blocks and rows on another grid of the same counts.
    BlockModel with_grid(const BlockGrid& grid) const {
        BlockModel out = *this;
        out.grid_ = grid;
        return out;
    }
    // The model with a new CRS name when the systems coincide, else a point set of its centroids.
    std::variant<BlockModel, PointSet> to_crs(std::string_view target) const;

    // Each block cut into n parts per axis, one row per part, with the source row in column "block".
    BlockModel discretize(const std::array<std::uint64_t, 3>& n) const;
    // One row per grid cell in cell order.
    BlockModel to_regular() const;
    // The target with the source's columns carried by shared volume, and "fraction".
    static BlockModel regularize(const BlockModel& source, const BlockModel& target, double min_fraction);

    // Smallest regular grid of the block size holding every point plus the buffer. Throws CoreError.
    static BlockGrid from_extents(std::span<const Vec3> points, const std::array<double, 2>& size, bool three_d,
                                  double dz, const Vec3& buffer, const Vec3& rotation, const Vec3& snap);

    std::optional<std::string> crs;
    std::optional<std::string> length_unit;

private:
    BlockModel(BlockGrid grid, BlockLayout layout, AttributeTable attributes)
        : grid_(grid), layout_(std::move(layout)), attributes_(std::move(attributes)) {}
    Vec3 centroid_at(const Mat3& rotation, std::uint64_t row) const;

    BlockGrid grid_;
    BlockLayout layout_;
    AttributeTable attributes_;
};

// Carried columns (name, values) in source column order and the covered fraction of each target row.
struct BlockOverlaps {
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    std::vector<double> fractions;
};
BlockOverlaps block_overlaps(const BlockModel& source, const BlockModel& target, double min_fraction);
// The same, working out the overlaps of `chunk` target rows at a time (the first form's chunk is
// kOverlapChunk); the result does not depend on it.
inline constexpr std::uint64_t kOverlapChunk = std::uint64_t{1} << 15;
BlockOverlaps block_overlaps(const BlockModel& source, const BlockModel& target, double min_fraction,
                             std::uint64_t chunk);

}  // namespace orvanta::core
