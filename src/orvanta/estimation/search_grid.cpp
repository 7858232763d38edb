/*
 * Sorts points into equal cubic cells, so that a radius search can take near cells first and skip
 * far ones. A shared table lists cell offsets in shells of growing distance, and build() packs the
 * points cell by cell into one array. insert() then adds single points to lists beside that array
 * until a rebuild merges them. For a query, cell_spans() bounds the distance to each layer of
 * cells, and collect_within() turns the candidates of a walk into a list of indices, nearest
 * first.
 */
#include "orvanta/estimation/search_grid.hpp"

#include <cmath>
#include <stdexcept>

namespace orvanta::estimation {

// Built once, on the first call, even when several threads arrive together; later calls share the
// same table.
const CellOffsetTable& CellOffsetTable::get() {
    static const CellOffsetTable table = [] {
        CellOffsetTable t;
        struct Keyed {
            std::int64_t key;
            Offset o;
        };
        std::vector<Keyed> all;
        all.reserve(25 * 25 * 25);
        // At least |d| - 1 whole cells lie between a point of the centre cell and one d cells
        // away, so the summed squares bound their squared distance from below, in cell units.
        // Offset (3, 1, 0) gets 4 + 0 + 0 = 4.
        auto part = [](std::int32_t d) {
            const std::int64_t a = std::max<std::int64_t>(std::abs(d) - 1, 0);
            return a * a;
        };
        for (std::int32_t dx = -kReach; dx <= kReach; ++dx)
            for (std::int32_t dy = -kReach; dy <= kReach; ++dy)
                for (std::int32_t dz = -kReach; dz <= kReach; ++dz)
                    all.push_back({part(dx) + part(dy) + part(dz),
                                   {static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy),
                                    static_cast<std::int8_t>(dz)}});
        // The offsets break ties between equal keys, since std::sort alone would leave their order
        // open.
        std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
            if (a.key != b.key) return a.key < b.key;
            if (a.o.dx != b.o.dx) return a.o.dx < b.o.dx;
            if (a.o.dy != b.o.dy) return a.o.dy < b.o.dy;
            return a.o.dz < b.o.dz;
        });
        // A shell's end is one past its last entry, and its start is the end of the shell before.
        // The first, with key 0, holds the 27 offsets with no part beyond 1.
        for (std::size_t i = 0; i < all.size(); ++i) {
            t.entries.push_back(all[i].o);
            if (i + 1 == all.size() || all[i + 1].key != all[i].key)
                t.shells.push_back({all[i].key, static_cast<std::uint32_t>(i + 1)});
        }
        return t;
    }();
    return table;
}

// Keeps the offsets with dz == 0, in the same order; the others would fall outside a grid one
// layer thick.
const CellOffsetTable& CellOffsetTable::flat() {
    static const CellOffsetTable table = [] {
        const CellOffsetTable& all = get();
        CellOffsetTable t;
        std::uint32_t begin = 0;
        for (const Shell& shell : all.shells) {
            for (std::uint32_t k = begin; k < shell.end; ++k)
                if (all.entries[k].dz == 0) t.entries.push_back(all.entries[k]);
            begin = shell.end;
            // A shell is added only if it gained entries. Key 3 is 1 + 1 + 1 and needs all three
            // axes, so it has no flat shell.
            if (t.entries.size() > (t.shells.empty() ? 0 : t.shells.back().end))
                t.shells.push_back({shell.key, static_cast<std::uint32_t>(t.entries.size())});
        }
        return t;
    }();
    return table;
}

SearchGrid SearchGrid::build(std::span<const Point3> pts, const Point3& lo, const Point3& hi) {
    SearchGrid g;
    g.min = lo;
    g.max = hi;
    const std::size_t n = pts.size();
    const double e[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    double big = 0.0;
    for (double v : e)
        if (v > big) big = v;
    // Aims at about one point per cell. Axes with next to no extent are left out, or they would
    // shrink the cell towards zero: 100 points over 10 x 10 x 0 give k = 2 and a cell of 1.
    if (big > 0.0) {
        double product = 1.0;
        int k = 0;
        for (double v : e)
            if (v > big * 1e-9) {
                product *= v;
                ++k;
            }
        double cell = std::pow(product / static_cast<double>(std::max<std::size_t>(n, 1)), 1.0 / k);
        if (!(cell > 0.0 && std::isfinite(cell))) {
            // The product of extents underflowed or overflowed (coordinates near the ends of the double
            // range); a zero cell would never grow below. Relative extents give the same cell safely.
            double relative = 1.0;
            for (double v : e)
                if (v > big * 1e-9) relative *= v / big;
            cell = big * std::pow(relative / static_cast<double>(std::max<std::size_t>(n, 1)), 1.0 / k);
            if (!(cell > 0.0 && std::isfinite(cell))) cell = big;
        }
        // Bounds the memory of the per-cell arrays. The doubling ends, because a cell larger than
        // every extent leaves a single cell.
        const double limit = 4.0 * static_cast<double>(n) + 64.0;
        while ((std::floor(e[0] / cell) + 1) * (std::floor(e[1] / cell) + 1) * (std::floor(e[2] / cell) + 1) >
               limit)
            cell *= 2.0;
        g.cell = cell;
    } else {
        g.cell = 1.0;
    }
    // The extra cell takes points lying exactly on the upper bound: an extent of 10 with cell 1
    // gives 11 cells.
    auto count = [&](double extent) {
        std::int64_t c = saturating_i64(std::floor(extent / g.cell));
        return (c < 0 ? 0 : c) + 1;
    };
    g.nx = count(e[0]);
    g.ny = count(e[1]);
    g.nz = count(e[2]);
    const std::size_t cells = static_cast<std::size_t>(g.nx * g.ny * g.nz);
    std::vector<std::uint32_t> cell_of(n);
    g.starts.assign(cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3& p = pts[i];
        // Points that are not finite get a cell as well, but do not affect `contained`.
        if (all_finite(p))
            for (int a = 0; a < 3; ++a) g.contained = g.contained && p[a] >= lo[a] && p[a] <= hi[a];
        const std::int64_t c = g.linear(g.axis_cell(p[0], 0), g.axis_cell(p[1], 1), g.axis_cell(p[2], 2));
        cell_of[i] = static_cast<std::uint32_t>(c);
        ++g.starts[c + 1];
    }
    // Counts were stored one place up, so the running sum makes starts[c] the first slot of cell
    // c: counts 2, 0, 3 become 0, 2, 2, 5.
    for (std::size_t c = 0; c < cells; ++c) g.starts[c + 1] += g.starts[c];
    g.points.resize(n);
    // Next free slot of each cell. Filling in index order keeps each cell's points in ascending
    // index order.
    std::vector<std::uint32_t> fill(g.starts.begin(), g.starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3& p = pts[i];
        g.points[fill[cell_of[i]]++] = {p[0], p[1], p[2], static_cast<std::uint32_t>(i)};
    }
    g.extra.assign(cells, {});
    g.occupied.assign(cells / 64 + 1, 0);
    g.extra_cells.assign(cells / 64 + 1, 0);
    for (std::size_t c = 0; c < cells; ++c)
        if (g.starts[c + 1] != g.starts[c]) g.occupied[c >> 6] |= std::uint64_t{1} << (c & 63);
    g.built_count = n;
    return g;
}

// `pts` holds every point with the new one last, so it must not be empty; the point's index is n -
// 1. A grid built from 100 points is rebuilt at the 200th, or as soon as a finite point falls
// outside the bounds.
void SearchGrid::insert(std::span<const Point3> pts) {
    const std::size_t n = pts.size();
    const Point3& p = pts[n - 1];
    const bool finite = all_finite(p);
    const bool inside = finite && p[0] >= min[0] && p[0] <= max[0] && p[1] >= min[1] && p[1] <= max[1] &&
                        p[2] >= min[2] && p[2] <= max[2];
    // Rebuilt once the points have doubled: rebuilt sooner, the grid of some run lengths would outgrow
    // the peak of the doubling rule.
    if ((!finite || inside) && n < 2 * std::max<std::uint64_t>(32, built_count)) {
        const std::int64_t c = linear(axis_cell(p[0], 0), axis_cell(p[1], 1), axis_cell(p[2], 2));
        extra[c].push_back({p[0], p[1], p[2], static_cast<std::uint32_t>(n - 1)});
        // The bit must be set here too, as the cell may have been empty when the grid was built.
        occupied[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
        extra_cells[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
        ++extra_count;
        return;
    }
    Point3 lo{0, 0, 0}, hi{0, 0, 0};
    bool any = false;
    for (const Point3& q : pts) {
        if (!all_finite(q)) continue;
        for (int a = 0; a < 3; ++a) {
            if (!any || q[a] < lo[a]) lo[a] = q[a];
            if (!any || q[a] > hi[a]) hi[a] = q[a];
        }
        any = true;
    }
    // Leaves room around the points, so that a run of them moving outwards does not force a
    // rebuild each time: 0 to 100 becomes -25 to 125.
    if (finite && !inside) {
        for (int a = 0; a < 3; ++a) {
            const double e = hi[a] - lo[a];
            lo[a] -= 0.25 * e;
            hi[a] += 0.25 * e;
        }
    }
    // The new grid is built from the points alone: the old one goes first, so that the two are never
    // held together.
    *this = SearchGrid{};
    *this = build(pts, lo, hi);
}

// Gives each layer's edges relative to `t`, and the square of the gap to it, per axis. If `prune`
// comes out false, the rest of `out` is not written.
void SearchGrid::cell_spans(const Point3& t, std::int64_t cx, std::int64_t cy, std::int64_t cz, double r2,
                            CellSpans& out) const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr int kMid = CellOffsetTable::kReach;
    // Cell edges are computed here afresh, and points were filed by rounded divisions: widen every
    // layer by far more than either rounding can move a point across an edge.
    double scale = cell;
    for (int a = 0; a < 3; ++a) scale = std::max({scale, std::abs(min[a]), std::abs(max[a]), std::abs(t[a])});
    const double margin = 1e-8 * scale;
    out.prune = all_finite(t) && std::isfinite(margin);
    if (!out.prune) return;
    const std::int64_t centre[3] = {cx, cy, cz};
    const std::int64_t count[3] = {nx, ny, nz};
    // A shell within r2 has max(|d| - 1, 0)² <= r2 / (g² · 0.999999999) on every axis.
    const double reach_cells = std::sqrt(r2 / (cell * cell * 0.999999999)) + 2.0;
    // Comparing before the cast also sends an infinite or NaN reach to kMid. With cell 10 and r2
    // 900 the reach is 5.
    const int reach = reach_cells < kMid ? static_cast<int>(reach_cells) : kMid;
    for (int a = 0; a < 3; ++a) {
        // NaN, so that no radius, not even an infinite one, takes a cell outside the grid or reach.
        out.gap2[a].fill(std::numeric_limits<double>::quiet_NaN());
        // Clipped to the layers the grid has. Slots outside this range keep old `lo` and `hi`
        // values, and only their NaN gap marks them.
        const int first = static_cast<int>(std::max<std::int64_t>(-reach, -centre[a]));
        const int last = static_cast<int>(std::min<std::int64_t>(reach, count[a] - 1 - centre[a]));
        for (int d = first; d <= last; ++d) {
            const std::int64_t layer = centre[a] + d;
            double& gap2 = out.gap2[a][d + kMid];
            // When points lie beyond the bounds, the outermost layers are open on their outer
            // side, so no such point is ruled out by distance.
            const double lo = layer == 0 && !contained ? -kInf : min[a] + static_cast<double>(layer) * cell - margin - t[a];
            const double hi =
                layer == count[a] - 1 && !contained ? kInf : min[a] + static_cast<double>(layer + 1) * cell + margin - t[a];
            out.lo[a][d + kMid] = lo;
            out.hi[a][d + kMid] = hi;
            // Zero when the target is within the widened layer, otherwise the distance to its
            // nearer edge.
            const double gap = lo > 0 ? lo : (hi < 0 ? -hi : 0.0);
            gap2 = gap * gap;
        }
    }
}

std::vector<std::uint32_t> SearchGrid::collect_within(const Point3& target, double r2) const {
    std::vector<std::uint32_t> out;
    std::vector<GridCandidate> heap;
    auto keep = [](std::uint32_t) { return true; };
    walk(target, r2, heap, [&](double bound) {
        // An infinite bound empties the heap. It needs its own test, because an infinite d2 is not
        // below it.
        const bool all = bound == std::numeric_limits<double>::infinity();
        // Strictly below: a candidate exactly at the bound waits, as others at the same distance
        // may still come.
        while (!heap.empty() && (all || heap.front().d2 < bound)) {
            std::pop_heap(heap.begin(), heap.end(), detail::CandidateAfter{});
            out.push_back(heap.back().index);
            heap.pop_back();
        }
        return false;
    }, keep);
    return out;
}

}  // namespace orvanta::estimation
