/*
 * Turns a closed triangle mesh into a solid that answers whether a point is inside, and estimates
 * from that how much of a box or of each block of a model lies inside. Construction copies the
 * mesh and, if its winding is consistent, sorts the triangles into a plan grid of buckets. Point
 * queries count signed crossings above the point using one bucket, and fall back to solid angles
 * when rounding could decide the answer or when there is no grid. The proportion methods first try
 * bounds and triangle boxes, and sample points only where the surface may pass through. After
 * construction the queries just read the shared state.
 */
#include "orvanta/blocks/solid.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/work_limit.hpp"

namespace orvanta::blocks {

namespace {

// How many edge entries ahead a pass asks for the face it reads next.
constexpr std::size_t kFetchAhead = 16;
// 2^-46, or 64 times the spacing of doubles at 1; it scales the rounding margin of the height test
// in contains.
constexpr double kTwoPowMinus46 = 1.4210854715202004e-14;


// Touching boxes count as overlapping. A NaN in either box fails the comparisons, so the result is
// then false.
bool boxes_overlap(const Box& a, const Box& b) noexcept {
    for (int k = 0; k < 3; ++k)
        if (!(a[k] <= b[k + 3] && b[k] <= a[k + 3])) return false;
    return true;
}

std::uint64_t at_least_one(std::uint64_t n) noexcept { return n == 0 ? 1 : n; }

// Whether every edge is walked as often from its lower to its higher vertex as back.
bool consistently_oriented(std::size_t vertex_count, const std::vector<core::Triangle>& triangles) {
    // Edges are bucketed by their lower vertex. An entry holds the higher vertex in its upper 32
    // bits and the face index in its lower 32, and the loop relies on entries of one edge standing
    // next to each other.
    const core::EdgeBuckets buckets = core::bucket_edges(vertex_count, triangles, {});
    std::atomic<bool> one_way{true};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_count, 16384), [&](const auto& r) {
        for (std::size_t v = r.begin(); v != r.end(); ++v) {
            const std::uint64_t last = buckets.start[v + 1];
            std::int64_t balance = 0;  // walks upward minus walks downward, per edge
            for (std::uint64_t i = buckets.start[v]; i != last; ++i) {
                // The entries' faces jump about the triangle list: those a little ahead are fetched early.
                if (i + kFetchAhead < buckets.entries.size())
                    __builtin_prefetch(&triangles[static_cast<std::uint32_t>(buckets.entries[i + kFetchAhead])]);
                const auto hi = static_cast<std::uint32_t>(buckets.entries[i] >> 32);
                const core::Triangle& t = triangles[static_cast<std::uint32_t>(buckets.entries[i])];
                // A face (0, 1, 3) walks 0 to 1 and adds one to edge 0-1, but walks 3 to 0 and
                // takes one from edge 0-3.
                for (int k = 0; k < 3; ++k) {
                    if (t[k] == v && t[(k + 1) % 3] == hi) ++balance;
                    if (t[k] == hi && t[(k + 1) % 3] == v) --balance;
                }
                // The last entry of an edge is where its balance must be zero. Passing this check
                // also leaves the balance at zero for the next edge, so it needs no reset.
                if (i + 1 == last || (buckets.entries[i + 1] >> 32) != hi) {
                    if (balance != 0) {
                        // Relaxed order is enough because parallel_for finishes before the flag is
                        // read. The return ends this chunk alone; others may still run.
                        one_way.store(false, std::memory_order_relaxed);
                        return;
                    }
                }
            }
        }
    });
    return one_way.load();
}

}  // namespace

// A count of zero is treated as one, which also keeps the divisor below from being zero. The
// product of the result is at most 2^32, so callers can multiply the counts without overflow.
Counts checked_sample_counts(Counts counts) {
    constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 32;
    for (auto& c : counts) c = at_least_one(c);
    std::uint64_t product = 1;
    for (const auto c : counts) {
        // Dividing the limit avoids an overflowing product: 65536 x 65536 x 1 is accepted, while a
        // third count of 2 exceeds the remaining quotient of 1 and throws.
        if (c > kMaxSamples / product) throw Error("discretization too fine");
        product *= c;
    }
    return counts;
}

double mesh_winding_number(const core::Mesh& mesh, const Vec3& p) noexcept {
    return core::winding_number(mesh.vertices(), mesh.triangles(), p);
}

// Throws for a mesh that isn't closed. A closed mesh with inconsistent winding is still accepted,
// but gets no grid, and its queries take the slower paths.
Solid Solid::from_mesh(const core::Mesh& mesh) {
    if (!mesh.closed()) throw BlocksError::invalid_mesh("mesh is not closed; this needs a solid");
    Solid s;
    const std::size_t n = mesh.triangles().size();
    std::uint32_t f = 0;
    // Each triangle's cell range on the grid tried last; cells are below 1024 per axis, so 16 bits
    // hold them.
    std::vector<std::array<std::uint16_t, 4>, core::UnsetAllocator<std::array<std::uint16_t, 4>>> ranges;
    const auto copy_and_range = [&] {
        s.vertices_ = mesh.vertices();
        s.triangles_ = mesh.triangles();
        const double inf = std::numeric_limits<double>::infinity();
        // Smallest and largest values are exact in any grouping.
        s.bounds_ = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, mesh.vertices().size(), 8192), Box{inf, inf, inf, -inf, -inf, -inf},
            [&](const auto& r, Box b) {
                for (std::size_t i = r.begin(); i != r.end(); ++i)
                    for (int a = 0; a < 3; ++a) {
                        b[a] = std::min(b[a], mesh.vertices()[i][a]);
                        b[a + 3] = std::max(b[a + 3], mesh.vertices()[i][a]);
                    }
                return b;
            },
            [](Box a, const Box& b) {
                for (int k = 0; k < 3; ++k) {
                    a[k] = std::min(a[k], b[k]);
                    a[k + 3] = std::max(a[k + 3], b[k + 3]);
                }
                return a;
            });
        // Aims at about one cell per triangle, up to 1024 per side: 12 triangles give a root of
        // 3.46 and so a 4 by 4 grid.
        const double root = std::ceil(std::sqrt(static_cast<double>(n)));
        f = root >= 1024.0 ? 1024u : static_cast<std::uint32_t>(root);
        if (f == 0) f = 1;
        for (double v : s.bounds_) s.scale_ = std::max(s.scale_, std::fabs(v));
        // The margin grows with the largest coordinate, so 5000 gives 5e-7. Bucketing and contains
        // must use the same value, or a point near a triangle could miss it in its bucket.
        s.eps_ = 1e-10 * s.scale_;
        s.ox_ = s.bounds_[0];
        s.oy_ = s.bounds_[1];
        // A coarser grid answers every query the same: a point's bucket always lists each triangle
        // whose widened box holds it.
        const std::uint64_t budget = plan_grid_entry_budget(n);
        ranges.resize(n);
        for (;;) {
            // Has to be set before the ranges are computed, since cell() clamps to it.
            s.grid_cells_ = f;
            s.dx_ = (s.bounds_[3] - s.bounds_[0]) / f;
            s.dy_ = (s.bounds_[4] - s.bounds_[1]) / f;
            const std::uint64_t entries = tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, n, 4096), std::uint64_t{0},
                [&](const auto& range, std::uint64_t sum) {
                    for (std::size_t t = range.begin(); t != range.end(); ++t) {
                        core::fetch_corners_ahead(s.vertices_, s.triangles_, t, range.end());
                        // Only the plan box, by plain comparisons: the vertices are finite, and a
                        // zero's sign is lost once eps is taken off or added.
                        const Corners c = s.corners(t);
                        Box b{};
                        b[0] = std::min({c[0][0], c[1][0], c[2][0]});
                        b[1] = std::min({c[0][1], c[1][1], c[2][1]});
                        b[3] = std::max({c[0][0], c[1][0], c[2][0]});
                        b[4] = std::max({c[0][1], c[1][1], c[2][1]});
                        // First and last column, then first and last row, of the triangle's plan
                        // box widened by eps. An axis without extent has a zero step and uses cell
                        // 0, which avoids dividing by zero.
                        const std::uint32_t r[4] = {
                            s.dx_ > 0 ? s.cell((b[0] - s.eps_ - s.ox_) / s.dx_) : 0,
                            s.dx_ > 0 ? s.cell((b[3] + s.eps_ - s.ox_) / s.dx_) : 0,
                            s.dy_ > 0 ? s.cell((b[1] - s.eps_ - s.oy_) / s.dy_) : 0,
                            s.dy_ > 0 ? s.cell((b[4] + s.eps_ - s.oy_) / s.dy_) : 0};
                        for (int k = 0; k < 4; ++k) ranges[t][k] = static_cast<std::uint16_t>(r[k]);
                        sum += std::uint64_t{r[1] - r[0] + 1} * (r[3] - r[2] + 1);
                    }
                    return sum;
                },
                std::plus<>());
            // The number of entries falls as cells grow, so the side is halved until the total
            // fits the budget. A single cell is accepted whatever its size, which guarantees an
            // end.
            if (f == 1 || entries <= budget) break;
            f /= 2;
        }
    };
    // The edge check runs beside the copies and the cell ranges, which do not depend on it; its edge
    // lists are gone before the buckets are held. Without a consistent winding there is no grid.
    bool one_way = false;
    tbb::parallel_invoke([&] { one_way = consistently_oriented(mesh.vertices().size(), mesh.triangles()); },
                         copy_and_range);
    if (!one_way) {
        // Puts the grid fields back to their defaults, because copy_and_range has already filled
        // them. The bounds, vertices and triangles stay, as the fallback paths still read them.
        const Solid plain;
        s.ox_ = plain.ox_, s.oy_ = plain.oy_, s.dx_ = plain.dx_, s.dy_ = plain.dy_;
        s.eps_ = plain.eps_, s.scale_ = plain.scale_, s.grid_cells_ = plain.grid_cells_;
        return s;
    }
    // Buckets in one array, each listing its triangles in ascending order: counted, then filled. Each
    // worker owns a band of grid rows and scans every triangle for the cells in it, so nothing is
    // shared and each bucket fills in triangle order.
    s.bucket_start_.assign(static_cast<std::size_t>(f) * f + 1, 0);
    // No more bands than rows, so no band is empty.
    const auto parts = static_cast<std::uint32_t>(std::min<int>(std::max(1, tbb::this_task_arena::max_concurrency()),
                                                                static_cast<int>(f)));
    const auto each_cell = [&](auto&& act) {
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, parts, 1), [&](const auto& range) {
            for (std::uint32_t p = range.begin(); p != range.end(); ++p) {
                // Neighbouring bands share their boundary value and so neither overlap nor leave a
                // gap: 10 rows in 4 parts start at 0, 2, 5 and 7.
                const auto row_lo = static_cast<std::uint32_t>(std::uint64_t{f} * p / parts);
                const auto row_hi = static_cast<std::uint32_t>(std::uint64_t{f} * (p + 1) / parts);
                for (std::size_t t = 0; t < n; ++t) {
                    const auto& r = ranges[t];
                    const std::uint32_t j_hi = std::min<std::uint32_t>(r[3] + 1u, row_hi);
                    for (std::uint32_t j = std::max<std::uint32_t>(r[2], row_lo); j < j_hi; ++j)
                        for (std::uint32_t i = r[0]; i <= r[1]; ++i) act(static_cast<std::size_t>(j) * f + i, t);
                }
            }
        });
    };
    // Counts go one slot up so that the running sum yields start offsets: counts 2, 0, 3 become 0,
    // 2, 2, 5. The shift is the same for all bands, so their slots remain separate.
    each_cell([&](std::size_t cell, std::size_t) { ++s.bucket_start_[cell + 1]; });
    for (std::size_t c = 1; c < s.bucket_start_.size(); ++c) s.bucket_start_[c] += s.bucket_start_[c - 1];
    s.bucket_items_.resize(s.bucket_start_.back());
    std::vector<std::uint64_t> fill(s.bucket_start_.begin(), s.bucket_start_.end() - 1);
    // Visits the same cells as the counting pass, so each cursor stops exactly at the start of the
    // next bucket.
    each_cell([&](std::size_t cell, std::size_t t) { s.bucket_items_[fill[cell]++] = static_cast<std::uint32_t>(t); });
    return s;
}

// Clamps to the grid: with four cells, -0.2 gives 0, 2.7 gives 2 and 9 gives 3. NaN gives 0, and
// large values are caught before the conversion, which would be undefined for them. Needs a grid
// of at least one cell.
std::uint32_t Solid::cell(double v) const noexcept {
    if (!(v > 0.0)) return 0;
    const double top = static_cast<double>(grid_cells_ - 1);
    return v >= top ? grid_cells_ - 1 : static_cast<std::uint32_t>(v);
}

bool Solid::in_bounds(const Box& box) const noexcept { return boxes_overlap(box, bounds_); }

bool Solid::solid_angle_inside(const Vec3& p) const noexcept { return core::point_in_shell(vertices_, triangles_, p); }

// Sums the triangles above the point, plus one if facing up and minus one if facing down; a
// nonzero sum means inside. Within a simple outward-wound box just the top counts, giving 1, while
// below an overhang bottom and top cancel. Points outside the bounds, or with a NaN coordinate,
// are outside.
bool Solid::contains(const Vec3& p) const {
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= bounds_[a] && p[a] <= bounds_[a + 3])) return false;
    // The crossing test multiplies three differences, which overflow for a solid this far out; the
    // solid angles are summed scaled.
    if (grid_cells_ == 0 || !(scale_ <= 0x1p300)) return solid_angle_inside(p);
    const std::uint32_t i = dx_ > 0 ? cell((p[0] - ox_) / dx_) : 0;
    const std::uint32_t j = dy_ > 0 ? cell((p[1] - oy_) / dy_) : 0;
    const std::span<const std::uint32_t> bucket = this->bucket(static_cast<std::size_t>(j) * grid_cells_ + i);
    // No triangle lies above or below the point, so there is nothing to cross.
    if (bucket.empty()) return false;
    std::int64_t crossings = 0;
    for (std::uint32_t t : bucket) {
        const core::Triangle& corner = triangles_[t];
        const Vec3* const c[3] = {&vertices_[corner[0]], &vertices_[corner[1]], &vertices_[corner[2]]};
        const Vec3 &c0 = *c[0], &c1 = *c[1], &c2 = *c[2];
        if (p[0] < std::min({c0[0], c1[0], c2[0]}) - eps_ || p[0] > std::max({c0[0], c1[0], c2[0]}) + eps_ ||
            p[1] < std::min({c0[1], c1[1], c2[1]}) - eps_ || p[1] > std::max({c0[1], c1[1], c2[1]}) + eps_)
            continue;
        // Twice the signed area in plan: positive when the corners run counterclockwise seen from
        // above, that is, when the triangle faces up.
        const double plan = (c1[0] - c0[0]) * (c2[1] - c0[1]) - (c1[1] - c0[1]) * (c2[0] - c0[0]);
        const double sigma = plan >= 0.0 ? 1.0 : -1.0;
        // An edge with the point beyond it rules the triangle out; the later edges are not needed then.
        double w[3], l[3], d[3];
        bool beyond = false;
        for (int a = 0; a < 3 && !beyond; ++a) {
            const Vec3& pb = *c[(a + 1) % 3];
            const Vec3& pc = *c[(a + 2) % 3];
            const double ex = pc[0] - pb[0], ey = pc[1] - pb[1];
            // Weight of corner a, taken from the edge opposite it. Divided by that edge's length
            // and multiplied by sigma, it is the plan distance to the edge, positive on the inner
            // side.
            w[a] = ex * (p[1] - pb[1]) - ey * (p[0] - pb[0]);
            l[a] = std::sqrt(ex * ex + ey * ey);
            d[a] = l[a] == 0.0 ? 0.0 : sigma * w[a] / l[a];
            beyond = d[a] < -eps_;
        }
        if (beyond) continue;
        // Close to an edge, neighbouring triangles might both count the crossing or both miss it.
        // The running sum is dropped and solid angles decide; an edge of zero plan length has
        // distance 0 and ends here too.
        if (d[0] <= eps_ || d[1] <= eps_ || d[2] <= eps_) return solid_angle_inside(p);
        const double h[3] = {c0[2] - p[2], c1[2] - p[2], c2[2] - p[2]};
        // All three distances exceed eps by now, so the weights share one sign and their sum can't
        // be zero.
        const double wsum = w[0] + w[1] + w[2];
        // Height of the triangle above the point, as the weighted mean of the corner heights:
        // weights 1, 1, 2 with heights 0, 4, 2 give 2.
        const double q = (w[0] * h[0] + w[1] * h[1] + w[2] * h[2]) / wsum;
        const double tau = scale_ * kTwoPowMinus46 * (l[0] + l[1] + l[2]) *
                               (std::fabs(h[0]) + std::fabs(h[1]) + std::fabs(h[2])) / std::fabs(wsum) +
                           eps_;
        // The height is within its rounding margin, so its sign can't tell whether the surface is
        // above or below.
        if (tau >= std::fabs(q)) return solid_angle_inside(p);
        if (q > 0.0) crossings += sigma > 0 ? 1 : -1;
    }
    return crossings != 0;
}

// Compares bounding boxes, so true means the surface may enter the box, while false means no
// triangle reaches it and the box lies wholly on one side. Callers depend on the false case being
// certain.
bool Solid::overlaps_box(const Box& box) const {
    if (grid_cells_ == 0) {
        for (std::size_t t = 0; t < triangles_.size(); ++t)
            if (boxes_overlap(box, triangle_bounding_box(corners(t)))) return true;
        return false;
    }
    if (!in_bounds(box)) return false;
    const std::uint32_t i0 = dx_ > 0 ? cell((box[0] - ox_) / dx_) : 0, i1 = dx_ > 0 ? cell((box[3] - ox_) / dx_) : 0;
    const std::uint32_t j0 = dy_ > 0 ? cell((box[1] - oy_) / dy_) : 0, j1 = dy_ > 0 ? cell((box[4] - oy_) / dy_) : 0;
    // A triangle listed in several buckets may be tested more than once, which costs time but
    // can't change the answer.
    for (std::uint32_t j = j0; j <= j1; ++j)
        for (std::uint32_t i = i0; i <= i1; ++i)
            for (std::uint32_t t : bucket(static_cast<std::size_t>(j) * grid_cells_ + i))
                if (boxes_overlap(box, triangle_bounding_box(corners(t)))) return true;
    return false;
}

double Solid::box_proportion(const Vec3& centre, const Vec3& size, Counts counts) const {
    const Vec3 half{std::fabs(size[0]) / 2, std::fabs(size[1]) / 2, std::fabs(size[2]) / 2};
    const Box box{centre[0] - half[0], centre[1] - half[1], centre[2] - half[2],
                  centre[0] + half[0], centre[1] + half[1], centre[2] + half[2]};
    // Checked ahead of the early returns, so too fine a division throws even for a box outside the
    // solid.
    const auto [nx, ny, nz] = checked_sample_counts(counts);
    if (!in_bounds(box)) return 0.0;
    // No triangle reaches the box, so its centre answers for all of it.
    if (!overlaps_box(box)) return contains(centre) ? 1.0 : 0.0;
    std::uint64_t inside = 0;
    for (std::uint64_t i = 0; i < nx; ++i)
        for (std::uint64_t j = 0; j < ny; ++j)
            for (std::uint64_t k = 0; k < nz; ++k) {
                // Samples sit at the middle of equal slices: a side from 0 to 2 with four samples
                // gives 0.25, 0.75, 1.25 and 1.75.
                const Vec3 p{box[0] + (static_cast<double>(i) + 0.5) * std::fabs(size[0]) / static_cast<double>(nx),
                             box[1] + (static_cast<double>(j) + 0.5) * std::fabs(size[1]) / static_cast<double>(ny),
                             box[2] + (static_cast<double>(k) + 0.5) * std::fabs(size[2]) / static_cast<double>(nz)};
                inside += contains(p);
            }
    return static_cast<double>(inside) / (static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz));
}

Vec3 extent_point(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const core::Extent& e,
                  const Vec3& f) {
    const Vec3 u{e[0] + (e[3] - e[0]) * f[0], e[1] + (e[4] - e[1]) * f[1], e[2] + (e[5] - e[2]) * f[2]};
    return grid.point_in_cell(r, cell, u);
}

// Box along the world axes around the eight corners. For a rotated block it is larger than the
// block itself, so an overlap test may report a hit that sampling then settles.
Box extent_world_box(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const core::Extent& e) {
    const double inf = std::numeric_limits<double>::infinity();
    Box out{inf, inf, inf, -inf, -inf, -inf};
    for (int q = 0; q < 8; ++q) {
        // The bits of q choose the corner: q = 5 sets the first and third, giving (1, 0, 1).
        const Vec3 f{(q & 1) ? 1.0 : 0.0, (q & 2) ? 1.0 : 0.0, (q & 4) ? 1.0 : 0.0};
        const Vec3 p = extent_point(grid, r, cell, e, f);
        for (int a = 0; a < 3; ++a) {
            out[a] = std::min(out[a], p[a]);
            out[a + 3] = std::max(out[a + 3], p[a]);
        }
    }
    return out;
}

// Gives one fraction per model row, using the steps of box_proportion but placing samples in the
// block's own frame, so rotated and sub-blocked models are handled.
std::vector<double> Solid::block_model_proportions(const core::BlockModel& model, Counts counts) const {
    const Counts n = checked_sample_counts(counts);
    const std::uint64_t nx = n[0], ny = n[1], nz = n[2];
    const std::uint64_t total = nx * ny * nz;
    const core::BlockGrid& grid = model.grid();
    const core::Mat3 r = grid.rotation_matrix();
    const bool sub_blocked = std::holds_alternative<core::SubblockedLayout>(model.layout());
    try {
        // Runs before the result is allocated, so an oversized model ends in a BlocksError instead
        // of a failed allocation.
        core::check_block_memory(model.row_count(), sizeof(double));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
    std::vector<double> out(model.row_count());
    // Each row writes its own slot and the solid is only read, so the rows need no locking.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 64), [&](const auto& range) {
        for (std::size_t row = range.begin(); row != range.end(); ++row) {
            const std::uint64_t cell = model.row_cell(row);
            const core::Extent e = sub_blocked ? model.row_extent(row) : core::Extent{0, 0, 0, 1, 1, 1};
            const Box world = extent_world_box(grid, r, cell, e);
            if (!in_bounds(world)) {
                out[row] = 0.0;
                continue;
            }
            if (!overlaps_box(world)) {
                out[row] = contains(extent_point(grid, r, cell, e, {0.5, 0.5, 0.5})) ? 1.0 : 0.0;
                continue;
            }
            std::uint64_t inside = 0;
            for (std::uint64_t m = 0; m < total; ++m) {
                // Splits m into three sample indices, the first running fastest: with nx = 2 and
                // ny = 3, m = 5 is sample (1, 2, 0).
                const Vec3 f{(static_cast<double>(m % nx) + 0.5) / static_cast<double>(nx),
                             (static_cast<double>((m / nx) % ny) + 0.5) / static_cast<double>(ny),
                             (static_cast<double>(m / (nx * ny)) + 0.5) / static_cast<double>(nz)};
                inside += contains(extent_point(grid, r, cell, e, f));
            }
            out[row] = static_cast<double>(inside) / static_cast<double>(total);
        }
    });
    return out;
}

}  // namespace orvanta::blocks
