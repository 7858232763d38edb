/*
 * Moves values from simulation nodes onto the rows a summary reports: groups, blocks of a model,
 * or moving windows. The group and block builders end in one shared check and give a node-to-row
 * map with weights, which the averaging, summing and majority functions read. Windows come either
 * as neighbour lists for scattered points or as half-widths in cells on a regular grid, and the
 * averaging picks its method accordingly. A plan chains the steps, blocks first.
 */
#include "orvanta/simulation/summary_rows.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "orvanta/base/total_order.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

using variogram::Point3;

// Refuses a row without a node, because nothing could be averaged into it: node rows {0, none, 2}
// with 3 rows fail on row 1. A node marked none is merely left out.
SummaryRows assemble_summary_rows(std::vector<std::optional<std::uint64_t>> node_rows,
                                  std::vector<double> weights, std::uint64_t row_count, bool skip_nan) {
    check_working_memory(row_count, "summary rows");
    std::vector<std::uint8_t> held(row_count, 0);
    for (const auto& r : node_rows) {
        if (r && *r >= row_count) throw InternalFault("a node row beyond the row count");
        if (r) held[*r] = 1;
    }
    for (std::uint64_t r = 0; r < row_count; ++r)
        if (!held[r])
            throw SimulationError::invalid_parameters("block row " + std::to_string(r) + " holds no node");
    return {std::move(node_rows), std::move(weights), row_count, skip_nan};
}

// The row count is the highest row number plus one, so a gap in the numbering fails in
// assemble_summary_rows. Missing weights become 1, and NaN values are skipped when averaging.
SummaryRows group_summary_rows(std::vector<std::optional<std::uint64_t>> node_rows,
                               std::optional<std::vector<double>> weights) {
    if (weights && weights->size() != node_rows.size())
        throw SimulationError::invalid_parameters("one weight per row");
    std::vector<double> w = weights ? std::move(*weights) : std::vector<double>(node_rows.size(), 1.0);
    for (double v : w)
        if (!std::isfinite(v) || v < 0)
            throw SimulationError::invalid_parameters("group weights must be finite and non-negative");
    std::uint64_t count = 0;
    for (const auto& r : node_rows)
        if (r) count = std::max(count, *r + 1);
    return assemble_summary_rows(std::move(node_rows), std::move(w), count, true);
}

// A node's volume is its weight and must be above zero, unlike a group weight. NaN is not skipped
// here, so one NaN node makes its block's average NaN.
SummaryRows block_summary_rows(std::span<const Point3> nodes, std::optional<std::span<const double>> volumes,
                               const core::BlockModel& model) {
    if (volumes && volumes->size() != nodes.size())
        throw SimulationError::invalid_parameters("one volume per node");
    std::vector<double> w = volumes ? std::vector<double>(volumes->begin(), volumes->end())
                                    : std::vector<double>(nodes.size(), 1.0);
    for (double v : w)
        if (!(std::isfinite(v) && v > 0))
            throw SimulationError::invalid_parameters("node volumes must be positive");
    std::vector<std::optional<std::uint64_t>> rows(nodes.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size(), 1024), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i)
            rows[i] = model.row_at({nodes[i][0], nodes[i][1], nodes[i][2]});
    });
    return assemble_summary_rows(std::move(rows), std::move(w), model.row_count(), false);
}

namespace {

void check_node_values(const SummaryRows& rows, std::size_t n) {
    if (n != rows.node_rows.size()) throw SimulationError::invalid_parameters("one value per node needed");
}

}  // namespace

// Weighted mean per row. Rows {0, 0, 1}, weights {1, 3, 1} and values {4, 8, NaN} give (4 + 24) /
// 4 = 7 for row 0. With skip_nan, row 1 gathers no weight and becomes NaN.
std::vector<double> average_to_summary_rows(const SummaryRows& rows, std::span<const double> values) {
    check_node_values(rows, values.size());
    std::vector<double> sum(rows.row_count, 0.0), wsum(rows.row_count, 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& r = rows.node_rows[i];
        if (!r || (rows.skip_nan && std::isnan(values[i]))) continue;
        sum[*r] += rows.weights[i] * values[i];
        wsum[*r] += rows.weights[i];
    }
    for (std::size_t r = 0; r < sum.size(); ++r) sum[r] = wsum[r] == 0 ? std::nan("") : sum[r] / wsum[r];
    return sum;
}

// Plain totals: neither the weights nor skip_nan apply, so a NaN value carries into its row's sum.
std::vector<double> sum_per_summary_row(const SummaryRows& rows, std::span<const double> values) {
    check_node_values(rows, values.size());
    std::vector<double> sum(rows.row_count, 0.0);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (const auto& r = rows.node_rows[i]) sum[*r] += values[i];
    return sum;
}

// Picks the category with the largest summed weight in each row, not the most nodes. Codes {2, 2,
// 0} with weights {1, 1, 1.5} in one row give 2 against 1.5, so category 2 wins.
std::vector<std::uint64_t> majority_category_per_row(const SummaryRows& rows,
                                                     std::span<const std::uint64_t> codes,
                                                     std::uint64_t categories) {
    check_node_values(rows, codes.size());
    // Codes index the table below, so one at or beyond categories would write into another row's
    // entries or past the end.
    for (std::uint64_t c : codes)
        if (c >= categories)
            throw SimulationError::invalid_parameters("category " + std::to_string(c) + " outside 0.." +
                                                      std::to_string(categories));
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(rows.row_count, categories, &cells) || cells > UINT64_MAX / 8)
        throw SimulationError::invalid_parameters("too many categories for the summary rows");
    check_working_memory(cells * 8, "a category table of " + std::to_string(rows.row_count) + " rows");
    std::vector<double> total(cells, 0.0);
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (const auto& r = rows.node_rows[i]) total[*r * categories + codes[i]] += rows.weights[i];
    std::vector<std::uint64_t> out(rows.row_count, 0);
    for (std::uint64_t r = 0; r < rows.row_count; ++r) {
        std::uint64_t best = 0;
        for (std::uint64_t c = 1; c < categories; ++c)
            if (total_order_less(total[r * categories + best], total[r * categories + c])) best = c;
        out[r] = best;
    }
    return out;
}

namespace {

void check_window(const std::array<double, 3>& size) {
    for (double s : size)
        if (!std::isfinite(s) || s < 0)
            throw SimulationError::invalid_parameters("window sizes must be finite and non-negative");
}

// Lists for each point the points inside a box of the given size centred on it. Bins are as wide
// as the box, so a neighbour half a box away lies in the same or an adjoining bin. With size 10, a
// point at 12 is in bin 1 and its window from 7 to 17 touches bins 0 and 1.
PointWindow point_window(std::span<const Point3> pts, const std::array<double, 3>& size,
                         std::vector<double> weights) {
    std::array<double, 3> bin{};
    // A zero size would divide by zero below; such a window has no reach, so a bin of any positive
    // width serves.
    for (int a = 0; a < 3; ++a) bin[a] = size[a] == 0 ? 1.0 : size[a];
    using Key = std::array<std::int64_t, 3>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            std::uint64_t h = 0x9E3779B97F4A7C15ull;
            for (std::int64_t v : k) h = (h ^ static_cast<std::uint64_t>(v)) * 0xBF58476D1CE4E5B9ull;
            return static_cast<std::size_t>(h ^ (h >> 31));
        }
    };
    auto key_of = [&](const Point3& p) {
        Key k;
        // Converting a double beyond the 64-bit range to an integer is undefined, hence the
        // saturating conversion.
        for (int a = 0; a < 3; ++a) k[a] = saturating_i64(std::floor(p[a] / bin[a]));
        return k;
    };
    std::unordered_map<Key, std::vector<std::uint64_t>, KeyHash> bins;
    for (std::size_t i = 0; i < pts.size(); ++i) bins[key_of(pts[i])].push_back(i);
    std::vector<std::vector<std::uint64_t>> lists(pts.size());
    // Slightly widened half-widths keep neighbours on the window's edge despite rounding: size 10
    // gives 5.000000005. A size of 0 stays 0.
    const double hx = size[0] / 2 * 1.000000001, hy = size[1] / 2 * 1.000000001,
                 hz = size[2] / 2 * 1.000000001;
    // The bins are just read from here on and each task fills the lists of its own points, so no
    // lock is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pts.size(), 256), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const Point3& p = pts[i];
            const Key k = key_of(p);
            auto& out = lists[i];
            for (std::int64_t dz = -1; dz <= 1; ++dz)
                for (std::int64_t dy = -1; dy <= 1; ++dy)
                    for (std::int64_t dx = -1; dx <= 1; ++dx) {
                        Key n = k;
                        const std::int64_t d[3] = {dx, dy, dz};
                        bool wrapped = false;
                        // A key at the end of the integer range has no next bin, so a step that
                        // overflows is skipped.
                        for (int a = 0; a < 3; ++a) wrapped |= __builtin_add_overflow(k[a], d[a], &n[a]);
                        if (wrapped) continue;
                        const auto it = bins.find(n);
                        if (it == bins.end()) continue;
                        // The point itself is taken without the distance test, which an infinite
                        // coordinate would fail because inf - inf is NaN.
                        for (std::uint64_t q : it->second)
                            if (q == i ||
                                (std::fabs(pts[q][0] - p[0]) <= hx && std::fabs(pts[q][1] - p[1]) <= hy &&
                                 std::fabs(pts[q][2] - p[2]) <= hz))
                                out.push_back(q);
                    }
            // Ascending order makes the later sums independent of the order in which bins were
            // visited.
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
    });
    // Neighbours of row r occupy offsets[r] up to offsets[r + 1]: lists {0, 1}, {0, 1}, {2} give
    // offsets 0, 2, 4, 5.
    PointWindow w;
    w.offsets.reserve(pts.size() + 1);
    w.offsets.push_back(0);
    for (const auto& l : lists) {
        w.neighbors.insert(w.neighbors.end(), l.begin(), l.end());
        w.offsets.push_back(w.neighbors.size());
    }
    w.weights = std::move(weights);
    return w;
}

}  // namespace

// A sub-blocked model goes through neighbour lists weighted by block volume; other layouts keep
// just the grid and a reach in cells.
WindowRows window_rows_for_blocks(const core::BlockModel& model, const std::array<double, 3>& size) {
    check_window(size);
    const core::BlockGrid& g = model.grid();
    if (const auto* sub = std::get_if<core::SubblockedLayout>(&model.layout())) {
        (void)sub;
        const core::Mat3 r = g.rotation_matrix();
        const auto centroids = model.centroids();
        std::vector<Point3> local(centroids.size());
        for (std::size_t i = 0; i < centroids.size(); ++i) {
            const double d[3] = {centroids[i][0] - g.origin[0], centroids[i][1] - g.origin[1],
                                 centroids[i][2] - g.origin[2]};
            // Multiplies by the transpose of the rotation, which is its inverse, so the window's
            // sides run along the grid's own axes.
            for (int a = 0; a < 3; ++a)
                local[i][a] = r[0 * 3 + a] * d[0] + r[1 * 3 + a] * d[1] + r[2 * 3 + a] * d[2];
        }
        return point_window(local, size, model.volumes());
    }
    LatticeWindow w;
    w.grid = g;
    if (const auto* m = std::get_if<core::MaskedLayout>(&model.layout())) w.cells = m->index;
    // Whole cells reached on each side: a window of 50 over cells of 10 gives floor(2.5) = 2, so 5
    // cells across. The 1e-9 saves a cell when rounding leaves the quotient just below a whole
    // number.
    for (int a = 0; a < 3; ++a)
        w.half_widths[a] = saturating_u64(std::floor(size[a] / (2 * g.size[a]) + 1e-9));
    return w;
}

WindowRows window_rows_for_points(std::span<const Point3> points, const std::array<double, 3>& size) {
    check_window(size);
    return point_window(points, size, std::vector<double>(points.size(), 1.0));
}

// NaN values are left out of both sum and weight, and a row that is NaN itself still receives the
// mean of its neighbours.
std::vector<double> average_over_windows(const WindowRows& window, std::span<const double> values) {
    if (const auto* p = std::get_if<PointWindow>(&window)) {
        const std::size_t rows = p->offsets.size() - 1;
        if (values.size() != rows) throw SimulationError::invalid_parameters("one value per row needed");
        std::vector<double> out(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            double s = 0, w = 0;
            for (std::uint64_t k = p->offsets[r]; k < p->offsets[r + 1]; ++k) {
                const std::uint64_t q = p->neighbors[k];
                if (std::isnan(values[q])) continue;
                s += p->weights[q] * values[q];
                w += p->weights[q];
            }
            out[r] = w > 0 ? s / w : std::nan("");
        }
        return out;
    }
    const auto& l = std::get<LatticeWindow>(window);
    const auto [nx, ny, nz] = l.grid.count;
    const std::size_t rows = l.cells ? l.cells->size() : l.grid.cell_count();
    if (values.size() != rows) throw SimulationError::invalid_parameters("one value per row needed");
    // One extra layer of zeros per axis lets boxes at the grid's low edge be read like the others.
    const std::uint64_t sx = nx + 1, sy = ny + 1, sz = nz + 1;
    std::uint64_t entries = 0;
    if (__builtin_mul_overflow(sx, sy, &entries) || __builtin_mul_overflow(entries, sz, &entries) ||
        entries > UINT64_MAX / 16)
        throw SimulationError::invalid_parameters("the window grid is too large");
    check_working_memory(entries * 16, "a window table");
    std::vector<double> sum(entries, 0.0), cnt(entries, 0.0);
    auto at = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) { return i + sx * (j + sy * k); };
    // Cells without a row, and NaN values, stay 0 in both tables, so neither enters a mean.
    for (std::size_t r = 0; r < rows; ++r) {
        if (std::isnan(values[r])) continue;
        const auto ijk = l.grid.cell_ijk(l.cells ? (*l.cells)[r] : r);
        const std::uint64_t e = at(ijk[0] + 1, ijk[1] + 1, ijk[2] + 1);
        sum[e] = values[r];
        cnt[e] = 1;
    }
    // Running sums along x, then y, then z leave in entry (i, j, k) the total of the cells with
    // indices below i, j and k. Along one axis, values 1, 2, 3 become 0, 1, 3, 6. Each pass must
    // go upwards, as it builds on the entry before.
    for (std::uint64_t k = 1; k < sz; ++k)
        for (std::uint64_t j = 1; j < sy; ++j)
            for (std::uint64_t i = 1; i < sx; ++i)
                sum[at(i, j, k)] += sum[at(i - 1, j, k)], cnt[at(i, j, k)] += cnt[at(i - 1, j, k)];
    for (std::uint64_t k = 1; k < sz; ++k)
        for (std::uint64_t j = 1; j < sy; ++j)
            for (std::uint64_t i = 1; i < sx; ++i)
                sum[at(i, j, k)] += sum[at(i, j - 1, k)], cnt[at(i, j, k)] += cnt[at(i, j - 1, k)];
    for (std::uint64_t k = 1; k < sz; ++k)
        for (std::uint64_t j = 1; j < sy; ++j)
            for (std::uint64_t i = 1; i < sx; ++i)
                sum[at(i, j, k)] += sum[at(i, j, k - 1)], cnt[at(i, j, k)] += cnt[at(i, j, k - 1)];
    std::vector<double> out(rows);
    const auto [hx, hy, hz] = l.half_widths;
    // Ranges are half open and cut to the grid: with n = 10 and h = 2, cell 5 spans 3 to 8 and
    // cell 8 spans 6 to 10. hi compares h with n - i before adding, so a huge half-width cannot
    // overflow.
    auto lo = [](std::uint64_t i, std::uint64_t h) { return i > h ? i - h : 0; };
    auto hi = [](std::uint64_t i, std::uint64_t h, std::uint64_t n) { return h >= n - i ? n : i + h + 1; };
    for (std::size_t r = 0; r < rows; ++r) {
        const auto ijk = l.grid.cell_ijk(l.cells ? (*l.cells)[r] : r);
        const std::uint64_t x0 = lo(ijk[0], hx), x1 = hi(ijk[0], hx, nx), y0 = lo(ijk[1], hy),
                            y1 = hi(ijk[1], hy, ny), z0 = lo(ijk[2], hz), z1 = hi(ijk[2], hz, nz);
        // Combines eight corners into the box's total, at a cost independent of the window size.
        // Along one axis, 0, 1, 3, 6 gives cells 1 and 2 as 6 - 1 = 5.
        auto box = [&](const std::vector<double>& t) {
            return t[at(x1, y1, z1)] - t[at(x0, y1, z1)] - t[at(x1, y0, z1)] - t[at(x1, y1, z0)] +
                   t[at(x0, y0, z1)] + t[at(x0, y1, z0)] + t[at(x1, y0, z0)] - t[at(x0, y0, z0)];
        };
        const double c = box(cnt);
        out[r] = c > 0 ? box(sum) / c : std::nan("");
    }
    return out;
}

// base is declared outside the branch because v points into it until the return. A window takes
// precedence over groups, and either one works on block rows when blocks are set.
std::vector<double> average_summary_rows(const SummaryRowPlan& plan, std::span<const double> values) {
    std::vector<double> base;
    std::span<const double> v = values;
    if (plan.blocks) {
        base = average_to_summary_rows(*plan.blocks, values);
        v = base;
    }
    if (plan.window) return average_over_windows(*plan.window, v);
    if (plan.groups) return average_to_summary_rows(*plan.groups, v);
    return std::vector<double>(v.begin(), v.end());
}

}  // namespace orvanta::simulation
