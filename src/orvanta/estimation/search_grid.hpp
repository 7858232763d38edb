#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "orvanta/estimation/model.hpp"

namespace orvanta::estimation {

// Offsets of the 25^3 cells around a centre cell, ordered by a lower bound of their squared distance
// (in cells), and cut into shells of equal bound. Built once per process, with its flat part: the
// offsets of its own layer in the same order, all a grid one cell deep can reach.
struct CellOffsetTable {
    // Packed small: the walks read a run of them per shell.
    struct Offset {
        std::int8_t dx, dy, dz;
    };
    struct Shell {
        std::int64_t key;
        std::uint32_t end;
    };
    static constexpr std::int32_t kReach = 12;
    std::vector<Offset> entries;
    std::vector<Shell> shells;

    static const CellOffsetTable& get();
    static const CellOffsetTable& flat();
};

// Saturating float-to-integer conversion: NaN gives 0, out-of-range values the nearest limit.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

struct GridEntry {
    double x, y, z;
    std::uint32_t index;
};

// One candidate of a query: squared frame distance, sample index and a tag of the caller's (the
// neighbour search keeps the sample's sector there).
struct GridCandidate {
    double d2;
    std::uint32_t index;
    std::uint32_t tag;
};

// Per query, for each axis and each cell offset d in [-kReach, kReach] from the target's cell: where
// that layer of cells lies relative to the target (widened by a rounding margin, and open on the outer
// side of the border layers unless the grid is `contained`), and the squared gap between the target
// and the layer, NaN for layers outside the grid. Without `prune` (a non-finite target or
// margin) no cell may be skipped.
struct CellSpans {
    static constexpr int kSide = 2 * CellOffsetTable::kReach + 1;
    std::array<std::array<double, kSide>, 3> lo, hi, gap2;
    bool prune = false;
};

// Per-query working lists, reusable across queries of one thread.
struct GridScratch {
    std::vector<GridCandidate> heap;
    std::vector<std::uint32_t> group;
    std::vector<GridCandidate> tagged_group;
    std::vector<std::vector<GridCandidate>> buckets;
    // The cells of one shell left to visit.
    std::vector<std::pair<std::int64_t, const CellOffsetTable::Offset*>> cells;
    CellSpans spans;
};

// Regular grid of cubic cells over search-frame coordinates.
class SearchGrid {
public:
    double cell = 1.0;
    std::int64_t nx = 1, ny = 1, nz = 1;
    Point3 min{0, 0, 0}, max{0, 0, 0};
    std::vector<std::uint32_t> starts;
    std::vector<GridEntry> points;
    std::vector<std::vector<GridEntry>> extra;
    // A bit per cell holding any point, built or inserted: small enough to stay in cache while a query
    // passes over the many empty cells of sparse data.
    std::vector<std::uint64_t> occupied;
    // A bit per cell with a non-empty `extra` list: queries read the lists of those cells only (the
    // list headers of all cells are far from cache).
    std::vector<std::uint64_t> extra_cells;
    // The number of points in all `extra` lists, so that queries of a grid without any skip them.
    std::uint64_t extra_count = 0;
    std::uint64_t built_count = 0;
    // Every point with finite coordinates lies inside [min, max] (always so for a grid built over its
    // points' own box, since insertion files only points inside the box): the border cells then hold
    // nothing beyond the box.
    bool contained = true;

    static SearchGrid build(std::span<const Point3> points, const Point3& min, const Point3& max);
    // Files the last of `points` (all frame coordinates, the new one last).
    void insert(std::span<const Point3> points);

    // Hands every point with d2 <= r2 to `consumer(group, d2)` in ascending (d2, index) order, cut into
    // groups of equal d2; the consumer returns true to stop. The last open group is handed over too.
    template <class Consumer>
    void visit_nearest(const Point3& target, double r2, GridScratch& scratch, Consumer&& consumer) const {
        visit_nearest(target, r2, scratch, consumer, [](std::uint32_t) { return true; });
    }
    // As above, but points for which `keep(index)` is false never reach the consumer. The consumer must
    // be one that would reject them anyway, whenever they came.
    template <class Consumer, class Keep>
    void visit_nearest(const Point3& target, double r2, GridScratch& scratch, Consumer&& consumer, Keep&& keep) const;

    // Every point with d2 <= r2, ascending by (d2, index).
    std::vector<std::uint32_t> collect_within(const Point3& target, double r2) const;

    std::int64_t axis_cell(double v, int axis) const {
        const std::int64_t n[3] = {nx, ny, nz};
        std::int64_t c = saturating_i64(std::floor((v - min[axis]) / cell));
        return std::clamp<std::int64_t>(c, 0, n[axis] - 1);
    }
    std::int64_t linear(std::int64_t cx, std::int64_t cy, std::int64_t cz) const {
        return cx + (cy + cz * ny) * nx;
    }
    bool holds_points(std::int64_t c) const { return (occupied[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1; }
    bool holds_extra(std::int64_t c) const {
        return extra_count > 0 && ((extra_cells[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1);
    }

    // The cell layers around the target's cell (cx, cy, cz); see CellSpans.
    // Layers that no shell within r2 reaches are left out (NaN gap).
    void cell_spans(const Point3& t, std::int64_t cx, std::int64_t cy, std::int64_t cz, double r2,
                    CellSpans& out) const;

    // The walk shared by every query: `release(bound)` is called before each shell or ring with the
    // bound below which no unvisited cell holds a point, and returns true to stop; `visit(cell, offset)`
    // is called for every cell of the shell or ring that may hold a point within r2 (offset is null
    // beyond the offset table). Cells whose gap to the target exceeds r2 are skipped when the spans
    // allow it.
    template <class Release, class Visit>
    void walk_cells(double r2, std::int64_t cx, std::int64_t cy, std::int64_t cz, const CellSpans& spans,
                    Release&& release, Visit&& visit) const;
    // The same, where `scan(begin, end)` takes each shell of the offset table whole and must visit
    // every cell of it that `visit` would be given; the rings beyond the table still go to `visit`.
    template <class Release, class Visit, class Scan>
    void walk_cells(double r2, std::int64_t cx, std::int64_t cy, std::int64_t cz, const CellSpans& spans,
                    Release&& release, Visit&& visit, Scan&& scan) const;

private:
    template <class Sink, class Keep>
    void walk(const Point3& t, double r2, std::vector<GridCandidate>& heap, Sink&& sink, Keep&& keep) const;
    template <class Keep>
    void visit_cell(std::int64_t c, const Point3& t, double r2, std::vector<GridCandidate>& heap, Keep& keep) const;
};

namespace detail {
// Min-heap order on (d2, index).
struct CandidateAfter {
    bool operator()(const GridCandidate& a, const GridCandidate& b) const {
        return a.d2 > b.d2 || (a.d2 == b.d2 && a.index > b.index);
    }
};
}  // namespace detail

template <class Keep>
void SearchGrid::visit_cell(std::int64_t c, const Point3& t, double r2, std::vector<GridCandidate>& heap,
                            Keep& keep) const {
    auto take = [&](const GridEntry& e) {
        const double dx = e.x - t[0], dy = e.y - t[1], dz = e.z - t[2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 <= r2 && keep(e.index)) {
            heap.push_back({d2, e.index, 0});
            std::push_heap(heap.begin(), heap.end(), detail::CandidateAfter{});
        }
    };
    for (std::uint32_t k = starts[c], e = starts[c + 1]; k < e; ++k) take(points[k]);
    if (holds_extra(c))
        for (const GridEntry& e : extra[c]) take(e);
}

template <class Release, class Visit>
void SearchGrid::walk_cells(double r2, std::int64_t cx, std::int64_t cy, std::int64_t cz, const CellSpans& spans,
                            Release&& release, Visit&& visit) const {
    constexpr int kMid = CellOffsetTable::kReach;
    walk_cells(r2, cx, cy, cz, spans, release, visit,
               [&](const CellOffsetTable::Offset* first, const CellOffsetTable::Offset* last) {
                   for (const CellOffsetTable::Offset* p = first; p != last; ++p) {
                       const auto& o = *p;
                       if (spans.prune) {
                           // Also rejects cells outside the grid (NaN gap).
                           if (!(spans.gap2[0][o.dx + kMid] + spans.gap2[1][o.dy + kMid] +
                                     spans.gap2[2][o.dz + kMid] <=
                                 r2))
                               continue;
                       } else {
                           const std::int64_t x = cx + o.dx, y = cy + o.dy, z = cz + o.dz;
                           if (x < 0 || y < 0 || z < 0 || x >= nx || y >= ny || z >= nz) continue;
                       }
                       visit(linear(cx + o.dx, cy + o.dy, cz + o.dz), &o);
                   }
               });
}

template <class Release, class Visit, class Scan>
void SearchGrid::walk_cells(double r2, std::int64_t cx, std::int64_t cy, std::int64_t cz, const CellSpans& spans,
                            Release&& release, Visit&& visit, Scan&& scan) const {
    const CellOffsetTable& table = nz == 1 ? CellOffsetTable::flat() : CellOffsetTable::get();
    const double g2 = cell * cell;
    constexpr int kMid = CellOffsetTable::kReach;
    const std::int64_t m = std::max({nx - 1 - cx, cx, ny - 1 - cy, cy, nz - 1 - cz, cz});
    // On a grid that the table spans, shells past its farthest cell hold no cell of it: a radius
    // admitting every sample then costs the grid's cells, not the table's.
    auto part = [](std::int64_t d) { return d > 1 ? (d - 1) * (d - 1) : std::int64_t{0}; };
    const std::int64_t last_key = m <= CellOffsetTable::kReach
                                      ? part(std::max(nx - 1 - cx, cx)) + part(std::max(ny - 1 - cy, cy)) +
                                            part(std::max(nz - 1 - cz, cz))
                                      : std::numeric_limits<std::int64_t>::max();
    if (last_key != std::numeric_limits<std::int64_t>::max()) {
        // The table entries the walk would go through, against the grid's cells: a small grid under a
        // large radius is cheaper visited cell by cell, with one release at the end. Releases only
        // hand on candidates in distance order, so the outcome is the same.
        const double kr = r2 / (g2 * 0.999999999);
        const std::int64_t key_cap = kr < 121.0 ? std::min(last_key, static_cast<std::int64_t>(kr)) : last_key;
        const auto past = std::upper_bound(table.shells.begin(), table.shells.end(), key_cap,
                                           [](std::int64_t k, const CellOffsetTable::Shell& sh) { return k < sh.key; });
        const std::uint32_t walked = past == table.shells.begin() ? 0 : std::prev(past)->end;
        if (static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz) < walked) {
            for (std::int64_t x = 0; x < nx; ++x)
                for (std::int64_t y = 0; y < ny; ++y)
                    for (std::int64_t z = 0; z < nz; ++z) {
                        const CellOffsetTable::Offset o{static_cast<std::int8_t>(x - cx),
                                                        static_cast<std::int8_t>(y - cy),
                                                        static_cast<std::int8_t>(z - cz)};
                        if (spans.prune &&
                            !(spans.gap2[0][o.dx + kMid] + spans.gap2[1][o.dy + kMid] + spans.gap2[2][o.dz + kMid] <= r2))
                            continue;
                        visit(linear(x, y, z), &o);
                    }
            return void(release(std::numeric_limits<double>::infinity()));
        }
    }
    std::uint32_t begin = 0;
    for (const CellOffsetTable::Shell& shell : table.shells) {
        if (shell.key > last_key) break;
        const double bound = std::min(static_cast<double>(shell.key) * g2, 121.0 * g2) * 0.999999999;
        // Past the radius: neither the remaining shells nor the rings can hold a candidate.
        if (r2 < bound) return void(release(std::numeric_limits<double>::infinity()));
        if (release(bound)) return;
        scan(table.entries.data() + begin, table.entries.data() + shell.end);
        begin = shell.end;
    }
    for (std::int64_t i = CellOffsetTable::kReach + 1; i <= m; ++i) {
        const double f = static_cast<double>(i - 1) * cell;
        const double bound = f * f * 0.999999999;
        if (r2 < bound) break;
        if (release(bound)) return;
        const std::int64_t x0 = std::max(-i, -cx), x1 = std::min(nx - 1 - cx, i);
        const std::int64_t y0 = std::max(-i, -cy), y1 = std::min(ny - 1 - cy, i);
        const std::int64_t z0 = std::max(-i, -cz), z1 = std::min(nz - 1 - cz, i);
        const CellOffsetTable::Offset* beyond = nullptr;
        for (std::int64_t dx = x0; dx <= x1; ++dx) {
            for (std::int64_t dy = y0; dy <= y1; ++dy) {
                if (dx == i || dx == -i || dy == i || dy == -i) {
                    for (std::int64_t dz = z0; dz <= z1; ++dz) visit(linear(cx + dx, cy + dy, cz + dz), beyond);
                } else {
                    if (-i >= z0) visit(linear(cx + dx, cy + dy, cz - i), beyond);
                    if (i <= z1) visit(linear(cx + dx, cy + dy, cz + i), beyond);
                }
            }
        }
    }
    release(std::numeric_limits<double>::infinity());
}

// The walk of the plain queries: `sink(bound)` pops and releases heap entries below the bound and
// returns true to stop the walk.
template <class Sink, class Keep>
void SearchGrid::walk(const Point3& t, double r2, std::vector<GridCandidate>& heap, Sink&& sink,
                      Keep&& keep) const {
    heap.clear();
    const std::int64_t cx = axis_cell(t[0], 0), cy = axis_cell(t[1], 1), cz = axis_cell(t[2], 2);
    CellSpans spans;
    cell_spans(t, cx, cy, cz, r2, spans);
    walk_cells(r2, cx, cy, cz, spans, sink,
               [&](std::int64_t c, const CellOffsetTable::Offset*) { visit_cell(c, t, r2, heap, keep); });
}

template <class Consumer, class Keep>
void SearchGrid::visit_nearest(const Point3& target, double r2, GridScratch& scratch, Consumer&& consumer,
                               Keep&& keep) const {
    auto& heap = scratch.heap;
    auto& group = scratch.group;
    group.clear();
    double last = std::numeric_limits<double>::quiet_NaN();
    bool stopped = false;
    walk(target, r2, heap, [&](double bound) {
        // The final release (bound +inf) takes everything, infinite distances included.
        const bool all = bound == std::numeric_limits<double>::infinity();
        while (!heap.empty() && (all || heap.front().d2 < bound)) {
            std::pop_heap(heap.begin(), heap.end(), detail::CandidateAfter{});
            const GridCandidate e = heap.back();
            heap.pop_back();
            if (!(e.d2 == last)) {
                if (!group.empty()) {
                    if (consumer(std::span<const std::uint32_t>(group), last)) {
                        stopped = true;
                        return true;
                    }
                    group.clear();
                }
                last = e.d2;
            }
            group.push_back(e.index);
        }
        return false;
    }, keep);
    if (!stopped && !group.empty()) consumer(std::span<const std::uint32_t>(group), last);
}

}  // namespace orvanta::estimation
