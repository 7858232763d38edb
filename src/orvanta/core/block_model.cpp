/*
 * Checks, queries and derives block models, each made of a grid, a layout that ties rows to grid
 * cells, and a table with one row per block. The constructors enforce the order and range rules of
 * a layout, and the queries lean on them: row_at searches the sorted cell lists, while row_cell
 * and row_extent index without checks and hide the layout from the geometry code. Bulk queries
 * compute one slot per row in parallel, so the outcome doesn't depend on scheduling. Derived
 * models are new objects that leave the source as it was, and from_extents fits a new grid around
 * points.
 */
#include "orvanta/core/block_model.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::core {
namespace {

// Holds the minimum x, y, z and then the maximum, as fractions of a cell, so axis a runs from e[a]
// to e[a + 3].
constexpr Extent kWholeCell{0.0, 0.0, 0.0, 1.0, 1.0, 1.0};

// Runs body once for each index below n, possibly on several threads at a time, so a body may
// write only to places that belong to its own index. Ranges of 4096 or fewer indices aren't split
// further, which keeps scheduling cheap next to small bodies.
template <class F>
void for_rows(std::uint64_t n, F&& body) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

// Returns true when the product doesn't fit, and out then holds the wrapped value. The factors are
// passed by value, so out may be the same variable as one of them, as in the chained calls in
// discretize.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

// ---- Construction ----

BlockModel BlockModel::new_regular(const BlockGrid& grid, AttributeTable attributes) {
    grid.validate();
    const std::uint64_t cells = grid.cell_count();
    // In this layout the row number is the cell index, so the table needs exactly one row per
    // cell: a 10 x 10 x 2 grid takes 200.
    if (static_cast<std::uint64_t>(attributes.num_rows()) != cells)
        throw CoreError::length_mismatch(cells, static_cast<std::uint64_t>(attributes.num_rows()));
    return BlockModel(grid, RegularLayout{}, std::move(attributes));
}

BlockModel BlockModel::new_masked(const BlockGrid& grid, std::vector<std::uint64_t> index, AttributeTable attributes) {
    grid.validate();
    // Strict order rules out a cell listed twice and gives row_at the sorted list its binary
    // search needs: {2, 5, 9} passes, {2, 5, 5} doesn't.
    for (std::size_t i = 1; i < index.size(); ++i)
        if (!(index[i] > index[i - 1])) throw CoreError::invalid_geometry("mask index must be strictly increasing");
    // The list is sorted by now, so its last entry is the largest and speaks for the rest. An
    // empty mask is allowed.
    if (!index.empty() && index.back() >= grid.cell_count())
        throw CoreError::invalid_geometry("mask index outside the grid");
    if (static_cast<std::uint64_t>(attributes.num_rows()) != index.size())
        throw CoreError::length_mismatch(index.size(), static_cast<std::uint64_t>(attributes.num_rows()));
    return BlockModel(grid, MaskedLayout{std::move(index)}, std::move(attributes));
}

BlockModel BlockModel::new_subblocked(const BlockGrid& grid, std::vector<std::uint64_t> parent,
                                      std::vector<Extent> extents,
                                      std::optional<std::array<std::uint32_t, 3>> subgrid, AttributeTable attributes) {
    grid.validate();
    if (parent.size() != extents.size()) throw CoreError::invalid_geometry("one extent per sub-block");
    // Equal neighbours are fine here because sub-blocks of one cell share its index: {3, 3, 7}
    // passes. Sorting keeps them in one run, which row_at relies on.
    for (std::size_t i = 1; i < parent.size(); ++i)
        if (parent[i] < parent[i - 1]) throw CoreError::invalid_geometry("parent indices must be sorted");
    if (!parent.empty() && parent.back() >= grid.cell_count())
        throw CoreError::invalid_geometry("parent index outside the grid");
    // The condition is written positively and then negated, so a NaN, which fails every
    // comparison, is refused too.
    for (const auto& e : extents)
        for (int a = 0; a < 3; ++a)
            if (!(e[a] >= 0.0 && e[a] < e[a + 3] && e[a + 3] <= 1.0))
                throw CoreError::invalid_geometry("extents must satisfy 0 <= min < max <= 1");
    if (subgrid) {
        for (auto n : *subgrid)
            if (n == 0) throw CoreError::invalid_geometry("sub-grid counts must be positive");
        for (const auto& e : extents)
            for (int f = 0; f < 6; ++f) {
                // f % 3 maps the minimum and maximum corner to the same axis. With 4 steps, a
                // corner at 0.25 scales to 1 and passes, while 0.3 scales to 1.2 and is refused;
                // the tolerance absorbs rounding in fractions such as 1/3.
                const double scaled = e[f] * static_cast<double>((*subgrid)[f % 3]);
                if (!(std::abs(scaled - std::round(scaled)) < 1e-9))
                    throw CoreError::invalid_geometry("corners must lie on the sub-grid");
            }
    }
    if (static_cast<std::uint64_t>(attributes.num_rows()) != parent.size())
        throw CoreError::length_mismatch(parent.size(), static_cast<std::uint64_t>(attributes.num_rows()));
    return BlockModel(grid, SubblockedLayout{std::move(parent), std::move(extents), subgrid}, std::move(attributes));
}

const char* BlockModel::layout_name() const noexcept {
    // index() follows the order in which the variant declares its layouts, so reordering them
    // there would change these names without a compile error.
    switch (layout_.index()) {
        case 0: return "regular";
        case 1: return "masked";
        default: return "sub-blocked";
    }
}

// The row must be below row_count(), since nothing is checked here. In the regular layout the row
// already is the cell.
std::uint64_t BlockModel::row_cell(std::uint64_t row) const noexcept {
    if (const auto* m = std::get_if<MaskedLayout>(&layout_)) return m->index[row];
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) return s->parent[row];
    return row;
}

std::vector<std::uint64_t> BlockModel::row_cells(std::uint64_t start, std::uint64_t end) const {
    // An empty or reversed range gives an empty list. The end isn't clipped, so it must not pass
    // row_count().
    if (end <= start) return {};
    if (const auto* m = std::get_if<MaskedLayout>(&layout_))
        return {m->index.begin() + static_cast<std::ptrdiff_t>(start), m->index.begin() + static_cast<std::ptrdiff_t>(end)};
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_))
        return {s->parent.begin() + static_cast<std::ptrdiff_t>(start), s->parent.begin() + static_cast<std::ptrdiff_t>(end)};
    std::vector<std::uint64_t> out(end - start);
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = start + i;
    return out;
}

Extent BlockModel::row_extent(std::uint64_t row) const noexcept {
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) return s->extents[row];
    return kWholeCell;
}

std::optional<std::uint64_t> BlockModel::row_at(const Vec3& point) const {
    const auto hit = grid_.locate(point);
    if (!hit) return std::nullopt;
    if (std::holds_alternative<RegularLayout>(layout_)) return hit->cell;
    if (const auto* m = std::get_if<MaskedLayout>(&layout_)) {
        // lower_bound stops at the first entry not below the cell, so equality has to be tested as
        // well. With index {2, 5, 9}, cell 5 gives row 1, while cell 6 stops at 9 and gives no
        // row.
        const auto it = std::lower_bound(m->index.begin(), m->index.end(), hit->cell);
        if (it == m->index.end() || *it != hit->cell) return std::nullopt;
        return static_cast<std::uint64_t>(it - m->index.begin());
    }
    const auto& s = std::get<SubblockedLayout>(layout_);
    // Finds the run of rows that share this parent: with parents {3, 3, 7}, cell 3 gives rows 0
    // and 1. Only these are scanned.
    const auto [first, last] = std::equal_range(s.parent.begin(), s.parent.end(), hit->cell);
    const auto& f = hit->fraction;
    for (auto it = first; it != last; ++it) {
        const std::uint64_t r = static_cast<std::uint64_t>(it - s.parent.begin());
        const Extent& e = s.extents[r];
        // The lower face belongs to the sub-block and the upper one doesn't, so a point on a
        // shared face has one owner: with 0 to 0.5 and 0.5 to 1, a fraction of 0.5 falls in the
        // second.
        if (e[0] <= f[0] && f[0] < e[3] && e[1] <= f[1] && f[1] < e[4] && e[2] <= f[2] && f[2] < e[5]) return r;
    }
    return std::nullopt;
}

// ---- Accessors ----

Vec3 BlockModel::centroid_at(const Mat3& r, std::uint64_t i) const {
    // The caller passes the rotation matrix so that a loop over many rows builds it once. An
    // extent of {0, 0, 0, 0.5, 1, 1} puts the centre at {0.25, 0.5, 0.5} of the parent cell.
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) {
        const Extent& e = s->extents[i];
        return grid_.point_in_cell(r, s->parent[i], {(e[3] + e[0]) * 0.5, (e[4] + e[1]) * 0.5, (e[5] + e[2]) * 0.5});
    }
    return grid_.point_in_cell(r, row_cell(i), {0.5, 0.5, 0.5});
}

std::vector<Vec3> BlockModel::centroids() const {
    const std::uint64_t n = row_count();
    // The size is checked before the vector is made, so a refusal comes before the allocation.
    check_block_memory(n, sizeof(Vec3));
    std::vector<Vec3> out(n);
    const Mat3 r = grid_.rotation_matrix();
    for_rows(n, [&](std::uint64_t i) { out[i] = centroid_at(r, i); });
    return out;
}

void BlockModel::centroids_of(std::span<const std::uint64_t> rows, std::span<Vec3> out) const {
    if (out.size() < rows.size()) throw InternalFault("fewer places than rows");
    const std::uint64_t n = row_count();
    // All rows are checked before the first write, because centroid_at doesn't check them; a bad
    // row throws and leaves out untouched. Rows may repeat and come in any order, and places in
    // out past rows.size() keep their content.
    for (std::uint64_t i : rows)
        if (i >= n) throw InternalFault("a row is out of range");
    const Mat3 r = grid_.rotation_matrix();
    for_rows(rows.size(), [&](std::uint64_t j) { out[j] = centroid_at(r, rows[j]); });
}

double BlockModel::volume(std::uint64_t row) const noexcept {
    const double cell = grid_.cell_volume();
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) {
        const Extent& e = s->extents[row];
        // Extents are fractions, so the product is the share of the parent cell: {0, 0, 0, 0.5,
        // 0.5, 1} gives a quarter of its volume.
        return (e[5] - e[2]) * ((e[3] - e[0]) * (e[4] - e[1])) * cell;
    }
    return cell;
}

std::vector<double> BlockModel::volumes() const {
    // Only sub-blocks differ in volume; in the other layouts one value fills the whole result.
    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) {
        std::vector<double> out(s->extents.size());
        for_rows(out.size(), [&](std::uint64_t i) { out[i] = volume(i); });
        return out;
    }
    check_block_memory(row_count(), sizeof(double));
    return std::vector<double>(row_count(), grid_.cell_volume());
}

namespace {

// Each bit of m picks the minimum or maximum on one axis: bit 0 for x, bit 1 for y, bit 2 for z.
// Corner 5 is therefore maximum x, minimum y, maximum z.
std::array<Vec3, 8> box_corners(const BlockGrid& g, const Mat3& r, std::uint64_t cell, const Extent& e) {
    std::array<Vec3, 8> out{};
    for (unsigned m = 0; m < 8; ++m)
        out[m] = g.point_in_cell(r, cell, {(m & 1u) ? e[3] : e[0], (m & 2u) ? e[4] : e[1], (m & 4u) ? e[5] : e[2]});
    return out;
}

}  // namespace

std::vector<std::array<Vec3, 8>> BlockModel::corners() const {
    const std::uint64_t n = row_count();
    check_block_memory(n, sizeof(std::array<Vec3, 8>));
    std::vector<std::array<Vec3, 8>> out(n);
    const Mat3 r = grid_.rotation_matrix();
    for_rows(n, [&](std::uint64_t i) { out[i] = box_corners(grid_, r, row_cell(i), row_extent(i)); });
    return out;
}

LocalBox BlockModel::local_box(std::uint64_t row) const noexcept {
    return cell_box(grid_, grid_.cell_ijk(row_cell(row)), row_extent(row));
}

std::vector<LocalBox> BlockModel::local_boxes() const {
    const std::uint64_t n = row_count();
    check_block_memory(n, sizeof(LocalBox));
    std::vector<LocalBox> out(n);
    for_rows(n, [&](std::uint64_t row) { out[row] = local_box(row); });
    return out;
}

std::optional<std::pair<Vec3, Vec3>> BlockModel::bounds() const {
    const std::uint64_t n = row_count();
    if (n == 0) return std::nullopt;
    const Mat3 r = grid_.rotation_matrix();
    auto fold = [](std::pair<Vec3, Vec3>& acc, const Vec3& p) {
        for (int a = 0; a < 3; ++a) {
            // fmin and fmax return the other argument when one is NaN, so a NaN coordinate can't
            // displace a real bound.
            acc.first[a] = std::fmin(acc.first[a], p[a]);
            acc.second[a] = std::fmax(acc.second[a], p[a]);
        }
    };
    if (std::holds_alternative<RegularLayout>(layout_)) {
        // Every cell is present and a world coordinate is monotone in each grid index (rounding
        // included), so the extremes lie on the eight outermost cells: no walk over a huge grid.
        const Extent whole{0.0, 0.0, 0.0, 1.0, 1.0, 1.0};
        const auto& c = grid_.count;
        std::pair<Vec3, Vec3> out{};
        bool first = true;
        for (unsigned m = 0; m < 8; ++m) {
            // The bits of m pick the first or last index on each axis. Subtracting 1 can't wrap
            // because n > 0 means each count is at least 1; an axis with a single cell just visits
            // the same cell twice.
            const std::uint64_t cell =
                grid_.linear_index((m & 1u) ? c[0] - 1 : 0, (m & 2u) ? c[1] - 1 : 0, (m & 4u) ? c[2] - 1 : 0);
            for (const auto& p : box_corners(grid_, r, cell, whole)) {
                // The first corner seeds both ends. Starting from the zero-filled pair would pull
                // the origin into the box.
                if (first) out = {p, p};
                first = false;
                fold(out, p);
            }
        }
        return out;
    }
    // Fixed chunks combined in order, so the result never depends on the number of threads.
    constexpr std::uint64_t kChunk = 65536;
    // Rounds up, so 65537 rows make two chunks and the second holds a single row; the std::min
    // below clips its end.
    const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::pair<Vec3, Vec3>> partial(chunks);
    for_rows(chunks, [&](std::uint64_t c) {
        const std::uint64_t end = std::min(n, (c + 1) * kChunk);
        const auto first = box_corners(grid_, r, row_cell(c * kChunk), row_extent(c * kChunk));
        // Each chunk is seeded from its own first row, which exists because a chunk is never
        // empty.
        std::pair<Vec3, Vec3> acc{first[0], first[0]};
        for (std::uint64_t row = c * kChunk; row < end; ++row)
            for (const auto& p : box_corners(grid_, r, row_cell(row), row_extent(row))) fold(acc, p);
        partial[c] = acc;
    });
    // partial[0] exists because the case without rows returned earlier. Folding it in a second
    // time changes nothing.
    std::pair<Vec3, Vec3> out = partial[0];
    for (const auto& p : partial) {
        fold(out, p.first);
        fold(out, p.second);
    }
    return out;
}

// ---- Derived copies ----

BlockModel BlockModel::with_column(std::string_view name, columnar::ArrayPtr column) const {
    // The copy keeps grid, layout, CRS and length unit; only the table is replaced.
    BlockModel out = *this;
    out.attributes_ = batch_with_column(attributes_, name, std::move(column));
    return out;
}

BlockModel BlockModel::with_attributes(AttributeTable table) const {
    // Rows belong to blocks by position alone, so a replacement table may have other columns but
    // must have the same number of rows.
    if (table.num_rows() != attributes_.num_rows())
        throw CoreError::length_mismatch(row_count(), static_cast<std::uint64_t>(table.num_rows()));
    BlockModel out = *this;
    out.attributes_ = std::move(table);
    return out;
}

BlockModel BlockModel::to_length_unit(std::string_view unit, std::optional<std::string> target_crs) const {
    auto conversion = convert_length_unit_of_coordinates(length_unit, crs, unit, std::move(target_crs));
    BlockModel out = *this;
    for (int a = 0; a < 3; ++a) {
        // Origin and size take the same factor, while counts, rotation and layout stay, since
        // extents are fractions of a cell. With a factor of 1000, a cell of 10 becomes 10000.
        // Attribute values aren't converted.
        out.grid_.origin[a] *= conversion.factor;
        out.grid_.size[a] *= conversion.factor;
    }
    // A size past the largest double reaches past the float range, whatever its sign: refused with the
    // far corner, as the constructor refuses such a grid. An origin past it, or a size rounded to 0, is
    // refused as the constructor refuses it.
    for (double s : out.grid_.size)
        if (std::isinf(s)) throw CoreError::invalid_geometry("far corner must be finite");
    out.grid_.validate();
    out.crs = std::move(conversion.crs);
    out.length_unit = conversion.unit;
    return out;
}

std::variant<BlockModel, PointSet> BlockModel::to_crs(std::string_view target) const {
    if (!crs) throw CoreError::crs("declare the CRS of the coordinates to convert them");
    const Crs source_crs = parse_crs(*crs);
    const Crs target_crs = parse_crs(target);
    // When both systems share their coordinates the blocks can stay blocks, and only the CRS label
    // changes.
    if (crs_coincide(source_crs, target_crs)) {
        BlockModel out = *this;
        out.crs = "EPSG:" + std::to_string(target_crs.code);
        return out;
    }
    // Otherwise the result is one point per row at the block centre, with the same attributes,
    // because reprojected centres need not form a regular grid. Block sizes and extents are not
    // carried along. The source CRS and unit are set before the points are converted.
    PointSet points = PointSet::make(centroids(), attributes_);
    points.crs = crs;
    points.length_unit = length_unit;
    return points.to_crs(target);
}

// ---- Grid from extents ----

BlockGrid BlockModel::from_extents(std::span<const Vec3> points, const std::array<double, 2>& size, bool three_d,
                                   double dz, const Vec3& buffer, const Vec3& rotation, const Vec3& snap) {
    if (points.empty()) throw CoreError::invalid_geometry("no points to size the grid from");
    for (const auto& p : points)
        for (double v : p)
            if (!std::isfinite(v)) throw CoreError::invalid_geometry("points must be finite");
    // The negated test refuses NaN together with infinite and negative values.
    for (const Vec3* group : {&buffer, &snap})
        for (double v : *group)
            if (!(std::isfinite(v) && v >= 0.0)) throw CoreError::invalid_geometry("buffer and snap must be non-negative");

    const Mat3 r = grid_rotation_matrix(rotation[0], rotation[1], rotation[2]);
    const bool rotated = rotation[0] != 0.0 || rotation[1] != 0.0 || rotation[2] != 0.0;
    // Multiplies by the transpose of r, which for a rotation is its inverse, and so turns world
    // axes into grid axes. The origin below goes back with r itself.
    auto to_frame = [&](const Vec3& v) {
        return Vec3{r[0] * v[0] + r[3] * v[1] + r[6] * v[2], r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
                    r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
    };
    // Starting from opposite infinities lets the first point set both ends.
    Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
    for (const auto& p : points) {
        const Vec3 q = to_frame(p);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], q[a]);
            hi[a] = std::max(hi[a], q[a]);
        }
    }
    for (int a = 0; a < 3; ++a) {
        lo[a] -= buffer[a];
        hi[a] += buffer[a];
        if (rotated) {
            // Turning into the grid frame and back rounds, which could leave the lowest point just
            // below the origin. The edge moves down a little unless the buffer already covers it:
            // with a largest coordinate of 999 the margin is 0.000001.
            const double tol = (std::max(std::abs(lo[a]), std::abs(hi[a])) + 1.0) * 1e-9;
            if (tol > buffer[a]) lo[a] -= tol;
        }
        // Comes after buffer and tolerance so that rounding down can only widen the box: an edge
        // at 1237 with a snap of 25 moves to 1225. The multiples are counted along the grid axes,
        // and 0 turns snapping off.
        if (snap[a] > 0.0) lo[a] = std::floor(lo[a] / snap[a]) * snap[a];
    }
    double size_z = dz;
    if (!three_d) {
        const double e = hi[2] - lo[2];
        // Without three_d a single layer covers the full height and dz is ignored. The layer is
        // made slightly thicker than the data so the top point falls inside it, and flat data gets
        // a thickness of 1.
        size_z = e > 0.0 ? 1.000000001 * e : 1.0;
    }
    BlockGrid grid;
    grid.origin = {r[0] * lo[0] + r[1] * lo[1] + r[2] * lo[2], r[3] * lo[0] + r[4] * lo[1] + r[5] * lo[2],
                   r[6] * lo[0] + r[7] * lo[1] + r[8] * lo[2]};
    grid.size = {size[0], size[1], size_z};
    // A provisional count lets validate() check origin, size and rotation before the code below
    // divides by the size.
    grid.count = {1, 1, 1};
    grid.rotation = rotation;
    grid.validate();

    const int axes = three_d ? 3 : 2;
    std::array<double, 3> n{1.0, 1.0, 1.0};
    // First estimate, from the buffered box. The slight reduction keeps rounding from adding a
    // cell: 100 over a size of 10 gives 9.99999999, which is later rounded up to 10 and not 11.
    for (int a = 0; a < axes; ++a) n[a] = (hi[a] - lo[a]) / grid.size[a] * 0.999999999;
    for (const auto& p : points) {
        const Vec3 d = to_frame({p[0] - grid.origin[0], p[1] - grid.origin[1], p[2] - grid.origin[2]});
        // Each point then asks for the cell it falls in, because upper faces belong to the next
        // cell: a point at distance 100 with a size of 10 needs floor(10) + 1 = 11 cells.
        for (int a = 0; a < axes; ++a) n[a] = std::max(n[a], std::floor(d[a] / grid.size[a]) + 1.0);
    }
    for (int a = 0; a < 3; ++a) {
        // The clamp has to come before the cast, as converting a double beyond the integer range
        // is undefined.
        const double c = std::clamp(std::ceil(n[a]), 1.0, 1e12);
        grid.count[a] = a < axes ? static_cast<std::uint64_t>(c) : 1;
    }
    // Multiplied as doubles because three counts of up to 1e12 would wrap in 64 bits.
    if (static_cast<double>(grid.count[0]) * static_cast<double>(grid.count[1]) * static_cast<double>(grid.count[2]) >
        1e12)
        throw CoreError::invalid_geometry("too many cells for the extents");
    // Confirms the arithmetic above with the grid's own lookup, so a grid is returned only if it
    // finds a cell for every point.
    for (const auto& p : points)
        if (!grid.locate(r, p)) throw CoreError::invalid_geometry("points fall outside the grid");
    return grid;
}

// ---- Discretisation ----

BlockModel BlockModel::discretize(const std::array<std::uint64_t, 3>& n) const {
    if (n[0] == 0 || n[1] == 0 || n[2] == 0) throw CoreError::invalid_geometry("discretization must be positive");
    std::uint64_t parts = 0, nodes = 0;
    // The overflow is only noted here and raised in check_nodes, before parts is used for any size
    // or offset.
    const bool parts_overflow = mul_overflows(n[0], n[1], parts) || mul_overflows(parts, n[2], parts);
    const std::uint64_t rows = row_count();
    // Nodes are held as (fine cell, block) pairs plus the mask and block columns, or as parent,
    // extent and block of every part.
    auto check_nodes = [&](std::uint64_t bytes_per_node) {
        // Also sets nodes, so it must run before the vectors are sized. With 1000 rows and n = {2,
        // 2, 2}, parts is 8 and nodes is 8000.
        if (parts_overflow || mul_overflows(rows, parts, nodes)) throw CoreError::invalid_geometry("too many cells");
        check_block_memory(nodes, bytes_per_node);
    };
    // The new model carries one column, the source row of each part. Other attributes aren't
    // copied, but can be looked up in the source through it.
    auto block_table = [](std::vector<std::uint64_t> block) {
        auto column = columnar::make_uint64_array(std::move(block));
        return columnar::RecordBatch::make(columnar::make_schema({columnar::Field("block", columnar::uint64(), false)}),
                                           {std::move(column)});
    };

    if (const auto* s = std::get_if<SubblockedLayout>(&layout_)) {
        std::optional<std::array<std::uint32_t, 3>> subgrid;
        if (s->subgrid) {
            subgrid.emplace();
            for (int a = 0; a < 3; ++a) {
                std::uint64_t v = 0;
                // Cutting each sub-block into n parts makes the sub-grid n times finer: 4 steps
                // cut in 2 become 8. The product must still fit the 32-bit count.
                if (n[a] >= (std::uint64_t{1} << 32) || mul_overflows((*s->subgrid)[a], n[a], v) ||
                    v > std::numeric_limits<std::uint32_t>::max())
                    throw CoreError::invalid_geometry("sub-grid too fine");
                (*subgrid)[a] = static_cast<std::uint32_t>(v);
            }
        }
        check_nodes(sizeof(Extent) + 2 * sizeof(std::uint64_t));
        std::vector<std::uint64_t> parent(nodes), block(nodes);
        std::vector<Extent> extents(nodes);
        for_rows(rows, [&](std::uint64_t r) {
            const Extent& e = s->extents[r];
            auto edge = [&](int axis, std::uint64_t k) {
                // The last edge is taken as stored, so rounding can't push it past the sub-block
                // or past 1. Neighbouring parts compute their shared face from the same k and get
                // the same number: 0.5 to 1 cut in 2 has edges 0.5, 0.75 and 1.
                if (k == n[axis]) return e[axis + 3];
                return e[axis] + (static_cast<double>(k) * (e[axis + 3] - e[axis])) / static_cast<double>(n[axis]);
            };
            // Each source row owns a block of parts slots, so threads never write to the same
            // place, and the parents stay sorted as new_subblocked demands.
            std::uint64_t at = r * parts;
            for (std::uint64_t c = 0; c < n[2]; ++c)
                for (std::uint64_t b = 0; b < n[1]; ++b)
                    for (std::uint64_t a = 0; a < n[0]; ++a, ++at) {
                        parent[at] = s->parent[r];
                        block[at] = r;
                        extents[at] = {edge(0, a), edge(1, b), edge(2, c), edge(0, a + 1), edge(1, b + 1), edge(2, c + 1)};
                    }
        });
        BlockModel out = new_subblocked(grid_, std::move(parent), std::move(extents), subgrid,
                                        block_table(std::move(block)));
        out.crs = crs;
        out.length_unit = length_unit;
        return out;
    }

    BlockGrid fine = grid_;
    std::uint64_t cells = 0;
    // Regular and masked models refine the grid itself. The counts are multiplied with overflow
    // checks because the fine indices are computed from them.
    for (int a = 0; a < 3; ++a)
        if (mul_overflows(grid_.count[a], n[a], fine.count[a])) throw CoreError::invalid_geometry("too many cells");
    if (mul_overflows(fine.count[0], fine.count[1], cells) || mul_overflows(cells, fine.count[2], cells))
        throw CoreError::invalid_geometry("too many cells");
    check_nodes(4 * sizeof(std::uint64_t));
    // Origin and rotation stay, and a cell of 10 cut in 4 becomes 2.5, so the fine grid covers the
    // same volume.
    for (int a = 0; a < 3; ++a) fine.size[a] = grid_.size[a] / static_cast<double>(n[a]);
    const std::uint64_t nx = fine.count[0], ny = fine.count[1];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(nodes);
    for_rows(rows, [&](std::uint64_t r) {
        const auto ijk = grid_.cell_ijk(row_cell(r));
        std::uint64_t at = r * parts;
        for (std::uint64_t c = 0; c < n[2]; ++c)
            for (std::uint64_t b = 0; b < n[1]; ++b)
                for (std::uint64_t a = 0; a < n[0]; ++a, ++at) {
                    // Numbers the fine cells with x fastest, then y, then z. In a 2 x 1 x 1 grid
                    // with n = {2, 2, 1}, nx is 4, and the part a = 0, b = 1 of the second cell
                    // gets 2 + 4 * 1 = 6.
                    const std::uint64_t f = (ijk[0] * n[0] + a) + nx * ((ijk[1] * n[1] + b) + ny * (ijk[2] * n[2] + c));
                    pairs[at] = {f, r};
                }
    });
    // Fine cells are distinct, so the order is unique whatever the sort.
    tbb::parallel_sort(pairs.begin(), pairs.end());
    std::vector<std::uint64_t> mask(nodes), block(nodes);
    for_rows(nodes, [&](std::uint64_t i) {
        mask[i] = pairs[i].first;
        block[i] = pairs[i].second;
    });
    pairs = {};
    // The result is masked even when the source is regular.
    BlockModel out = new_masked(fine, std::move(mask), block_table(std::move(block)));
    // The constructors don't take these two, so they are copied by hand here and in the
    // sub-blocked branch.
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

}  // namespace orvanta::core
