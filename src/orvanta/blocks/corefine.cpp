#include "orvanta/blocks/corefine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "orvanta/blocks/retriangulate.hpp"
#include "orvanta/core/predicates.hpp"
#include "orvanta/core/unset_allocator.hpp"

namespace orvanta::blocks {

using core::orient2d;
using core::orient3d;

namespace {

using Tri = std::array<Vec3, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
bool is_zero(const Vec3& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0; }
Vec3 lerp(const Vec3& p, const Vec3& q, double t) {
    return {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2])};
}

struct CorefineBox {
    Vec3 lo, hi;
};

// NaN coordinates are passed over by the comparisons.
CorefineBox face_box(const Tri& t, double tol) {
    CorefineBox b{t[0], t[0]};
    for (int k = 1; k < 3; ++k)
        for (int d = 0; d < 3; ++d) {
            if (t[k][d] < b.lo[d] || std::isnan(b.lo[d])) b.lo[d] = t[k][d];
            if (t[k][d] > b.hi[d] || std::isnan(b.hi[d])) b.hi[d] = t[k][d];
        }
    for (int d = 0; d < 3; ++d) {
        b.lo[d] -= tol;
        b.hi[d] += tol;
    }
    return b;
}

bool overlap(const CorefineBox& a, const CorefineBox& b) {
    for (int d = 0; d < 3; ++d)
        if (!(a.lo[d] <= b.hi[d] && a.hi[d] >= b.lo[d])) return false;
    return true;
}

// A box held in floats, rounded outward (NaN kept): boxes it keeps apart are apart, at half the memory.
struct LooseBox {
    std::array<float, 3> lo, hi;
};

// The float next below a finite x, by its bits (a library call per face adds up).
float float_below(float x) {
    if (x == 0) return -std::numeric_limits<float>::denorm_min();
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return std::bit_cast<float>(x > 0 ? bits - 1 : bits + 1);
}

LooseBox loosened(const CorefineBox& b) {
    constexpr float kTop = std::numeric_limits<float>::max(), kInf = std::numeric_limits<float>::infinity();
    LooseBox out;
    for (int d = 0; d < 3; ++d) {
        const double lo = b.lo[d], hi = b.hi[d];
        if (std::isnan(lo) || lo > kTop)
            out.lo[d] = std::isnan(lo) ? std::numeric_limits<float>::quiet_NaN() : kTop;
        else if (lo < -kTop)
            out.lo[d] = -kInf;
        else if (out.lo[d] = static_cast<float>(lo); static_cast<double>(out.lo[d]) > lo)
            out.lo[d] = float_below(out.lo[d]);
        if (std::isnan(hi) || hi < -kTop)
            out.hi[d] = std::isnan(hi) ? std::numeric_limits<float>::quiet_NaN() : -kTop;
        else if (hi > kTop)
            out.hi[d] = kInf;
        else if (out.hi[d] = static_cast<float>(hi); static_cast<double>(out.hi[d]) < hi)
            out.hi[d] = -float_below(-out.hi[d]);
    }
    return out;
}

bool overlap(const CorefineBox& a, const LooseBox& b) {
    for (int d = 0; d < 3; ++d)
        if (!(a.lo[d] <= b.hi[d] && a.hi[d] >= b.lo[d])) return false;
    return true;
}

std::int64_t cell_of(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

using CellKey = std::array<std::int64_t, 3>;
// Dropped axis d and the two projected coordinates (d + 1, d + 2) of each point.
int dropped_axis(const Vec3& n) {
    if (std::fabs(n[2]) >= std::max(std::fabs(n[0]), std::fabs(n[1]))) return 2;
    if (std::fabs(n[1]) >= std::fabs(n[0])) return 1;
    return 0;
}

}  // namespace

std::pair<Vec3, Vec3> line_interval(const Tri& c, const std::array<double, 3>& s, const Vec3& dir) {
    Vec3 first{}, last{};
    bool any = false;
    auto take = [&](const Vec3& p) {
        if (!any) first = p;
        last = p;
        any = true;
    };
    for (int j = 0; j < 3; ++j) {
        const int k = (j + 1) % 3;
        if (s[j] == 0) {
            take(c[j]);
        } else if (s[k] != 0 && ((s[j] > 0) != (s[k] > 0))) {
            const double t = std::clamp(s[j] / (s[j] - s[k]), 0.0, 1.0);
            take(lerp(c[j], c[k], t));
        }
    }
    if (dot(dir, last) >= dot(dir, first)) return {first, last};
    return {last, first};
}

std::optional<std::pair<Vec3, Vec3>> clip_edge_to_triangle(const Vec3& p, const Vec3& q, const Tri& t) {
    const int d = dropped_axis(cross(sub(t[1], t[0]), sub(t[2], t[0])));
    const int a0 = (d + 1) % 3, a1 = (d + 2) % 3;
    auto proj = [&](const Vec3& v) { return std::array<double, 2>{v[a0], v[a1]}; };
    const std::array<std::array<double, 2>, 3> T{proj(t[0]), proj(t[1]), proj(t[2])};
    const auto P = proj(p), Q = proj(q);
    const double sigma = orient2d(T[0].data(), T[1].data(), T[2].data()) < 0 ? -1.0 : 1.0;
    double lo = 0, hi = 1;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double e = sigma * orient2d(T[i].data(), T[j].data(), P.data());
        const double f = sigma * orient2d(T[i].data(), T[j].data(), Q.data());
        const double s = e / (e - f);
        if (e < 0 && f < 0) return std::nullopt;
        if (e < 0) {
            if (s > lo) lo = s;
        } else if (f < 0) {
            if (s < hi) hi = s;
        }
    }
    if (lo < hi) return std::pair{lerp(p, q, lo), lerp(p, q, hi)};
    return std::nullopt;
}

namespace {

// The faces of B listed per grid cell, each cell's faces ascending in one flat array, with a start per
// cell of the box of keys the grid covers. The cells are dealt to parts by their x index, each part
// counted and filled by one worker from a scan of all faces, so a part's lists fill in face order.
class FaceGrid {
public:
    // Cells lo + [0, dims) per axis; range_of(f, lo, hi) gives the first and last cell of face f per
    // axis, inside them.
    template <class RangeOf>
    FaceGrid(std::uint32_t faces, const CellKey& lo, const std::array<std::uint64_t, 3>& dims, RangeOf&& range_of)
        : lo_(lo), dims_(dims), start_(dims[0] * dims[1] * dims[2] + 1, 0) {
        std::size_t parts = 1;
        while (2 * parts <= static_cast<std::size_t>(std::min(16, tbb::this_task_arena::max_concurrency()))) parts *= 2;
        const auto each_cell = [&](std::size_t part, auto&& act) {
            for (std::uint32_t f = 0; f < faces; ++f) {
                CellKey a, b;
                range_of(f, a, b);
                if (b[0] < a[0] || b[1] < a[1] || b[2] < a[2]) continue;
                const std::array<std::uint64_t, 3> first = offsets(a), last = offsets(b);
                for (std::uint64_t i = first[0]; i <= last[0]; ++i) {
                    if ((i & (parts - 1)) != part) continue;
                    for (std::uint64_t j = first[1]; j <= last[1]; ++j) {
                        const std::uint64_t row = (i * dims_[1] + j) * dims_[2];
                        for (std::uint64_t k = first[2]; k <= last[2]; ++k) act(row + k, f);
                    }
                }
            }
        };
        const auto each_part = [&](auto&& work) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const auto& r) {
                for (std::size_t p = r.begin(); p != r.end(); ++p) work(p);
            });
        };
        each_part([&](std::size_t p) { each_cell(p, [&](std::uint64_t c, std::uint32_t) { ++start_[c + 1]; }); });
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        listed_.resize(start_.back());
        // Each cell's start moves on as it fills, to where the next cell starts, and is put back after.
        each_part([&](std::size_t p) { each_cell(p, [&](std::uint64_t c, std::uint32_t f) { listed_[start_[c]++] = f; }); });
        for (std::size_t c = start_.size() - 1; c > 0; --c) start_[c] = start_[c - 1];
        start_[0] = 0;
    }
    // The faces listed in the cell, ascending; none outside the grid.
    std::span<const std::uint32_t> in(const CellKey& c) const {
        for (int d = 0; d < 3; ++d)
            if (c[d] < lo_[d] || static_cast<std::uint64_t>(c[d]) - static_cast<std::uint64_t>(lo_[d]) >= dims_[d]) return {};
        const std::array<std::uint64_t, 3> o = offsets(c);
        const std::uint64_t at = (o[0] * dims_[1] + o[1]) * dims_[2] + o[2];
        return {listed_.data() + start_[at], listed_.data() + start_[at + 1]};
    }

private:
    std::array<std::uint64_t, 3> offsets(const CellKey& c) const {
        return {static_cast<std::uint64_t>(c[0]) - static_cast<std::uint64_t>(lo_[0]),
                static_cast<std::uint64_t>(c[1]) - static_cast<std::uint64_t>(lo_[1]),
                static_cast<std::uint64_t>(c[2]) - static_cast<std::uint64_t>(lo_[2])};
    }
    CellKey lo_;
    std::array<std::uint64_t, 3> dims_;
    std::vector<std::size_t> start_;
    std::vector<std::uint32_t, core::UnsetAllocator<std::uint32_t>> listed_;
};


// What one pair of faces found, replayed later in pair order: a mark that the faces share a plane,
// or a segment to weld.
struct PairHit {
    std::uint32_t fa, fb;
    bool coplanar;
    Vec3 start, end;
};

}  // namespace

void find_intersections(CorefineMesh& A, CorefineMesh& B, VertexWelder& welder, double tol) {
    // Corners are read through the welder when needed: no vertex is added until the replay below.
    const std::size_t na = A.faces.size(), nb = B.faces.size();
    if (na == 0 || nb == 0) return;
    const auto corners = [&](const CorefineMesh& m, std::size_t f) -> Tri {
        const auto& c = m.faces[f];
        return {welder.position(c[0]), welder.position(c[1]), welder.position(c[2])};
    };
    // A's boxes are worked out as its faces come: each is read by one face's tests only. B's are held
    // loosened, to pass over most candidates, and worked out again for those that pass.
    // B's boxes, their bounds and their mean size in one pass; the sum's grouping is fixed by the face
    // count alone, and the mean only sizes the grid's cells.
    std::vector<LooseBox, core::UnsetAllocator<LooseBox>> loose_b(nb);
    struct Bounds {
        CorefineBox box;
        double size = 0;
        bool any = false;
    };
    const Bounds bounds = tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::size_t>(0, nb, 4096), Bounds{},
        [&](const auto& r, Bounds acc) {
            for (std::size_t f = r.begin(); f != r.end(); ++f) {
                // The first pass over the faces since the welding.
                core::fetch_corners_ahead(welder.vertices(), B.faces, f, r.end());
                const CorefineBox b = face_box(corners(B, f), tol);
                loose_b[f] = loosened(b);
                if (!acc.any) acc.box = b;
                acc.any = true;
                for (int d = 0; d < 3; ++d) {
                    acc.box.lo[d] = std::min(acc.box.lo[d], b.lo[d]);
                    acc.box.hi[d] = std::max(acc.box.hi[d], b.hi[d]);
                }
                acc.size += std::max({b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2], 0.0});
            }
            return acc;
        },
        [](Bounds a, const Bounds& b) {
            if (!a.any) return b;
            if (!b.any) return a;
            for (int d = 0; d < 3; ++d) {
                a.box.lo[d] = std::min(a.box.lo[d], b.box.lo[d]);
                a.box.hi[d] = std::max(a.box.hi[d], b.box.hi[d]);
            }
            a.size += b.size;
            return a;
        });
    const CorefineBox global = bounds.box;
    const double mean = bounds.size / static_cast<double>(nb);
    const Vec3 ext = sub(global.hi, global.lo);
    const double diag = std::sqrt(dot(ext, ext));
    double cell = std::max(mean, diag / 100);
    if (std::isnan(cell)) cell = mean;
    const double with_tol = std::max(cell, tol);
    if (!std::isnan(with_tol)) cell = with_tol;
    // The grid holds a start for every cell of B's bounds: when that would be more than twice the
    // faces, the cells are made coarser, which only means more candidates per face.
    CellKey grid_lo;
    std::array<std::uint64_t, 3> grid_dims;
    // Below 2^32 cells per axis, so a face's first cell is held in 32 bits per axis.
    const std::uint64_t most_cells = std::min<std::uint64_t>(2 * std::uint64_t{nb} + 4096, 0xFFFFFFFFu);
    const auto fits = [&] {
        std::uint64_t total = 1;
        for (int d = 0; d < 3; ++d) {
            grid_lo[d] = cell_of(std::floor(global.lo[d] / cell));
            const std::int64_t top = cell_of(std::floor(global.hi[d] / cell));
            grid_dims[d] = static_cast<std::uint64_t>(top) - static_cast<std::uint64_t>(grid_lo[d]) + 1;
            if (top < grid_lo[d] || grid_dims[d] == 0 || grid_dims[d] > most_cells) return false;
            total *= grid_dims[d];
            if (total > most_cells) return false;
        }
        return true;
    };
    // An infinite cell puts every box in cell 0 (or -1), so this ends.
    while (!fits()) cell = cell > 0 && std::isfinite(cell) ? 2 * cell : std::numeric_limits<double>::infinity();

    auto range = [&](const CorefineBox& b, CellKey& lo, CellKey& hi) {
        for (int d = 0; d < 3; ++d) {
            lo[d] = cell_of(std::floor(std::max(b.lo[d], global.lo[d]) / cell));
            hi[d] = cell_of(std::floor(std::min(b.hi[d], global.hi[d]) / cell));
        }
    };
    // The cells of a box; the innermost loop stops at its last cell, so a range ending at the
    // largest key does not wrap.
    auto each_cell = [&](const CorefineBox& b, auto&& act) {
        CellKey lo, hi;
        range(b, lo, hi);
        for (std::int64_t i = lo[0]; i <= hi[0]; ++i)
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
                    act(CellKey{i, j, k});
                    if (k == hi[2]) break;
                }
    };
    // Each face of B's first cell, and how many more it spans per axis when that fits in a byte (the
    // grid's parts read the range once each for every face); kWide marks a range worked out anew.
    // The first cell is held as its place in the grid, which is inside it.
    constexpr std::uint8_t kWide = 0xFF;
    struct FirstCell {
        std::array<std::uint32_t, 3> at;
        std::array<std::uint8_t, 3> span;
    };
    std::vector<FirstCell, core::UnsetAllocator<FirstCell>> first_b(nb);
    const auto lowest_b = [&](std::uint32_t f) {
        const auto& at = first_b[f].at;
        return CellKey{grid_lo[0] + at[0], grid_lo[1] + at[1], grid_lo[2] + at[2]};
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nb, 4096), [&](const auto& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f) {
            CellKey lo, hi;
            range(face_box(corners(B, f), tol), lo, hi);
            for (int d = 0; d < 3; ++d) {
                first_b[f].at[d] = static_cast<std::uint32_t>(lo[d] - grid_lo[d]);
                first_b[f].span[d] =
                    hi[d] >= lo[d] && hi[d] - lo[d] < kWide ? static_cast<std::uint8_t>(hi[d] - lo[d]) : kWide;
            }
        }
    });
    const FaceGrid grid(static_cast<std::uint32_t>(nb), grid_lo, grid_dims, [&](std::uint32_t f, CellKey& lo, CellKey& hi) {
        const auto& s = first_b[f].span;
        if (s[0] == kWide || s[1] == kWide || s[2] == kWide) {
            range(face_box(corners(B, f), tol), lo, hi);
            return;
        }
        lo = lowest_b(f);
        for (int d = 0; d < 3; ++d) hi[d] = lo[d] + s[d];
    });

    // Pairs are tested in parallel in fixed chunks of A's faces; the welding and the lists are then
    // filled in A's face order, so crossing vertices are numbered as if found one by one. The chunks
    // go a batch at a time, so that only one batch's finds are held: coincident surfaces make some
    // twenty per face.
    constexpr std::size_t kChunk = 256, kBatch = 64;
    const std::size_t chunks = (na + kChunk - 1) / kChunk;
    std::vector<std::vector<PairHit>> hits(std::min(kBatch, chunks));
    const auto test_chunks = [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<std::uint32_t> candidates;
        std::vector<PairHit> found;
        for (std::size_t chunk = r.begin(); chunk != r.end(); ++chunk) {
            std::vector<PairHit>& out = hits[chunk % kBatch];
            out.clear();
            const auto last = static_cast<std::uint32_t>(std::min(na, (chunk + 1) * kChunk));
            for (auto fa = static_cast<std::uint32_t>(chunk * kChunk); fa < last; ++fa) {
                const CorefineBox box_a = face_box(corners(A, fa), tol);
                if (!overlap(box_a, global)) continue;
                // Each face of B once: from the first cell that both faces' cell ranges share.
                CellKey lo, hi;
                range(box_a, lo, hi);
                candidates.clear();
                each_cell(box_a, [&](const CellKey& c) {
                    for (std::uint32_t f : grid.in(c)) {
                        const CellKey l = lowest_b(f);
                        if (c[0] == std::max(lo[0], l[0]) && c[1] == std::max(lo[1], l[1]) &&
                            c[2] == std::max(lo[2], l[2]))
                            candidates.push_back(f);
                    }
                });
                found.clear();
                for (std::uint32_t fb : candidates) {
                    if (!overlap(box_a, loose_b[fb])) continue;
                    const Tri b = corners(B, fb);
                    if (!overlap(box_a, face_box(b, tol))) continue;
                    const Tri a = corners(A, fa);
                    if (is_zero(cross(sub(a[1], a[0]), sub(a[2], a[0]))) ||
                        is_zero(cross(sub(b[1], b[0]), sub(b[2], b[0]))))
                        continue;
                    const Vec3 nA = cross(sub(a[1], a[0]), sub(a[2], a[0]));
                    const Vec3 nB = cross(sub(b[1], b[0]), sub(b[2], b[0]));
                    std::array<double, 3> sB, sA;
                    for (int k = 0; k < 3; ++k) sB[k] = orient3d(a[0].data(), a[1].data(), a[2].data(), b[k].data());
                    if ((sB[0] > 0 && sB[1] > 0 && sB[2] > 0) || (sB[0] < 0 && sB[1] < 0 && sB[2] < 0)) continue;
                    if (sB[0] == 0 && sB[1] == 0 && sB[2] == 0) {
                        found.push_back({fa, fb, true, {}, {}});
                        for (int k = 0; k < 3; ++k) {
                            if (auto s = clip_edge_to_triangle(b[k], b[(k + 1) % 3], a))
                                found.push_back({fa, fb, false, s->first, s->second});
                            if (auto s = clip_edge_to_triangle(a[k], a[(k + 1) % 3], b))
                                found.push_back({fa, fb, false, s->first, s->second});
                        }
                    } else {
                        for (int k = 0; k < 3; ++k)
                            sA[k] = orient3d(b[0].data(), b[1].data(), b[2].data(), a[k].data());
                        if ((sA[0] > 0 && sA[1] > 0 && sA[2] > 0) || (sA[0] < 0 && sA[1] < 0 && sA[2] < 0)) continue;
                        const Vec3 D = cross(nA, nB);
                        const auto [sa, ea] = line_interval(a, sA, D);
                        const auto [sb, eb] = line_interval(b, sB, D);
                        const Vec3 start = dot(D, sb) > dot(D, sa) ? sb : sa;
                        const Vec3 end = dot(D, ea) > dot(D, eb) ? eb : ea;
                        if (dot(D, end) >= dot(D, start)) found.push_back({fa, fb, false, start, end});
                    }
                }
                // In B's face order, as a scan of the sorted candidates would find them.
                std::stable_sort(found.begin(), found.end(),
                                 [](const PairHit& x, const PairHit& y) { return x.fb < y.fb; });
                out.insert(out.end(), found.begin(), found.end());
            }
        }
    };
    using Segment = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<std::pair<std::uint32_t, Segment>> segments_a, segments_b;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> coplanar_a, coplanar_b;
    for (std::size_t first = 0; first < chunks; first += kBatch) {
        const std::size_t end = std::min(chunks, first + kBatch);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(first, end), test_chunks);
        for (std::size_t chunk = first; chunk != end; ++chunk)
            for (const PairHit& h : hits[chunk % kBatch]) {
                if (h.coplanar) {
                    coplanar_a.push_back({h.fa, h.fb});
                    coplanar_b.push_back({h.fb, h.fa});
                    continue;
                }
                const std::uint32_t i = welder.insert(h.start);
                const std::uint32_t j = welder.insert(h.end);
                if (i == j) continue;
                segments_a.push_back({h.fa, {i, j}});
                segments_b.push_back({h.fb, {i, j}});
            }
    }
    A.segments = FaceLists<Segment>::from_pairs(na, segments_a);
    B.segments = FaceLists<Segment>::from_pairs(nb, segments_b);
    A.coplanar = FaceLists<std::uint32_t>::from_pairs(na, coplanar_a);
    B.coplanar = FaceLists<std::uint32_t>::from_pairs(nb, coplanar_b);
}

namespace {

std::uint64_t packed_edge(std::uint32_t a, std::uint32_t b) {
    const core::EdgeKey e = core::edge_key(a, b);
    return (std::uint64_t{e.first} << 32) | e.second;
}

// The split points of each edge: (edge, point) pairs sorted, found through an open-addressing table
// of the edges; nearly every face asks about its edges and few edges have points.
class EdgePoints {
public:
    explicit EdgePoints(std::vector<std::pair<std::uint64_t, std::uint32_t>> points) : points_(std::move(points)) {
        std::sort(points_.begin(), points_.end());
        points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
        std::size_t size = 16;
        while (size < 2 * points_.size()) size *= 2;
        slots_.assign(size, kFree);
        for (std::size_t i = 0; i < points_.size(); ++i) {
            if (i > 0 && points_[i].first == points_[i - 1].first) continue;
            std::size_t at = hash(points_[i].first) & (size - 1);
            while (slots_[at] != kFree) at = (at + 1) & (size - 1);
            slots_[at] = i;
        }
    }
    // Every (edge, point), by edge.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>>& points() const noexcept { return points_; }
    // The edge's points in ascending index order (empty when it has none).
    std::span<const std::pair<std::uint64_t, std::uint32_t>> of(std::uint64_t edge) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash(edge) & mask; slots_[at] != kFree; at = (at + 1) & mask) {
            std::size_t i = slots_[at];
            if (points_[i].first != edge) continue;
            const std::size_t first = i;
            while (i < points_.size() && points_[i].first == edge) ++i;
            return {points_.data() + first, points_.data() + i};
        }
        return {};
    }

private:
    static std::size_t hash(std::uint64_t k) {
        k *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(k ^ (k >> 31));
    }
    static constexpr std::size_t kFree = ~std::size_t{0};
    std::vector<std::pair<std::uint64_t, std::uint32_t>> points_;
    std::vector<std::size_t> slots_;
};

}  // namespace

namespace {

bool skipped_face(const core::Triangle& c) { return c[0] == c[1] || c[1] == c[2] || c[0] == c[2]; }

// One mesh's faces to split: the points found on its edges and inside its faces, and the faces they
// split, in order. Only reads the welder.
class FaceSplit {
public:
    struct Scratch {
        std::vector<std::uint32_t> ring, inside;
        std::vector<std::pair<double, std::uint32_t>> along;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> constraints;
    };

    FaceSplit(const CorefineMesh& mesh, const VertexWelder& welder)
        : mesh_(mesh), welder_(welder), edge_points_(points_on_edges(mesh, welder, interior_)) {
        std::sort(interior_.begin(), interior_.end());
        interior_.erase(std::unique(interior_.begin(), interior_.end()), interior_.end());
        // A bit per vertex that ends an edge with points: most faces have no such corner, and are
        // answered from it without asking the edge table.
        ends_.assign(welder.size() / 64 + 1, 0);
        for (const auto& [edge, w] : edge_points_.points())
            for (const auto v : {static_cast<std::uint32_t>(edge >> 32), static_cast<std::uint32_t>(edge)})
                ends_[v >> 6] |= std::uint64_t{1} << (v & 63);
        // Each face asks the edge table three times: asked in parallel, then gathered in order.
        std::vector<std::uint8_t, core::UnsetAllocator<std::uint8_t>> marked(mesh.faces.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, mesh.faces.size(), 8192), [&](const auto& r) {
            for (std::size_t f = r.begin(); f != r.end(); ++f)
                marked[f] = !skipped_face(mesh.faces[f]) && is_split(static_cast<std::uint32_t>(f));
        });
        for (std::uint32_t f = 0; f < mesh.faces.size(); ++f)
            if (marked[f]) split_.push_back(f);
    }

    const CorefineMesh& mesh() const noexcept { return mesh_; }
    const std::vector<std::uint32_t>& split() const noexcept { return split_; }

    // The s-th split face cut along its segments and edge points.
    PlaneTriangles triangulate(std::size_t s, Scratch& scratch) const {
        auto& [ring, inside, along, constraints] = scratch;
        const std::uint32_t f = split_[s];
        const auto& c = mesh_.faces[f];
        ring.clear();
        for (int i = 0; i < 3; ++i) {
            ring.push_back(c[i]);
            const auto points = edge_points_.of(packed_edge(c[i], c[(i + 1) % 3]));
            if (points.empty()) continue;
            const Vec3& a = welder_.position(c[i]);
            const Vec3 ab = sub(welder_.position(c[(i + 1) % 3]), a);
            along.clear();
            for (const auto& [edge, w] : points) along.push_back({dot(sub(welder_.position(w), a), ab), w});
            std::stable_sort(along.begin(), along.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (const auto& [key, w] : along) ring.push_back(w);
        }
        constraints.clear();
        for (std::size_t k = 0; k < ring.size(); ++k) constraints.push_back({ring[k], ring[(k + 1) % ring.size()]});
        constraints.insert(constraints.end(), mesh_.segments[f].begin(), mesh_.segments[f].end());
        const Vec3& p0 = welder_.position(c[0]);
        Vec3 n = cross(sub(welder_.position(c[1]), p0), sub(welder_.position(c[2]), p0));
        const double len = std::sqrt(dot(n, n));
        n = {n[0] / len, n[1] / len, n[2] / len};
        inside.clear();
        for (auto it = std::lower_bound(interior_.begin(), interior_.end(), std::pair{f, std::uint32_t{0}});
             it != interior_.end() && it->first == f; ++it)
            inside.push_back(it->second);
        return triangulate_in_plane(p0, plane_frame(n), constraints, inside, welder_, false);
    }

private:
    // The segments' ends on the faces' edges, by edge; the others go to `interior` as (face, point).
    static EdgePoints points_on_edges(const CorefineMesh& mesh, const VertexWelder& welder,
                                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& interior) {
        const double tol = welder.tolerance();
        std::vector<std::pair<std::uint64_t, std::uint32_t>> on_edges;
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            const auto& c = mesh.faces[f];
            for (const auto& [s, e] : mesh.segments[f]) {
                for (std::uint32_t w : {s, e}) {
                    if (w == c[0] || w == c[1] || w == c[2]) continue;
                    const Vec3& P = welder.position(w);
                    int best = -1;
                    double best_dist = 0;
                    for (int i = 0; i < 3; ++i) {
                        const Vec3& a = welder.position(c[i]);
                        const Vec3& b = welder.position(c[(i + 1) % 3]);
                        const Vec3 ab = sub(b, a);
                        const double t = dot(sub(P, a), ab) / dot(ab, ab);
                        if (!(t > 0 && t < 1)) continue;
                        const Vec3 off = sub(P, lerp(a, b, t));
                        const double dist = std::sqrt(dot(off, off));
                        if (dist <= tol && (best < 0 || dist < best_dist)) {
                            best = i;
                            best_dist = dist;
                        }
                    }
                    if (best >= 0)
                        on_edges.push_back({packed_edge(c[best], c[(best + 1) % 3]), w});
                    else
                        interior.push_back({static_cast<std::uint32_t>(f), w});
                }
            }
        }
        return EdgePoints(std::move(on_edges));
    }

    bool ends_edge(std::uint32_t v) const { return ends_[v >> 6] >> (v & 63) & 1; }
    bool is_split(std::uint32_t f) const {
        const auto& c = mesh_.faces[f];
        if (!mesh_.segments[f].empty()) return true;
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t a = c[i], b = c[(i + 1) % 3];
            if (ends_edge(a) && ends_edge(b) && !edge_points_.of(packed_edge(a, b)).empty()) return true;
        }
        return false;
    }

    const CorefineMesh& mesh_;
    const VertexWelder& welder_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> interior_;  // (face, point), sorted
    EdgePoints edge_points_;
    std::vector<std::uint64_t> ends_;
    std::vector<std::uint32_t> split_;
};

}  // namespace

std::array<std::vector<Piece>, 2> split_faces(const CorefineMesh& a, const CorefineMesh& b, VertexWelder& welder) {
    std::optional<FaceSplit> split_a, split_b;
    tbb::parallel_invoke([&] { split_a.emplace(a, welder); }, [&] { split_b.emplace(b, welder); });
    const FaceSplit* const splits[2] = {&*split_a, &*split_b};
    // The split faces, A's then B's, are triangulated in parallel a batch at a time, reading only
    // vertices that exist already; the points they make are then welded face by face in order, as if
    // each face were done in turn. A failure is reported for the first failing face.
    const std::size_t from_a = split_a->split().size(), total = from_a + split_b->split().size();
    const auto split_face = [&](std::size_t g) {
        return g < from_a ? std::pair<int, std::size_t>{0, g} : std::pair<int, std::size_t>{1, g - from_a};
    };
    std::array<std::vector<Piece>, 2> pieces;
    std::array<std::uint32_t, 2> next{0, 0};  // per mesh, the next face to hand out
    for (int m = 0; m < 2; ++m) pieces[m].reserve(splits[m]->mesh().faces.size() + splits[m]->split().size());
    const auto unsplit_until = [&](int m, std::size_t end) {
        const auto& faces = splits[m]->mesh().faces;
        for (std::uint32_t& f = next[m]; f < end; ++f)
            if (!skipped_face(faces[f])) pieces[m].push_back({f, faces[f]});
    };
    constexpr std::size_t kBatch = 4096;
    std::vector<PlaneTriangles> triangulated;
    std::vector<std::exception_ptr> failed;
    for (std::size_t first = 0; first < total; first += kBatch) {
        const std::size_t end = std::min(total, first + kBatch);
        triangulated.assign(end - first, {});
        failed.assign(end - first, nullptr);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(first, end, 8), [&](const auto& r) {
            FaceSplit::Scratch scratch;
            for (std::size_t g = r.begin(); g != r.end(); ++g) {
                const auto [m, s] = split_face(g);
                try {
                    triangulated[g - first] = splits[m]->triangulate(s, scratch);
                } catch (...) {
                    failed[g - first] = std::current_exception();
                }
            }
        });
        for (std::size_t g = first; g != end; ++g) {
            const auto [m, s] = split_face(g);
            unsplit_until(m, splits[m]->split()[s]);
            if (failed[g - first]) std::rethrow_exception(failed[g - first]);
            for (const auto& t : weld_plane_triangles(std::move(triangulated[g - first]), welder))
                pieces[m].push_back({next[m], t});
            ++next[m];
        }
    }
    unsplit_until(0, a.faces.size());
    unsplit_until(1, b.faces.size());
    return pieces;
}

}  // namespace orvanta::blocks
