/*
 * Maps points lying between two surfaces into flattened layer coordinates and back, and reads and
 * writes that mapping as JSON. build_unfold prepares an elevation grid per wall and, when a
 * reference surface is chosen, tables of distance measured along that surface. Both directions
 * pass through layer, which decides whether a position belongs to the layer, and reference_uv,
 * which turns plan coordinates into table distances; refolding inverts the latter by iteration.
 * Single points report failure as a NaN row. JSON holds the walls and settings, and reading goes
 * back through build_unfold, so grids and tables are rebuilt.
 */
#include "orvanta/blocks/unfold.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "orvanta/base/memory_figures.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

constexpr double kUnfoldNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Vec3 kNaNRow{kUnfoldNaN, kUnfoldNaN, kUnfoldNaN};

// Calls item once for each index below n, in no fixed order and possibly at the same time, so an
// item may write only to slots that belong to its own index.
template <class F>
void unfold_parallel_items(std::size_t n, std::size_t grain, F&& item) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) item(i);
    });
}

Wall wall_of(const core::Mesh& mesh) { return Wall{mesh.vertices(), mesh.triangles()}; }

// Node elevations, then the arc-length tables, over the chosen surface's plan extent.
std::shared_ptr<const ReferenceTables> reference_tables(const SurfaceGrid& grid) {
    const std::uint64_t m = grid.buckets_per_axis();
    // Two cells per bucket, capped at 4096 cells: m = 100 gives 201 nodes per axis, while m = 2048
    // or more gives 4097. At 25 bytes a node the cap keeps the estimate near 420 MB.
    const std::uint64_t n = 2 * m < 4096 ? 2 * m + 1 : 4097;
    // The two tables, and the node elevations with their flags while the tables are built.
    const double bytes = static_cast<double>(n) * static_cast<double>(n) * (3 * sizeof(double) + 1);
    const auto avail = core::available_memory_bytes();
    // When the available memory is unknown, the physical size alone sets the budget. The check
    // comes before the node arrays are allocated, so an oversized table ends in an error that
    // gives both figures.
    const std::uint64_t budget = std::min(avail ? *avail : UINT64_MAX, core::physical_memory_bytes());
    if (bytes > static_cast<double>(budget)) {
        const MemoryFigures f = memory_figures(bytes, static_cast<double>(budget));
        throw BlocksError::invalid_grid("the unfolding tables of " + std::to_string(n) + " x " + std::to_string(n) +
                                        " nodes need about " + f.need + ", above the " + f.limit + " of free memory");
    }
    auto t = std::make_shared<ReferenceTables>();
    t->n = n;
    t->x0 = grid.min()[0];
    t->y0 = grid.min()[1];
    // n nodes span n - 1 cells, which puts the last node on the grid's maximum. A wall with no
    // extent along an axis gets a step of 0, which reference_uv and refold_point handle
    // separately.
    t->dx = (grid.max()[0] - grid.min()[0]) / static_cast<double>(n - 1);
    t->dy = (grid.max()[1] - grid.min()[1]) / static_cast<double>(n - 1);
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> z(nn * nn);
    // One byte per flag, not vector<bool>: rows are filled in parallel, and packed bits would make
    // neighbouring rows write to the same byte.
    std::vector<std::uint8_t> has(nn * nn);
    unfold_parallel_items(nn, 1, [&](std::size_t i) {
        const double y = t->y0 + static_cast<double>(i) * t->dy;
        for (std::size_t j = 0; j < nn; ++j) {
            const auto e = grid.elevation_at(t->x0 + static_cast<double>(j) * t->dx, y);
            has[i * nn + j] = e.has_value();
            z[i * nn + j] = e ? *e : 0.0;
        }
    });
    t->u.resize(nn * nn);
    t->v.resize(nn * nn);
    // u is a running sum along each row, so rows are independent. A step of dx = 3 with a rise of
    // 4 adds 5; where either end has no elevation the plain dx is added. Every step therefore adds
    // at least dx, which the slope floor in refold_point relies on.
    unfold_parallel_items(nn, 1, [&](std::size_t i) {
        double* row = &t->u[i * nn];
        row[0] = t->x0;
        for (std::size_t j = 1; j < nn; ++j) {
            const std::size_t a = i * nn + j - 1, b = a + 1;
            row[j] = row[j - 1] + (has[a] && has[b] ? std::hypot(t->dx, z[b] - z[a]) : t->dx);
        }
    });
    // v accumulates the same way along y, so here the columns are independent. Each task sums into
    // its own column and then writes it out with a stride of nn.
    unfold_parallel_items(nn, 1, [&](std::size_t j) {
        std::vector<double> column(nn);
        column[0] = t->y0;
        for (std::size_t i = 1; i < nn; ++i) {
            const std::size_t a = (i - 1) * nn + j, b = a + nn;
            column[i] = column[i - 1] + (has[a] && has[b] ? std::hypot(t->dy, z[b] - z[a]) : t->dy);
        }
        for (std::size_t i = 0; i < nn; ++i) t->v[i * nn + j] = column[i];
    });
    return t;
}

// Indexed by the enumerators' numeric values when writing and cast back from the matched position
// when reading, so the order here must follow the enums.
constexpr std::string_view kModeNames[] = {"proportional", "footwall", "hangingwall"};
constexpr std::string_view kReferenceNames[] = {"footwall", "hangingwall"};

}  // namespace

// The walls are kept next to the grids because write_members needs the original vertices and
// triangles. tables_ stays null without a reference, which the point methods take to mean that x
// and y pass through unchanged. Building the tables can throw when memory is short.
Unfold build_unfold(const core::Mesh& footwall, const core::Mesh& hangingwall, UnfoldMode mode,
                    std::optional<Reference> reference, bool extrapolate) {
    Unfold u;
    u.footwall_ = wall_of(footwall);
    u.hangingwall_ = wall_of(hangingwall);
    u.fw_grid_ = std::make_shared<const SurfaceGrid>(footwall);
    u.hw_grid_ = std::make_shared<const SurfaceGrid>(hangingwall);
    u.mode_ = mode;
    u.reference_ = reference;
    u.extrapolate_ = extrapolate;
    if (reference) u.tables_ = reference_tables(*reference == Reference::Footwall ? *u.fw_grid_ : *u.hw_grid_);
    return u;
}

// Needs tables_ to be set. Interpolates bilinearly between the four nodes around the position, and
// beyond the table carries on at slope 1 from the nearest edge value.
std::array<double, 2> Unfold::reference_uv(double x, double y) const noexcept {
    const ReferenceTables& t = *tables_;
    // A NaN would pass through the clamp and reach the conversion to an integer index, which is
    // undefined.
    if (std::isnan(x) || std::isnan(y)) return {kUnfoldNaN, kUnfoldNaN};
    const double gx = t.dx > 0 ? (x - t.x0) / t.dx : 0.0;
    const double gy = t.dy > 0 ? (y - t.y0) / t.dy : 0.0;
    const double top = static_cast<double>(t.n - 1);
    const double mx = std::clamp(gx, 0.0, top), my = std::clamp(gy, 0.0, top);
    // The last node belongs to the last cell: with n = 5 and mx = 4, c is 3 and fx is 1, so
    // reading c + 1 stays within the row.
    const std::size_t c = std::min(static_cast<std::size_t>(std::floor(mx)), static_cast<std::size_t>(t.n - 2));
    const std::size_t r = std::min(static_cast<std::size_t>(std::floor(my)), static_cast<std::size_t>(t.n - 2));
    const double fx = mx - static_cast<double>(c), fy = my - static_cast<double>(r);
    const std::size_t n = static_cast<std::size_t>(t.n);
    auto blend = [&](const std::vector<double>& a) {
        return (1 - fy) * ((1 - fx) * a[r * n + c] + fx * a[r * n + c + 1]) +
               fy * ((1 - fx) * a[(r + 1) * n + c] + fx * a[(r + 1) * n + c + 1]);
    };
    // Adds the plan distance outside the table: with dx = 2, n = 5 and x lying 11 past x0, gx is
    // 5.5, mx is 4, and 3 is added to the edge value.
    return {blend(t.u) + t.dx * (gx - mx), blend(t.v) + t.dy * (gy - my)};
}

// Gives the footwall elevation, the hangingwall elevation and the accepted z, or nothing when the
// position is outside the layer. Both walls must have an elevation at x, y.
std::optional<std::array<double, 3>> Unfold::layer(double x, double y, double z) const noexcept {
    const auto fw = fw_grid_->elevation_at(x, y);
    const auto hw = hw_grid_->elevation_at(x, y);
    if (!fw || !hw) return std::nullopt;
    // Proportional mode divides by the thickness, so it needs the hangingwall strictly above; the
    // other modes accept touching walls. The negated form also turns away NaN elevations.
    if (!(*hw > *fw || (*hw == *fw && mode_ != UnfoldMode::Proportional))) return std::nullopt;
    // A row with a NaN coordinate has no place in the layer, with or without extrapolation.
    if (std::isnan(z)) return std::nullopt;
    if (!extrapolate_) {
        // The tolerance scales with elevation: walls at 200 and 500 allow 5e-7. A z within it but
        // past a wall is moved onto that wall, so rounding does not push a surface point out of
        // the layer.
        const double e = 1e-9 * std::max({std::fabs(*fw), std::fabs(*hw), 1.0});
        if (z < *fw - e || z > *hw + e) return std::nullopt;
        z = std::clamp(z, *fw, *hw);
    }
    return std::array<double, 3>{*fw, *hw, z};
}

Vec3 Unfold::unfold_point(const Vec3& p) const noexcept {
    const auto l = layer(p[0], p[1], p[2]);
    if (!l) return kNaNRow;
    const auto [fw, hw, z] = *l;
    // With walls at 10 and 30, z = 15 gives 0.25 in proportional mode, 5 from the footwall and -15
    // from the hangingwall.
    const double w = mode_ == UnfoldMode::Proportional ? (z - fw) / (hw - fw)
                     : mode_ == UnfoldMode::Footwall   ? z - fw
                                                       : z - hw;
    if (!tables_) return {p[0], p[1], w};
    const auto uv = reference_uv(p[0], p[1]);
    return {uv[0], uv[1], w};
}

// Inverts unfold_point: first finds x, y whose table distances match u, v, then turns w back into
// an elevation there. The search starts at u, v themselves and corrects each axis by its own
// slope; the influence of y on u and of x on v is left to later steps.
Vec3 Unfold::refold_point(const Vec3& row) const noexcept {
    const double u = row[0], v = row[1], w = row[2];
    double x = u, y = v;
    if (tables_) {
        const double tau = 1e-10 * std::max({std::fabs(u), std::fabs(v), 1.0});
        // The floor keeps the difference quotients below from dividing by zero when a table step
        // is 0.
        const double hx = std::max(tables_->dx, 1e-9), hy = std::max(tables_->dy, 1e-9);
        bool converged = false;
        for (int step = 0; step < 100 && !converged; ++step) {
            const auto [u0, v0] = reference_uv(x, y);
            // Table distance grows at least as fast as plan distance, so a true slope is not below
            // 1. The floor also covers an axis without extent, where the difference can be 0.
            const double su = std::max((reference_uv(x + hx, y)[0] - u0) / hx, 1.0);
            const double sv = std::max((reference_uv(x, y + hy)[1] - v0) / hy, 1.0);
            const double ddx = (u - u0) / su, ddy = (v - v0) / sv;
            // Also catches NaN or infinite input, which could not converge.
            if (!std::isfinite(ddx) || !std::isfinite(ddy)) return kNaNRow;
            x += ddx;
            y += ddy;
            converged = std::max(std::fabs(ddx), std::fabs(ddy)) <= tau;
        }
        // A search still moving after 100 steps gives a NaN row, not its last estimate.
        if (!converged) return kNaNRow;
    }
    const auto fw = fw_grid_->elevation_at(x, y);
    const auto hw = hw_grid_->elevation_at(x, y);
    if (!fw || !hw) return kNaNRow;
    const double z = mode_ == UnfoldMode::Proportional ? *fw + w * (*hw - *fw)
                     : mode_ == UnfoldMode::Footwall   ? *fw + w
                                                       : *hw + w;
    // Applies the same acceptance as unfolding, so without extrapolation a w beyond the walls
    // gives a NaN row and one within tolerance lands on the wall.
    const auto l = layer(x, y, z);
    if (!l) return kNaNRow;
    return {x, y, (*l)[2]};
}

std::vector<Vec3> unfold_points(const Unfold& unfold, std::span<const Vec3> points) {
    std::vector<Vec3> out(points.size());
    unfold_parallel_items(points.size(), 1024,
                          [&](std::size_t i) { out[i] = unfold.unfold_point(points[i]); });
    return out;
}

std::vector<Vec3> refold_points(const Unfold& unfold, std::span<const Vec3> rows) {
    std::vector<Vec3> out(rows.size());
    // Smaller chunks than for unfolding, since one row can take up to 100 steps of three table
    // lookups each.
    unfold_parallel_items(rows.size(), 256, [&](std::size_t i) { out[i] = unfold.refold_point(rows[i]); });
    return out;
}

namespace {

void write_wall(json::Writer& w, const Wall& wall) {
    w.begin_object();
    w.key("vertices");
    w.begin_array();
    for (const Vec3& p : wall.vertices) {
        w.begin_array();
        for (double c : p) w.number(c);
        w.end_array();
    }
    w.end_array();
    w.key("triangles");
    w.begin_array();
    for (const core::Triangle& t : wall.triangles) {
        w.begin_array();
        for (std::uint32_t k : t) w.unsigned_integer(k);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

// Reads what write_wall writes. Only the shape is checked here; the mesh itself is built later in
// wall_mesh.
Wall read_wall(const json::Value& v) {
    Wall wall;
    json::Field fields[] = {
        {"vertices",
         [&](const json::Value& x) {
             if (x.is_array()) wall.vertices.reserve(json::list_reserve(x.items().size(), sizeof(Vec3)));
             json::read_list(x, [&](const json::Value& p) {
                 const std::vector<double> c = json::read_number_list(p);
                 if (c.size() != 3) throw json::invalid_length(c.size(), "an array of length 3");
                 wall.vertices.push_back({c[0], c[1], c[2]});
             });
         }},
        {"triangles",
         [&](const json::Value& x) {
             json::read_list(x, [&](const json::Value& t) {
                 core::Triangle tri{};
                 std::size_t k = 0;
                 json::read_list(t, [&](const json::Value& i) {
                     // Entries past the third are counted but not stored, so tri is not overrun
                     // and the error can report the real length, such as 5.
                     if (k < 3) tri[k] = static_cast<std::uint32_t>(json::read_unsigned(i, "u32", UINT32_MAX));
                     ++k;
                 });
                 if (k != 3) throw json::invalid_length(k, "an array of length 3");
                 wall.triangles.push_back(tri);
             });
         }},
    };
    if (v.is_array() && v.items().size() < 2) throw json::invalid_length(v.items().size(), "struct Wall with 2 elements");
    json::read_record(v, json::RecordShape{"struct Wall", "struct Wall", true, json::Repeats::Refuse}, fields);
    return wall;
}

// Consumes the wall and rethrows mesh errors as BlocksError, the type the rest of this code
// throws.
core::Mesh wall_mesh(Wall&& wall) {
    try {
        return core::Mesh::make(std::move(wall.vertices), std::move(wall.triangles));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
}

}  // namespace

// Writes keys and values only, so the caller must already have an object open.
void Unfold::write_members(json::Writer& w) const {
    w.key("mode");
    w.string(kModeNames[static_cast<int>(mode_)]);
    w.key("extrapolate");
    w.boolean(extrapolate_);
    w.key("reference");
    if (reference_)
        w.string(kReferenceNames[static_cast<int>(*reference_)]);
    else
        w.null();
    w.key("footwall");
    write_wall(w, footwall_);
    w.key("hangingwall");
    write_wall(w, hangingwall_);
}

Unfold Unfold::read(const json::Value& v) {
    UnfoldMode mode{};
    bool extrapolate = false;
    std::optional<Reference> reference;
    Wall footwall, hangingwall;
    json::Field fields[] = {
        {"mode",
         [&](const json::Value& x) {
             const json::Variant var = json::read_variant(x, kModeNames, json::Repeats::Refuse);
             json::expect_unit_content(var, json::Mode::Direct);
             mode = static_cast<UnfoldMode>(var.index);
         }},
        {"extrapolate", [&](const json::Value& x) { extrapolate = json::read_bool(x); }},
        {"reference",
         [&](const json::Value& x) {
             // Null leaves the reference unset, matching what write_members writes when there is
             // none.
             if (x.is_null()) return;
             const json::Variant var = json::read_variant(x, kReferenceNames, json::Repeats::Refuse);
             json::expect_unit_content(var, json::Mode::Direct);
             reference = static_cast<Reference>(var.index);
         },
         true},
        {"footwall", [&](const json::Value& x) { footwall = read_wall(x); }},
        {"hangingwall", [&](const json::Value& x) { hangingwall = read_wall(x); }},
    };
    if (v.is_array() && v.items().size() < 5)
        throw json::invalid_length(v.items().size(), "struct Unchecked with 5 elements");
    json::read_record(v, json::RecordShape{"struct Unchecked", "struct Unchecked", true, json::Repeats::Refuse},
                      fields);
    // The footwall is built first, so its error is the one reported when both walls are invalid.
    const core::Mesh fw = wall_mesh(std::move(footwall));
    const core::Mesh hw = wall_mesh(std::move(hangingwall));
    return build_unfold(fw, hw, mode, reference, extrapolate);
}

}  // namespace orvanta::blocks
