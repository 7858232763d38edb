// Mesh validation, repair and hole filling.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::core {

namespace {

void check_tolerance(double tolerance) {
    if (!(std::isfinite(tolerance) && tolerance >= 0.0))
        throw CoreError::invalid_geometry("tolerance must be finite and >= 0");
}

// Union-find whose roots are always the smallest member.
struct UnionFind {
    std::vector<std::uint32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    std::uint32_t find(std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (a < b)
            parent[b] = a;
        else
            parent[a] = b;
    }
};

struct TripleHash {
    std::size_t operator()(const Triangle& t) const noexcept {
        std::size_t h = t[0];
        h = h * 1000003u ^ t[1];
        return h * 1000003u ^ t[2];
    }
};

Triangle sorted(Triangle t) noexcept {
    std::sort(t.begin(), t.end());
    return t;
}

// IEEE 754 total order key of a double.
std::int64_t total_order_key(double d) noexcept {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

using Box = std::array<double, 6>;
Box triangle_box(const std::array<Vec3, 3>& c) noexcept {
    Box b{};
    for (int a = 0; a < 3; ++a) {
        b[a] = std::min({c[0][a], c[1][a], c[2][a]});
        b[a + 3] = std::max({c[0][a], c[1][a], c[2][a]});
    }
    return b;
}

bool boxes_meet(const Box& p, const Box& q) noexcept {
    return !(q[0] > p[3] || p[0] > q[3] || q[1] > p[4] || p[1] > q[4] || q[2] > p[5] || p[2] > q[5]);
}

// Up to this many shells, the faces of convex ones are matched against the other shells' boxes.
constexpr std::size_t kFewShells = 16;

// A star corner with this many faces or more is busy; at most this many of the busiest are kept.
constexpr std::size_t kBusyFan = 32;
constexpr std::size_t kMostBusyFans = 32;

// (face, local edge) uses of every edge of the non-degenerate faces, grouped by edge key in ascending
// key order, each group in ascending face order.
struct EdgeTable {
    struct Use {
        EdgeKey key;
        std::uint32_t face;
        std::uint8_t k;
    };
    std::vector<Use> uses;
    std::vector<std::uint32_t> group_start;
    using Entry = std::pair<std::uint32_t, std::uint8_t>;
    std::vector<Entry> entries;

    EdgeTable(const std::vector<Triangle>& triangles, const std::vector<bool>& degenerate) {
        for (std::size_t f = 0; f < triangles.size(); ++f) {
            if (degenerate[f]) continue;
            const Triangle& t = triangles[f];
            for (std::uint8_t k = 0; k < 3; ++k)
                uses.push_back({edge_key(t[k], t[(k + 1) % 3]), static_cast<std::uint32_t>(f), k});
        }
        tbb::parallel_sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
            return a.key != b.key ? a.key < b.key : a.face < b.face;
        });
        entries.reserve(uses.size());
        for (std::size_t i = 0; i < uses.size(); ++i) {
            if (i == 0 || uses[i].key != uses[i - 1].key) group_start.push_back(static_cast<std::uint32_t>(i));
            entries.emplace_back(uses[i].face, uses[i].k);
        }
        group_start.push_back(static_cast<std::uint32_t>(uses.size()));
    }
    std::span<const Entry> group(std::size_t g) const {
        return {entries.data() + group_start[g], entries.data() + group_start[g + 1]};
    }
    std::span<const Entry> at(const EdgeKey& key) const {
        const auto it = std::lower_bound(uses.begin(), uses.end(), key, [](const Use& u, const EdgeKey& k) { return u.key < k; });
        auto end = it;
        while (end != uses.end() && end->key == key) ++end;
        return {entries.data() + (it - uses.begin()), entries.data() + (end - uses.begin())};
    }
};

// The pairs of faces whose boxes overlap, found through a uniform grid instead of a sweep: each box
// joins the cells it meets, and a pair is tested only in the cell holding the lower corner of the
// two boxes' overlap, so every overlapping pair is tested exactly once, as the sweep tests it. False
// (nothing tested) when the boxes would fill too many cells; the caller then sweeps.
template <class Overlap, class Test, class Out>
bool crossing_pairs_by_grid(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& faces, Overlap&& overlap,
                            Test&& test, Out& out) {
    const std::size_t n = faces.size();
    if (n < 64) return false;
    Box all{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::vector<double> extent;
    extent.reserve(n);
    for (std::uint32_t f : faces) {
        const Box& b = boxes[f];
        for (int a = 0; a < 3; ++a) {
            all[a] = std::min(all[a], b[a]);
            all[a + 3] = std::max(all[a + 3], b[a + 3]);
        }
        extent.push_back(std::max({b[3] - b[0], b[4] - b[1], b[5] - b[2]}));
    }
    std::nth_element(extent.begin(), extent.begin() + static_cast<std::ptrdiff_t>(n / 2), extent.end());
    double cell = extent[n / 2];
    const double span = std::max({all[3] - all[0], all[4] - all[1], all[5] - all[2]});
    if (!(span > 0.0) || !std::isfinite(span)) return false;
    cell = std::max(cell, span / 1024.0);
    if (!(cell > 0.0)) return false;
    std::array<std::int64_t, 3> dims;
    for (int a = 0; a < 3; ++a)
        dims[a] = std::min<std::int64_t>(1024, static_cast<std::int64_t>((all[a + 3] - all[a]) / cell) + 1);
    auto index = [&](int a, double x) {
        const double k = std::floor((x - all[a]) / cell);
        return !(k > 0.0) ? std::int64_t{0} : k >= static_cast<double>(dims[a]) ? dims[a] - 1 : static_cast<std::int64_t>(k);
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    // The lowest cell of each box: the cell of the lower corner of two boxes' overlap is the
    // largest of their lowest cells, axis by axis, since the cell index never decreases with x.
    std::vector<std::array<std::int64_t, 3>> low(boxes.size());
    const std::size_t limit = 64 * n;
    for (std::uint32_t f : faces) {
        const Box& b = boxes[f];
        const std::int64_t i0 = index(0, b[0]), i1 = index(0, b[3]), j0 = index(1, b[1]), j1 = index(1, b[4]),
                           k0 = index(2, b[2]), k1 = index(2, b[5]);
        low[f] = {i0, j0, k0};
        if (static_cast<std::size_t>((i1 - i0 + 1) * (j1 - j0 + 1) * (k1 - k0 + 1)) + entries.size() > limit)
            return false;
        for (std::int64_t k = k0; k <= k1; ++k)
            for (std::int64_t j = j0; j <= j1; ++j)
                for (std::int64_t i = i0; i <= i1; ++i)
                    entries.emplace_back(static_cast<std::uint64_t>(i + dims[0] * (j + dims[1] * k)), f);
    }
    tbb::parallel_sort(entries.begin(), entries.end());
    std::vector<std::size_t> starts;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (e == 0 || entries[e].first != entries[e - 1].first) starts.push_back(e);
    starts.push_back(entries.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, starts.size() - 1, 64), [&](const auto& range) {
        auto& local = out.local();
        for (std::size_t g = range.begin(); g != range.end(); ++g) {
            const std::uint64_t cell_id = entries[starts[g]].first;
            for (std::size_t x = starts[g]; x < starts[g + 1]; ++x)
                for (std::size_t y = x + 1; y < starts[g + 1]; ++y) {
                    const std::uint32_t a = entries[x].second, b = entries[y].second;
                    const Box& ba = boxes[a];
                    const Box& bb = boxes[b];
                    if (!overlap(ba, bb)) continue;
                    const std::int64_t ci = std::max(low[a][0], low[b][0]), cj = std::max(low[a][1], low[b][1]),
                                       ck = std::max(low[a][2], low[b][2]);
                    if (static_cast<std::uint64_t>(ci + dims[0] * (cj + dims[1] * ck)) != cell_id) continue;
                    test(a, b, local);
                }
        }
    });
    return true;
}

// The corners around v in the winding of its faces (each listed once, none degenerate) when they make
// one fan, a single cycle through every face: face i is (v, ring[i], ring[i + 1]).
std::optional<std::vector<std::uint32_t>> fan_ring(const std::vector<Triangle>& triangles, std::uint32_t v,
                                                   std::span<const std::uint32_t> faces) {
    const std::size_t k = faces.size();
    if (k < 3) return std::nullopt;
    // Each face as the edge opposite v, in its winding: one cycle through every face.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
    next.reserve(k);
    for (std::uint32_t f : faces) {
        const Triangle& t = triangles[f];
        const int i = t[0] == v ? 0 : t[1] == v ? 1 : 2;
        next.emplace_back(t[(i + 1) % 3], t[(i + 2) % 3]);
    }
    std::sort(next.begin(), next.end());
    for (std::size_t i = 1; i < k; ++i)
        if (next[i].first == next[i - 1].first) return std::nullopt;
    const auto after = [&](std::uint32_t a) -> std::optional<std::uint32_t> {
        const auto it = std::lower_bound(next.begin(), next.end(), std::pair<std::uint32_t, std::uint32_t>{a, 0});
        if (it == next.end() || it->first != a) return std::nullopt;
        return it->second;
    };
    std::vector<std::uint32_t> ring{next[0].first};
    while (ring.size() <= k) {
        const auto b = after(ring.back());
        if (!b) return std::nullopt;
        if (*b == ring[0]) break;
        ring.push_back(*b);
    }
    if (ring.size() != k) return std::nullopt;
    return ring;
}

Vec3 vsub(const Vec3& x, const Vec3& y) noexcept { return {x[0] - y[0], x[1] - y[1], x[2] - y[2]}; }
double vlength(const Vec3& x) noexcept { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); }
double vdot(const Vec3& x, const Vec3& y) noexcept { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }
Vec3 vcross(const Vec3& x, const Vec3& y) noexcept {
    return {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
}

// The sum of the unit normals of the faces (v, ring[i], ring[i + 1]), scaled to unit length: an axis
// about which a fan that is not too twisted turns. Zero when some face has no normal or they cancel.
Vec3 fan_axis(const std::vector<Vec3>& vertices, std::uint32_t v, const std::vector<std::uint32_t>& ring) {
    const std::size_t k = ring.size();
    const Vec3& pv = vertices[v];
    Vec3 u{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < k; ++i) {
        const Vec3 n = vcross(vsub(vertices[ring[i]], pv), vsub(vertices[ring[(i + 1) % k]], pv));
        const double l = vlength(n);
        if (!(l > 0.0) || !std::isfinite(l)) return {0.0, 0.0, 0.0};
        for (int a = 0; a < 3; ++a) u[a] += n[a] / l;
    }
    const double lu = vlength(u);
    if (!(lu > 0.0) || !std::isfinite(lu)) return {0.0, 0.0, 0.0};
    for (double& c : u) c /= lu;
    return u;
}

// The pairs (x, y), x from xs and y from ys, whose boxes overlap, each once: a sweep along x over both
// lists sorted by their boxes' low x, each pair found from the box that starts first (from xs on a
// tie). No pair within one list is looked at.
template <class Test, class Out>
void crossing_pairs_between(const std::vector<Box>& boxes, std::vector<std::uint32_t> xs,
                            std::vector<std::uint32_t> ys, Test&& test, Out& out) {
    if (xs.empty() || ys.empty()) return;
    const auto by_low = [&](std::uint32_t a, std::uint32_t b) {
        return boxes[a][0] < boxes[b][0] || (boxes[a][0] == boxes[b][0] && a < b);
    };
    std::sort(xs.begin(), xs.end(), by_low);
    std::sort(ys.begin(), ys.end(), by_low);
    using List = std::vector<std::uint32_t>;
    const auto scan = [&](const List& from, const List& to, bool ties) {
        std::vector<Box> to_boxes(to.size());
        std::vector<double> to_low(to.size());
        for (std::size_t j = 0; j < to.size(); ++j) {
            to_boxes[j] = boxes[to[j]];
            to_low[j] = to_boxes[j][0];
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from.size(), 64), [&](const auto& range) {
            auto& local = out.local();
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Box& ba = boxes[from[i]];
                const auto first = ties ? std::lower_bound(to_low.begin(), to_low.end(), ba[0])
                                        : std::upper_bound(to_low.begin(), to_low.end(), ba[0]);
                auto j = static_cast<std::size_t>(first - to_low.begin());
                for (; j < to.size() && !(to_low[j] > ba[3]); ++j) {
                    const Box& bb = to_boxes[j];
                    if (bb[1] > ba[4] || ba[1] > bb[4] || bb[2] > ba[5] || ba[2] > bb[5]) continue;
                    test(from[i], to[j], local);
                }
            }
        });
    };
    scan(xs, ys, true);
    scan(ys, xs, false);
}

// Two unit vectors that make a right-handed frame with the unit vector u.
std::pair<Vec3, Vec3> frame_about(const Vec3& u) {
    const int m = std::abs(u[0]) <= std::abs(u[1]) && std::abs(u[0]) <= std::abs(u[2]) ? 0
                  : std::abs(u[1]) <= std::abs(u[2])                                   ? 1
                                                                                      : 2;
    Vec3 axis{0.0, 0.0, 0.0};
    axis[m] = 1.0;
    Vec3 e1 = vcross(u, axis);
    const double l1 = vlength(e1);
    for (double& c : e1) c /= l1;
    return {e1, vcross(u, e1)};
}

// Whether the fan around v (its ring, as `fan_ring` gives it) bounds a convex cone: 0 when not, else
// +1 when the cone lies behind the faces as wound, -1 in front. Then every corner of the fan lies on
// one side of each of its faces' planes (or on it), so two of its faces that share only v cannot
// cross: the check skips such pairs, which a long fan around a sharp apex would otherwise give in
// numbers that grow with the square of its faces. The turns of the fan are signed exactly; only its
// total turn, which must be one round, is measured.
int convex_fan(const std::vector<Vec3>& vertices, std::uint32_t v, const std::vector<std::uint32_t>& ring) {
    const std::size_t k = ring.size();
    const Vec3& pv = vertices[v];
    const auto dir = [&](std::uint32_t a) {
        const Vec3& p = vertices[a];
        return Vec3{p[0] - pv[0], p[1] - pv[1], p[2] - pv[2]};
    };
    // An axis inside the cone: the sum of the faces' unit normals, turned so that every edge leaves v
    // clearly on its positive side. Seen on the plane one unit along it, the fan is a closed polygon.
    const Vec3 u = fan_axis(vertices, v, ring);
    if (!(u[0] != 0.0 || u[1] != 0.0 || u[2] != 0.0)) return 0;
    std::vector<std::array<double, 2>> seen(k);
    const auto [e1, e2] = frame_about(u);
    double side = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const Vec3 d = dir(ring[i]);
        const double h = vdot(u, d);
        if (!(std::abs(h) > 1e-12 * vlength(d))) return 0;
        if (side == 0.0) side = h > 0.0 ? 1.0 : -1.0;
        if ((h > 0.0) != (side > 0.0)) return 0;
        seen[i] = {vdot(e1, d) / h, vdot(e2, d) / h};
    }
    double turn = 0.0;
    int way = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t a = ring[i], b = ring[(i + 1) % k], c = ring[(i + 2) % k];
        const int exact = orient3d_sign(vertices[a].data(), vertices[b].data(), vertices[c].data(), pv.data()) *
                          (side > 0.0 ? 1 : -1);
        const auto& p = seen[i];
        const auto& q = seen[(i + 1) % k];
        const auto& r = seen[(i + 2) % k];
        const double ex = q[0] - p[0], ey = q[1] - p[1], fx = r[0] - q[0], fy = r[1] - q[1];
        const double along = ex * fx + ey * fy;
        if (exact == 0) {
            if (!(along > 0.0)) return 0;  // folds back on itself
            continue;
        }
        const int w = exact > 0 ? 1 : -1;
        if (way != 0 && w != way) return 0;
        way = w;
        turn += std::abs(std::atan2(ex * fy - ey * fx, along));
    }
    if (way == 0 || !(std::abs(turn - 6.283185307179586) < 1.0)) return 0;
    // The side the cone bulges to: +1 when it lies behind its faces as they are wound.
    return way * side > 0.0 ? -1 : 1;
}

// A fan around v that is star-shaped about the line L through v and w: face i is (v, ring[i],
// ring[i + 1]), and orient3d(v, w, ring[i], ring[i + 1]) has the sign `way` for every i.
struct StarFan {
    std::vector<std::uint32_t> ring;
    Vec3 w;
    int way;
};

// Whether the fan around v (its ring) turns strictly one way about a line through v, once round. Then
// no face holds a point of L but v (its plane would hold L and orient3d would vanish), the rays of face i
// fill the interval of angles about L from ring[i] to ring[i + 1], and these intervals follow one
// another once round: two faces that share only v meet only at v. The turn of each face is signed
// exactly; the total is a whole number of rounds, so floats measure it safely wherever every corner
// stands clearly off L (a corner near L would make its angles unreliable: then no answer).
std::optional<StarFan> star_fan(const std::vector<Vec3>& vertices, std::uint32_t v, std::vector<std::uint32_t> ring) {
    const std::size_t k = ring.size();
    Vec3 u = fan_axis(vertices, v, ring);
    const Vec3& pv = vertices[v];
    // L does not depend on the way u points; w is put on the side of the ring, inside a cone.
    double toward = 0.0;
    for (std::uint32_t r : ring) {
        const Vec3 x = vsub(vertices[r], pv);
        toward += vdot(u, x) / vlength(x);
    }
    if (toward < 0.0)
        for (double& c : u) c = -c;
    const Vec3 w{pv[0] + u[0], pv[1] + u[1], pv[2] + u[2]};
    // w - v is within a few units of the last place of a unit vector, whatever v's offset.
    Vec3 d = vsub(w, pv);
    const double ld = vlength(d);
    if (!(ld > 0.5) || !std::isfinite(ld)) return std::nullopt;
    for (double& c : d) c /= ld;
    int way = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const int s =
            orient3d_sign(pv.data(), w.data(), vertices[ring[i]].data(), vertices[ring[(i + 1) % k]].data());
        if (s == 0 || (way != 0 && s != way)) return std::nullopt;
        way = s;
    }
    const auto [e1, e2] = frame_about(d);
    std::vector<std::array<double, 2>> seen(k);
    for (std::size_t i = 0; i < k; ++i) {
        const Vec3 r = vsub(vertices[ring[i]], pv);
        seen[i] = {vdot(e1, r), vdot(e2, r)};
        if (!(std::hypot(seen[i][0], seen[i][1]) > 1e-6 * vlength(r))) return std::nullopt;
    }
    // Each face's angle lies in (0, pi): its sine's sign is known, so only its size is measured.
    double turn = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const auto& p = seen[i];
        const auto& q = seen[(i + 1) % k];
        turn += std::atan2(std::abs(p[0] * q[1] - p[1] * q[0]), p[0] * q[0] + p[1] * q[1]);
    }
    if (!(std::abs(turn - 6.283185307179586) < 1.0)) return std::nullopt;
    return StarFan{std::move(ring), w, way};
}

// The cone spanned from a busy star corner A by its ring, when the ring lies strictly on one side of a
// plane through A: then, seen on a plane across the cone, the ring is a simple polygon star-shaped
// about where L meets it, and orient3d(A, a, b, c) signs the turn of a, b, c as seen there. The
// cone's facets are spanned by the edges of the convex hull of that polygon; a fan face on a hull
// edge lies on a facet, in the cone's boundary ("supporting").
class FanCone {
public:
    static std::optional<FanCone> make(const std::vector<Vec3>& vertices, const std::vector<Triangle>& triangles,
                                       std::uint32_t apex, std::span<const std::uint32_t> faces) {
        auto ring = fan_ring(triangles, apex, faces);
        if (!ring) return std::nullopt;
        auto star = star_fan(vertices, apex, std::move(*ring));
        if (!star) return std::nullopt;
        FanCone c(vertices, apex, std::move(*star));
        if (!c.build()) return std::nullopt;
        return c;
    }

    const std::vector<std::uint32_t>& ring() const noexcept { return star_.ring; }
    // Whether the fan face (A, ring[p], ring[p + 1]) lies on a facet.
    bool supports(std::size_t p) const noexcept { return supports_[p] != 0; }

    // Whether p lies strictly inside the cone, decided exactly; false when not proven (p on L). In the
    // wedge about L between consecutive hull rays h, h' that holds p, the facet's half-space is the
    // cone spanned by w - A, h - A and h' - A (w lies strictly inside every facet), so p strictly on
    // its inner side is a positive combination with a positive share of the inner ray w - A.
    bool strictly_inside(const Vec3& p) const noexcept {
        const int half = half_of(p);
        if (half < 0) return false;
        const std::size_t m = wedge_of(p, half);
        return facet_side(m, p) > 0;
    }

private:
    FanCone(const std::vector<Vec3>& vertices, std::uint32_t apex, StarFan star)
        : vertices_(vertices), apex_(vertices[apex]), star_(std::move(star)) {}

    const double* at(std::uint32_t v) const noexcept { return vertices_[v].data(); }
    // +1 when b lies ahead of a about L by an angle in (0, pi), the way the ring runs; -1 behind, 0 in
    // one plane with L.
    int ahead(const double* a, const double* b) const noexcept {
        return star_.way * orient3d_sign(apex_.data(), star_.w.data(), a, b);
    }
    // +1 when a, b, c turn the way the ring runs, seen across the cone.
    int turn(std::uint32_t a, std::uint32_t b, std::uint32_t c) const noexcept {
        return star_.way * orient3d_sign(apex_.data(), at(a), at(b), at(c));
    }
    // +1 strictly on the inner side of facet m (the side of w), 0 on its plane.
    int facet_side(std::size_t m, const Vec3& p) const noexcept {
        return star_.way * orient3d_sign(apex_.data(), at(hull_[m]), at(hull_[(m + 1) % hull_.size()]), p.data());
    }
    // Whether p's angle about L from hull[0] lies in [0, pi) (0) or [pi, 2 pi) (1); -1 on L. On the
    // plane of L and hull[0], hull[1] (ahead by less than pi) tells the two half-planes apart.
    int half_of(const Vec3& p) const noexcept {
        const int s0 = ahead(at(hull_[0]), p.data());
        if (s0 != 0) return s0 > 0 ? 0 : 1;
        const int s1 = ahead(at(hull_[1]), p.data());
        return s1 > 0 ? 1 : s1 < 0 ? 0 : -1;
    }
    // The last hull ray whose angle is at most p's: within one half the angles differ by less than pi,
    // so the sign of `ahead` orders them.
    std::size_t wedge_of(const Vec3& p, int half) const noexcept {
        std::size_t lo = 0, hi = hull_.size();
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            const bool before = half_[mid] != half ? half_[mid] < half : ahead(at(hull_[mid]), p.data()) >= 0;
            (before ? lo : hi) = mid;
        }
        return lo;
    }

    bool build() {
        const auto& ring = star_.ring;
        const std::size_t k = ring.size();
        // The ring strictly on one side of a plane through A, and w with it.
        Vec3 d = vsub(star_.w, apex_);
        const double ld = vlength(d);
        for (double& x : d) x /= ld;
        const auto [e1, e2] = frame_about(d);
        const Vec3 p1{apex_[0] + e1[0], apex_[1] + e1[1], apex_[2] + e1[2]};
        const Vec3 p2{apex_[0] + e2[0], apex_[1] + e2[1], apex_[2] + e2[2]};
        const int side = orient3d_sign(apex_.data(), p1.data(), p2.data(), star_.w.data());
        if (side == 0) return false;
        for (std::uint32_t r : ring)
            if (orient3d_sign(apex_.data(), p1.data(), p2.data(), at(r)) != side) return false;
        // Melkman's hull of the simple polygon, from a corner where it turns.
        std::size_t s = 0;
        while (s < k && turn(ring[s], ring[(s + 1) % k], ring[(s + 2) % k]) == 0) ++s;
        if (s == k) return false;
        std::deque<std::size_t> dq;  // ring positions, the hull the way the ring runs, first == last
        const auto pos = [&](std::size_t t) { return (s + t) % k; };
        if (turn(ring[pos(0)], ring[pos(1)], ring[pos(2)]) > 0)
            dq = {pos(2), pos(0), pos(1), pos(2)};
        else
            dq = {pos(2), pos(1), pos(0), pos(2)};
        const auto left = [&](std::size_t a, std::size_t b, std::size_t c) {
            return turn(ring[a], ring[b], ring[c]) > 0;
        };
        for (std::size_t t = 3; t < k; ++t) {
            const std::size_t q = pos(t);
            if (left(dq[dq.size() - 2], dq.back(), q) && left(dq[0], dq[1], q)) continue;
            while (dq.size() > 2 && !left(dq[dq.size() - 2], dq.back(), q)) dq.pop_back();
            dq.push_back(q);
            while (dq.size() > 2 && !left(q, dq[0], dq[1])) dq.pop_front();
            dq.push_front(q);
        }
        std::vector<std::size_t> hull(dq.begin(), dq.end() - 1);
        // What follows relies on checks, not on the hull's construction: the hull's corners follow
        // the ring's order, each ahead of the last by less than pi (so they wind once round L, w
        // inside every facet), turn the ring's way at every corner (a convex polygon), and hold
        // every ring corner: then the cone over the hull is the cone spanned by the ring.
        if (hull.size() < 3) return false;
        std::rotate(hull.begin(), std::min_element(hull.begin(), hull.end()), hull.end());
        for (std::size_t m = 1; m < hull.size(); ++m)
            if (!(hull[m] > hull[m - 1])) return false;
        const std::size_t h = hull.size();
        for (std::size_t m = 0; m < h; ++m) {
            if (ahead(at(ring[hull[m]]), at(ring[hull[(m + 1) % h]])) <= 0) return false;
            if (turn(ring[hull[(m + h - 1) % h]], ring[hull[m]], ring[hull[(m + 1) % h]]) <= 0) return false;
        }
        for (std::size_t m = 0; m < h; ++m) hull_.push_back(ring[hull[m]]);
        half_.assign(h, 0);
        for (std::size_t m = 1; m < h; ++m) {
            const int half = half_of(vertices_[hull_[m]]);
            if (half < 0 || half < half_[m - 1]) return false;
            half_[m] = static_cast<std::int8_t>(half);
        }
        std::atomic<bool> all_in{true};
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, k, 1024), [&](const auto& r) {
            for (std::size_t j = r.begin(); j != r.end() && all_in.load(std::memory_order_relaxed); ++j) {
                const Vec3& p = vertices_[ring[j]];
                const int half = half_of(p);
                if (half < 0 || facet_side(wedge_of(p, half), p) < 0)
                    all_in.store(false, std::memory_order_relaxed);
            }
        });
        if (!all_in.load()) return false;
        supports_.assign(k, 0);
        for (std::size_t m = 0; m < h; ++m)
            if (hull[(m + 1) % h] == (hull[m] + 1) % k) supports_[hull[m]] = 1;
        return true;
    }

    const std::vector<Vec3>& vertices_;
    Vec3 apex_;
    StarFan star_;
    std::vector<std::uint32_t> hull_;
    std::vector<std::int8_t> half_;
    std::vector<std::uint8_t> supports_;
};

// Angles about a line L through two distinct points a and b. A face (a, p, q) with orient3d(a, b, p, q)
// != 0 holds no point of L but a (its plane would hold L), and with M the linear map taking a vector
// to its part across L (in a fixed frame), its points x have M(x - a) = s M(p - a) + t M(q - a), s, t
// >= 0: their angles fill the closed arc, shorter than pi, from p's angle to q's. Likewise for a face
// (b, p, q) with orient3d(b, a, p, q) != 0, and M(x - a) = M(x - b) on all of space. A face (p, q, r)
// whose orient3d(a, b, .) over its three edges take both strict signs does not meet L (seen along L,
// a point of the triangle would be a convex mix of p, q, r that the signs forbid), so its points'
// angles fill the arc, shorter than pi, spanned by its corners'. Two faces can meet only where their
// arcs meet. The arcs are measured in floats only where every corner stands clearly off L and the
// arc is clearly short of pi, and padded far past the rounding of the measure; other faces have none.
class ArcsAboutLine {
public:
    static constexpr double kTau = 6.283185307179586;
    // Far above the error of a measured angle (some 1e-8 where a corner stands 1e-6 of its distance
    // from the apex off L) and far below the arcs of faces worth sparing.
    static constexpr double kPad = 1e-7;
    using Span = std::optional<std::array<double, 2>>;

    ArcsAboutLine(const std::vector<Vec3>& vertices, const Vec3& a, const Vec3& b) : vertices_(vertices), a_(a), b_(b) {
        Vec3 d = vsub(b, a);
        const double l = vlength(d);
        ok_ = l > 0.0 && std::isfinite(l);
        if (!ok_) return;
        length_ = l;
        for (double& c : d) c /= l;
        std::tie(e1_, e2_) = frame_about(d);
    }

    // The padded arc [start, end] of a face around corner `apex` at a (or at b), start in [0, 2 pi),
    // end - start under 4.
    Span fan_arc(const Triangle& t, std::uint32_t apex, bool at_b) const {
        if (!ok_) return std::nullopt;
        const Vec3& o = at_b ? b_ : a_;
        const int i = t[0] == apex ? 0 : t[1] == apex ? 1 : 2;
        const std::uint32_t p = t[(i + 1) % 3], q = t[(i + 2) % 3];
        if (orient3d_sign(o.data(), (at_b ? a_ : b_).data(), at(p), at(q)) == 0) return std::nullopt;
        const auto tp = angle(p, o), tq = angle(q, o);
        if (!tp || !tq) return std::nullopt;
        // The frame is square to L only to a few units of the last place, so b, seen from a, stands
        // some 4 units of |b - a| off L: angles about b are true to that over a corner's part across L.
        if (at_b && !(0x1p-50 * length_ < 1e-9 * std::min(across(p, o), across(q, o)))) return std::nullopt;
        double lo = *tp, span = *tq - *tp;
        if (span > kTau / 2) span -= kTau;
        if (span < -kTau / 2) span += kTau;
        if (span < 0.0) {
            lo = *tq;
            span = -span;
        }
        if (!(span < kTau / 2 - 1e-6)) return std::nullopt;
        return padded(lo, span);
    }

    // The padded arc of a face that does not meet L.
    Span missing_arc(const Triangle& t) const {
        if (!ok_) return std::nullopt;
        int plus = 0, minus = 0;
        for (int k = 0; k < 3; ++k) {
            const int s = orient3d_sign(a_.data(), b_.data(), at(t[k]), at(t[(k + 1) % 3]));
            plus += s > 0;
            minus += s < 0;
        }
        if (plus == 0 || minus == 0) return std::nullopt;
        std::array<double, 3> angles;
        for (int k = 0; k < 3; ++k) {
            const auto x = angle(t[k], a_);
            if (!x) return std::nullopt;
            angles[k] = *x;
        }
        std::sort(angles.begin(), angles.end());
        // The arc is what the widest gap between the corners' angles leaves, round the circle.
        const double gaps[3] = {angles[1] - angles[0], angles[2] - angles[1], angles[0] + kTau - angles[2]};
        const int wide = static_cast<int>(std::max_element(gaps, gaps + 3) - gaps);
        if (!(gaps[wide] > kTau / 2 + 1e-6)) return std::nullopt;
        return padded(angles[(wide + 1) % 3], kTau - gaps[wide]);
    }

private:
    const double* at(std::uint32_t v) const noexcept { return vertices_[v].data(); }
    double across(std::uint32_t c, const Vec3& o) const {
        const Vec3 r = vsub(vertices_[c], o);
        return std::hypot(vdot(e1_, r), vdot(e2_, r));
    }
    std::optional<double> angle(std::uint32_t c, const Vec3& o) const {
        const Vec3 r = vsub(vertices_[c], o);
        const double x = vdot(e1_, r), y = vdot(e2_, r);
        if (!(std::hypot(x, y) > 1e-6 * vlength(r))) return std::nullopt;
        return std::atan2(y, x);
    }
    static std::array<double, 2> padded(double lo, double span) {
        lo -= kPad;
        if (lo < 0.0) lo += kTau;
        if (lo >= kTau) lo -= kTau;
        return {lo, lo + span + 2 * kPad};
    }

    const std::vector<Vec3>& vertices_;
    Vec3 a_, b_;
    Vec3 e1_{}, e2_{};
    double length_ = 0.0;
    bool ok_ = false;
};

// Whether angle t lies on the arc [s, e] (s in [0, 2 pi), e - s < 2 pi), going round the circle.
bool on_arc(double t, double s, double e) noexcept {
    double d = t - s;
    if (d < 0.0) d += ArcsAboutLine::kTau;
    return d <= e - s;
}

using Arc = std::pair<std::uint32_t, std::array<double, 2>>;  // a face and its arc

// For each arc of `from`, the arcs of `to` (sorted by start) whose start may lie on it: a range of
// `to`, and a second one from the start of the circle where the arc runs past 2 pi. A little wider
// than on_arc, whatever its rounding.
template <class Each>
void arcs_starting_on(const std::vector<Arc>& to, const std::vector<double>& starts, const std::array<double, 2>& arc,
                      Each&& each) {
    constexpr double kSlack = 1e-9;
    const auto first = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), arc[0]) - starts.begin());
    const auto last = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), arc[1] + kSlack) - starts.begin());
    each(first, last);
    if (arc[1] + kSlack >= ArcsAboutLine::kTau) {
        const auto wrap = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), arc[1] - ArcsAboutLine::kTau + kSlack) - starts.begin());
        each(std::size_t{0}, std::min(wrap, first));
    }
}

// Arcs in order of their start (then of their face).
void sort_arcs(std::vector<Arc>& arcs) {
    std::sort(arcs.begin(), arcs.end(), [](const Arc& p, const Arc& q) {
        return p.second[0] < q.second[0] || (p.second[0] == q.second[0] && p.first < q.first);
    });
}

// The pairs (x, y), x from xs and y from ys (each sorted by `sort_arcs`), whose arcs meet, each once:
// found from x when y's arc starts on x's, else from y (x's arc then starts on y's).
template <class Test, class Out>
void crossing_pairs_by_arcs(const std::vector<Box>& boxes, const std::vector<Arc>& xs, const std::vector<Arc>& ys,
                            Test&& test, Out& out) {
    const auto scan = [&](const std::vector<Arc>& from, const std::vector<Arc>& to, bool second) {
        std::vector<double> starts(to.size());
        for (std::size_t j = 0; j < to.size(); ++j) starts[j] = to[j].second[0];
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from.size(), 64), [&](const auto& range) {
            auto& local = out.local();
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                // Named, not bound: clang 14 does not let a lambda capture a structured binding.
                const std::uint32_t f = from[i].first;
                const std::array<double, 2>& arc = from[i].second;
                const Box& bf = boxes[f];
                arcs_starting_on(to, starts, arc, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t j = lo; j < hi; ++j) {
                        const auto& [g, other] = to[j];
                        if (!on_arc(other[0], arc[0], arc[1])) continue;
                        if (second && on_arc(arc[0], other[0], other[1])) continue;
                        if (!boxes_meet(bf, boxes[g])) continue;
                        test(f, g, local);
                    }
                });
            }
        });
    };
    scan(xs, ys, false);
    scan(ys, xs, true);
}

// About how many pairs each search would look at: the pairs of a box sweep that overlap along x (from
// the low and high x of one list's boxes, each sorted), and the pairs whose arcs may meet.
struct XSpans {
    std::vector<double> lows, highs;
    XSpans(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& faces) {
        for (std::uint32_t g : faces) {
            lows.push_back(boxes[g][0]);
            highs.push_back(boxes[g][3]);
        }
        std::sort(lows.begin(), lows.end());
        std::sort(highs.begin(), highs.end());
    }
    std::size_t overlaps(const std::vector<Box>& boxes, const std::vector<std::uint32_t>& xs) const {
        std::size_t n = 0;
        for (std::uint32_t f : xs) {
            const auto up = std::upper_bound(lows.begin(), lows.end(), boxes[f][3]) - lows.begin();
            const auto below = std::lower_bound(highs.begin(), highs.end(), boxes[f][0]) - highs.begin();
            n += static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, up - below));
        }
        return n;
    }
};

std::size_t arc_meetings(const std::vector<Arc>& xs, const std::vector<Arc>& ys) {
    std::size_t n = 0;
    const auto count = [&](const std::vector<Arc>& from, const std::vector<Arc>& to) {
        std::vector<double> starts(to.size());
        for (std::size_t j = 0; j < to.size(); ++j) starts[j] = to[j].second[0];
        for (const auto& [f, arc] : from) arcs_starting_on(to, starts, arc, [&](std::size_t lo, std::size_t hi) { n += hi - lo; });
    };
    count(xs, ys);
    count(ys, xs);
    return n;
}

}  // namespace

MeshReport Mesh::validate(double tolerance) const {
    check_tolerance(tolerance);
    MeshReport report;
    auto& rows = report.problems;
    const std::size_t nf = triangles_.size();
    std::vector<bool> degenerate(nf);
    for (std::size_t f = 0; f < nf; ++f) {
        degenerate[f] = triangle_is_degenerate(vertices_, triangles_[f]);
        if (degenerate[f])
            rows.push_back({MeshProblemKind::DegenerateFace, static_cast<std::uint32_t>(f), {}, {}, {}});
    }
    // Faces with the same vertex set: sorted by (vertex set, face), each face after the first of its
    // set is a duplicate of that first face.
    std::vector<std::pair<Triangle, std::uint32_t>> by_vertices;
    by_vertices.reserve(nf);
    for (std::size_t f = 0; f < nf; ++f)
        if (!degenerate[f]) by_vertices.emplace_back(sorted(triangles_[f]), static_cast<std::uint32_t>(f));
    tbb::parallel_sort(by_vertices.begin(), by_vertices.end());
    for (std::size_t i = 1, first = 0; i < by_vertices.size(); ++i) {
        if (by_vertices[i].first != by_vertices[i - 1].first) {
            first = i;
            continue;
        }
        rows.push_back({MeshProblemKind::DuplicateFace, by_vertices[i].second, {}, {}, by_vertices[first].second});
    }
    const auto weld = weld_vertices(vertices_, tolerance);
    for (std::size_t j = 0; j < weld.size(); ++j)
        if (weld[j] != j) rows.push_back({MeshProblemKind::DuplicateVertex, {}, static_cast<std::uint32_t>(j), {}, weld[j]});

    const EdgeTable edges(triangles_, degenerate);
    UnionFind shells_uf(nf);
    std::vector<bool> inconsistent(nf);
    // Faces with an edge not held by exactly two faces: their shell is not closed.
    std::vector<bool> unpaired_edge(nf);
    for (std::size_t g = 0; g + 1 < edges.group_start.size(); ++g) {
        const auto list = edges.group(g);
        if (list.size() != 2)
            for (const auto& [face, k] : list) unpaired_edge[face] = true;
        const auto [f0, e0] = list[0];
        for (std::size_t i = 1; i < list.size(); ++i) shells_uf.join(f0, list[i].first);
        const std::uint32_t s = triangles_[f0][e0];
        if (list.size() == 2) {
            const auto [f1, e1] = list[1];
            if (triangles_[f1][e1] == s) {
                inconsistent[f0] = inconsistent[f1] = true;
                rows.push_back({MeshProblemKind::InconsistentWinding, f1, s, e1, f0});
            }
        } else if (list.size() == 1) {
            rows.push_back({MeshProblemKind::BoundaryEdge, f0, s, e0, {}});
        } else {
            rows.push_back({MeshProblemKind::NonManifoldEdge, f0, s, e0, {}});
        }
    }

    std::vector<std::vector<std::uint32_t>> incident(vertices_.size());
    for (std::size_t f = 0; f < nf; ++f)
        if (!degenerate[f])
            for (std::uint32_t v : triangles_[f]) incident[v].push_back(static_cast<std::uint32_t>(f));
    // Whether each corner's fan is convex (with its side) and whether it is star-shaped about a line:
    // two faces that share only a star corner meet only there.
    std::vector<std::int8_t> bulge(vertices_.size(), 0);
    std::vector<std::uint8_t> star(vertices_.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertices_.size(), 1024), [&](const auto& r) {
        for (std::size_t v = r.begin(); v != r.end(); ++v) {
            const auto c = static_cast<std::uint32_t>(v);
            auto ring = fan_ring(triangles_, c, incident[v]);
            if (!ring) continue;
            bulge[v] = static_cast<std::int8_t>(convex_fan(vertices_, c, *ring));
            star[v] = bulge[v] != 0 || star_fan(vertices_, c, std::move(*ring)).has_value();
        }
    });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> corner_of;
    for (std::size_t v = 0; v < incident.size(); ++v) {
        const auto& list = incident[v];
        if (list.empty()) continue;
        UnionFind fans(list.size());
        // The faces on edge (v, p) are the faces around v that also use p: join them through p.
        corner_of.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::uint32_t p : triangles_[list[i]])
                if (p != v) corner_of.emplace_back(p, static_cast<std::uint32_t>(i));
        std::sort(corner_of.begin(), corner_of.end());
        for (std::size_t i = 1; i < corner_of.size(); ++i)
            if (corner_of[i].first == corner_of[i - 1].first) fans.join(corner_of[i - 1].second, corner_of[i].second);
        std::size_t sets = 0;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (fans.find(static_cast<std::uint32_t>(i)) == i) ++sets;
        if (sets > 1) rows.push_back({MeshProblemKind::NonManifoldVertex, {}, static_cast<std::uint32_t>(v), {}, {}});
    }

    std::map<std::uint32_t, std::vector<std::uint32_t>> shells;
    for (std::size_t f = 0; f < nf; ++f)
        if (!degenerate[f]) shells[shells_uf.find(static_cast<std::uint32_t>(f))].push_back(static_cast<std::uint32_t>(f));
    report.shells = shells.size();
    std::vector<std::uint32_t> convex_shell(nf, 0);
    std::size_t convex_shells = 0;
    std::vector<std::vector<Triangle>> closed_shells;
    std::vector<std::uint32_t> closed_first;
    for (const auto& [root, faces] : shells) {
        bool closed = true;
        for (std::uint32_t f : faces)
            if (inconsistent[f] || unpaired_edge[f]) {
                closed = false;
                break;
            }
        if (!closed) continue;
        // A closed shell convex at every corner to one side is locally convex, hence the boundary of a
        // convex body: each corner lies on one side of every face's plane, and none of its pairs cross.
        const std::int8_t way = bulge[triangles_[faces.front()][0]];
        bool convex = way != 0;
        for (std::size_t i = 0; i < faces.size() && convex; ++i)
            for (std::uint32_t c : triangles_[faces[i]]) convex &= bulge[c] == way;
        if (convex) {
            ++convex_shells;
            for (std::uint32_t f : faces) convex_shell[f] = root + 1;
        }
        auto& tris = closed_shells.emplace_back();
        for (std::uint32_t f : faces) tris.push_back(triangles_[f]);
        closed_first.push_back(faces.front());
    }
    const auto flips = shells_needing_flip(vertices_, closed_shells);
    for (std::size_t i = 0; i < flips.size(); ++i)
        if (flips[i]) rows.push_back({MeshProblemKind::InwardShell, closed_first[i], {}, {}, {}});

    std::vector<Box> boxes(nf);
    std::vector<std::uint32_t> candidates;
    for (std::size_t f = 0; f < nf; ++f) {
        if (degenerate[f]) continue;
        boxes[f] = triangle_box(triangle_corners(f));
        candidates.push_back(static_cast<std::uint32_t>(f));
    }
    // A face of a convex shell can cross only faces of other shells: among a few shells, it is searched
    // only where its box meets another shell's box.
    if (convex_shells > 0 && shells.size() <= kFewShells) {
        std::vector<Box> shell_boxes;
        for (const auto& [root, faces] : shells) {
            Box b{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
            for (std::uint32_t f : faces)
                for (int a = 0; a < 3; ++a) {
                    b[a] = std::min(b[a], boxes[f][a]);
                    b[a + 3] = std::max(b[a + 3], boxes[f][a + 3]);
                }
            shell_boxes.push_back(b);
        }
        std::vector<std::uint8_t> keep(nf, 1);
        std::size_t i = 0;
        for (const auto& [root, faces] : shells) {
            if (convex_shell[faces.front()] != 0)
                for (std::uint32_t f : faces) {
                    bool meets = false;
                    for (std::size_t j = 0; j < shell_boxes.size() && !meets; ++j)
                        meets = j != i && boxes_meet(boxes[f], shell_boxes[j]);
                    keep[f] = meets;
                }
            ++i;
        }
        std::erase_if(candidates, [&](std::uint32_t f) { return !keep[f]; });
    }
    tbb::enumerable_thread_specific<std::vector<MeshProblem>> crossings;
    auto test_pair = [&](std::uint32_t a, std::uint32_t b, std::vector<MeshProblem>& out) {
        if (convex_shell[a] != 0 && convex_shell[a] == convex_shell[b]) return;
        int shared = 0;
        std::uint32_t common = 0;
        for (std::uint32_t va : triangles_[a])
            for (std::uint32_t vb : triangles_[b])
                if (va == vb) {
                    ++shared;
                    common = va;
                }
        if (shared >= 2 || (shared == 1 && star[common])) return;
        const auto ca = triangle_corners(a), cb = triangle_corners(b);
        if (edge_crosses_triangle(ca, cb) || edge_crosses_triangle(cb, ca))
            out.push_back({MeshProblemKind::SelfIntersection, std::max(a, b), {}, {}, std::min(a, b)});
    };
    auto boxes_overlap = [](const Box& p, const Box& q) {
        return !(q[0] > p[3] || p[0] > q[3] || q[1] > p[4] || p[1] > q[4] || q[2] > p[5] || p[2] > q[5]);
    };
    // A mesh that is one convex shell (a hull) has no crossing pair to look for.
    const bool one_convex_shell = shells.size() == 1 && convex_shells == 1;
    // Any two faces around a star corner share it, and no such pair is tested; around a busy corner
    // they are many (the square of its faces), so the faces of the busiest star corners are taken out
    // of the search and joined only against the faces outside their own fan (a face holding two busy
    // corners goes with the lower one), each pair of faces in different sets once.
    std::vector<std::uint32_t> busy;
    for (std::size_t v = 0; v < incident.size(); ++v)
        if (star[v] && incident[v].size() >= kBusyFan) busy.push_back(static_cast<std::uint32_t>(v));
    if (busy.size() > kMostBusyFans) {
        const auto busier = [&](std::uint32_t a, std::uint32_t b) {
            return incident[a].size() != incident[b].size() ? incident[a].size() > incident[b].size() : a < b;
        };
        std::nth_element(busy.begin(), busy.begin() + kMostBusyFans, busy.end(), busier);
        busy.resize(kMostBusyFans);
        std::sort(busy.begin(), busy.end());
    }
    std::vector<std::uint32_t> rest = std::move(candidates);
    std::vector<std::vector<std::uint32_t>> fans(busy.size());
    if (!busy.empty() && !one_convex_shell) {
        constexpr std::uint8_t kNone = 0xFF;
        std::vector<std::uint8_t> fan_of(nf, kNone);
        for (std::uint32_t f : rest) fan_of[f] = kNone - 1;
        for (std::size_t i = busy.size(); i-- > 0;)
            for (std::uint32_t f : incident[busy[i]])
                if (fan_of[f] != kNone) fan_of[f] = static_cast<std::uint8_t>(i);
        for (std::uint32_t f : rest)
            if (fan_of[f] != kNone - 1) fans[fan_of[f]].push_back(f);
        std::erase_if(rest, [&](std::uint32_t f) { return fan_of[f] != kNone - 1; });
    }
    if (!one_convex_shell && !crossing_pairs_by_grid(boxes, rest, boxes_overlap, test_pair, crossings)) {
        std::sort(rest.begin(), rest.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto ka = total_order_key(boxes[a][0]), kb = total_order_key(boxes[b][0]);
            return ka != kb ? ka < kb : a < b;
        });
        // The boxes in sweep order, so that the inner scan reads memory in sequence.
        std::vector<Box> sorted_boxes(rest.size());
        for (std::size_t i = 0; i < rest.size(); ++i) sorted_boxes[i] = boxes[rest[i]];
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rest.size(), 256), [&](const auto& range) {
            auto& local = crossings.local();
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const Box& ba = sorted_boxes[i];
                for (std::size_t j = i + 1; j < rest.size(); ++j) {
                    const Box& bb = sorted_boxes[j];
                    if (bb[0] > ba[3]) break;
                    if (bb[1] > ba[4] || ba[1] > bb[4] || bb[2] > ba[5] || ba[2] > bb[5]) continue;
                    test_pair(rest[i], rest[j], local);
                }
            }
        });
    }
    // Where a busy corner A spans a pointed convex cone, a face g without A whose corners are each a
    // ring corner of A or strictly inside the cone lies in the cone, on the inner side of every facet's
    // plane, so it meets a facet's plane only in the hull of its corners on that plane. The only ring
    // corners there are the two ends of the facet's hull edge (the others lie at other angles about
    // L), so g meets a supporting face of A only at corners they share: such pairs cannot cross and
    // are not looked at.
    //
    // A fan with a cone is joined against the rest, the later fans and the earlier fans without one;
    // a fan without, against the rest and the later fans without one: each pair of fans once, through
    // the cone of one of them where either has one.
    std::vector<std::optional<FanCone>> cones;
    for (std::size_t i = 0; i < fans.size(); ++i)
        cones.push_back(fans[i].empty() ? std::nullopt
                                        : FanCone::make(vertices_, triangles_, busy[i], incident[busy[i]]));
    // Long faces around busy corners overlap in boxes in numbers that grow with the product of the
    // faces. Two busy fans are joined by the arcs their faces fill about the line through their
    // corners, and a busy fan star-shaped about a line is joined to the rest by the arcs about that
    // line, where that is cheaper: faces with arcs by arcs, each pair with a face without
    // one by boxes. A pair of fans, or a fan and the rest, joined so is left out of the joins below.
    const std::size_t m = fans.size();
    std::vector<std::uint8_t> by_arcs(m * m, 0);
    struct ArcJoin {
        std::vector<Arc> xs, ys;
        std::vector<std::uint32_t> x_arcs, x_none, y_none, y_all;
    };
    std::vector<ArcJoin> arc_joins;
    // The faces with an arc (and their arcs) and those without.
    const auto arcs_of = [&](const std::vector<std::uint32_t>& faces, auto&& arc, std::vector<Arc>& with,
                             std::vector<std::uint32_t>* with_faces, std::vector<std::uint32_t>& without) {
        std::vector<ArcsAboutLine::Span> arcs(faces.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), 256), [&](const auto& r) {
            for (std::size_t x = r.begin(); x != r.end(); ++x) arcs[x] = arc(triangles_[faces[x]]);
        });
        for (std::size_t x = 0; x < faces.size(); ++x) {
            if (!arcs[x]) {
                without.push_back(faces[x]);
                continue;
            }
            with.emplace_back(faces[x], *arcs[x]);
            if (with_faces) with_faces->push_back(faces[x]);
        }
    };
    // The join by arcs, where it is cheaper: a pair looked at by a box sweep costs about a unit (the
    // pairs overlapping along x), measuring and sorting a face's arc some kArcFace units and a pair
    // looked at by arcs some kArcPair (measured on long fans).
    constexpr std::size_t kArcFace = 128, kArcPair = 8;
    const auto try_arcs = [&](std::size_t boxed, const std::vector<std::uint32_t>& xs, const XSpans& y_spans,
                              const std::vector<std::uint32_t>& ys, auto&& x_arc, auto&& y_arc) {
        const bool always = testing::validate_by_arcs_always;
        const std::size_t setup = kArcFace * (xs.size() + ys.size());
        if (boxed < setup && !always) return false;
        ArcJoin join;
        arcs_of(xs, x_arc, join.xs, &join.x_arcs, join.x_none);
        arcs_of(ys, y_arc, join.ys, nullptr, join.y_none);
        sort_arcs(join.xs);
        sort_arcs(join.ys);
        const std::size_t cost = setup + kArcPair * arc_meetings(join.xs, join.ys) + y_spans.overlaps(boxes, join.x_none) +
                                 XSpans(boxes, join.y_none).overlaps(boxes, join.x_arcs);
        if (!(cost < boxed) && !always) return false;
        join.y_all = ys;
        arc_joins.push_back(std::move(join));
        return true;
    };
    // Which fans a face is inside (bit i: inside the cone of fan i, in the sense above), found for the
    // faces joined against fan i: those it is joined against and the other faces of earlier fans.
    static_assert(kMostBusyFans <= 32, "a bit per fan");
    std::vector<std::uint32_t> in_cone(nf, 0);
    std::vector<std::vector<std::uint32_t>> supporting(fans.size()), other_faces(fans.size());
    std::vector<std::vector<std::uint32_t>> others(fans.size());
    std::vector<std::int32_t> ring_at(vertices_.size(), -1);
    std::vector<std::int8_t> inside(vertices_.size(), -1);
    for (std::size_t i = 0; i < fans.size(); ++i) {
        if (fans[i].empty()) continue;
        const auto& cone = cones[i];
        others[i] = rest;
        for (std::size_t j = 0; j < fans.size(); ++j)
            if (cone ? j > i || !cones[j] : j > i && !cones[j])
                others[i].insert(others[i].end(), fans[j].begin(), fans[j].end());
        if (!cone) continue;
        const std::uint32_t apex = busy[i];
        const auto& ring = cone->ring();
        for (std::size_t p = 0; p < ring.size(); ++p) ring_at[ring[p]] = static_cast<std::int32_t>(p);
        for (std::uint32_t f : fans[i]) {
            const Triangle& t = triangles_[f];
            const int a = t[0] == apex ? 0 : t[1] == apex ? 1 : 2;
            const bool on_hull = cone->supports(static_cast<std::size_t>(ring_at[t[(a + 1) % 3]]));
            (on_hull ? supporting[i] : other_faces[i]).push_back(f);
        }
        std::vector<std::uint32_t> faces = others[i];
        for (std::size_t j = 0; j < i; ++j)
            faces.insert(faces.end(), other_faces[j].begin(), other_faces[j].end());
        std::vector<std::uint32_t> unknown;
        for (std::uint32_t g : faces)
            for (std::uint32_t c : triangles_[g])
                if (ring_at[c] < 0 && inside[c] < 0) {
                    inside[c] = 0;
                    unknown.push_back(c);
                }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, unknown.size(), 256), [&](const auto& r) {
            for (std::size_t x = r.begin(); x != r.end(); ++x)
                inside[unknown[x]] = cone->strictly_inside(vertices_[unknown[x]]) ? 1 : 0;
        });
        const auto within = [&](std::uint32_t g) {
            for (std::uint32_t c : triangles_[g])
                if (c == apex || (ring_at[c] < 0 && inside[c] != 1)) return false;
            return true;
        };
        for (std::uint32_t g : faces)
            if (within(g)) in_cone[g] |= std::uint32_t{1} << i;
        for (std::uint32_t r : ring) ring_at[r] = -1;
        for (std::uint32_t c : unknown) inside[c] = -1;
    }
    // Two busy fans by arcs where that is cheaper than by boxes (through the cone of the fan joined
    // against the other, as above, where it has one). Then the other fan is left out of that fan's list.
    if (m > 1) {
        std::vector<std::uint8_t> fan_index(nf, 0xFF);
        for (std::size_t i = 0; i < m; ++i)
            for (std::uint32_t f : fans[i]) fan_index[f] = static_cast<std::uint8_t>(i);
        std::vector<XSpans> spans;
        std::vector<Box> fan_boxes(m, Box{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY});
        for (std::size_t i = 0; i < m; ++i) {
            spans.emplace_back(boxes, fans[i]);
            for (std::uint32_t f : fans[i])
                for (int a = 0; a < 3; ++a) {
                    fan_boxes[i][a] = std::min(fan_boxes[i][a], boxes[f][a]);
                    fan_boxes[i][a + 3] = std::max(fan_boxes[i][a + 3], boxes[f][a + 3]);
                }
        }
        const bool always = testing::validate_by_arcs_always;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                if (fans[i].empty() || fans[j].empty()) continue;
                // Not worth weighing where even every pair would cost less than the arcs, or none meets.
                if (!always && (fans[i].size() * fans[j].size() < kArcFace * (fans[i].size() + fans[j].size()) ||
                                !boxes_meet(fan_boxes[i], fan_boxes[j])))
                    continue;
                const std::size_t h = cones[i] || !cones[j] ? i : j, o = h == i ? j : i;
                std::size_t boxed = 0;
                if (cones[h]) {
                    std::vector<std::uint32_t> outside;
                    for (std::uint32_t g : fans[o])
                        if (!(in_cone[g] & (std::uint32_t{1} << h))) outside.push_back(g);
                    boxed = XSpans(boxes, outside).overlaps(boxes, supporting[h]) + spans[o].overlaps(boxes, other_faces[h]);
                } else {
                    boxed = spans[j].overlaps(boxes, fans[i]);
                }
                const ArcsAboutLine about(vertices_, vertices_[busy[i]], vertices_[busy[j]]);
                const auto around = [&](std::uint32_t apex, bool at_b) {
                    return [&about, apex, at_b](const Triangle& t) { return about.fan_arc(t, apex, at_b); };
                };
                if (!try_arcs(boxed, fans[i], spans[j], fans[j], around(busy[i], false), around(busy[j], true))) continue;
                by_arcs[i * m + j] = by_arcs[j * m + i] = 1;
                std::erase_if(others[h], [&](std::uint32_t g) { return fan_index[g] == o; });
            }
    }
    // A busy fan against the rest: by arcs where that is cheaper than by boxes (through the fan's cone
    // where it has one). Then the rest, the first faces of others[i], are left out.
    if (!rest.empty()) {
        const XSpans rest_spans(boxes, rest);
        const bool always = testing::validate_by_arcs_always;
        for (std::size_t i = 0; i < m; ++i) {
            if (fans[i].empty()) continue;
            if (!always && fans[i].size() * rest.size() < kArcFace * (fans[i].size() + rest.size())) continue;
            std::size_t boxed = 0;
            if (cones[i]) {
                std::vector<std::uint32_t> outside;
                for (std::uint32_t g : rest)
                    if (!(in_cone[g] & (std::uint32_t{1} << i))) outside.push_back(g);
                boxed = XSpans(boxes, outside).overlaps(boxes, supporting[i]) + rest_spans.overlaps(boxes, other_faces[i]);
            } else {
                boxed = rest_spans.overlaps(boxes, fans[i]);
            }
            if (!always && boxed < kArcFace * (fans[i].size() + rest.size())) continue;
            auto ring = fan_ring(triangles_, busy[i], incident[busy[i]]);
            if (!ring) continue;
            const auto line = star_fan(vertices_, busy[i], std::move(*ring));
            if (!line) continue;
            const ArcsAboutLine about(vertices_, vertices_[busy[i]], line->w);
            const std::uint32_t apex = busy[i];
            if (try_arcs(boxed, fans[i], rest_spans, rest, [&](const Triangle& t) { return about.fan_arc(t, apex, false); },
                         [&](const Triangle& t) { return about.missing_arc(t); }))
                others[i].erase(others[i].begin(), others[i].begin() + static_cast<std::ptrdiff_t>(rest.size()));
        }
    }
    // A fan with a cone: its supporting faces against the faces not inside it; its other faces against
    // the rest, but the supporting faces of a later fan only where they are not inside that fan's cone.
    for (std::size_t i = 0; i < fans.size(); ++i) {
        if (fans[i].empty()) continue;
        if (!cones[i]) {
            crossing_pairs_between(boxes, fans[i], std::move(others[i]), test_pair, crossings);
            continue;
        }
        const std::uint32_t bit = std::uint32_t{1} << i;
        std::vector<std::uint32_t> outside;
        for (std::uint32_t g : others[i])
            if (!(in_cone[g] & bit)) outside.push_back(g);
        crossing_pairs_between(boxes, std::move(supporting[i]), std::move(outside), test_pair, crossings);
        std::vector<std::uint8_t> held(nf, 0);
        for (std::size_t j = i + 1; j < fans.size(); ++j)
            for (std::uint32_t f : supporting[j]) held[f] = 1;
        std::erase_if(others[i], [&](std::uint32_t g) { return held[g] != 0; });
        crossing_pairs_between(boxes, other_faces[i], std::move(others[i]), test_pair, crossings);
        for (std::size_t j = i + 1; j < fans.size(); ++j) {
            if (supporting[j].empty() || by_arcs[i * m + j]) continue;
            const std::uint32_t bit_j = std::uint32_t{1} << j;
            std::vector<std::uint32_t> not_inside;
            for (std::uint32_t f : other_faces[i])
                if (!(in_cone[f] & bit_j)) not_inside.push_back(f);
            crossing_pairs_between(boxes, std::move(not_inside), supporting[j], test_pair, crossings);
        }
    }
    for (auto& join : arc_joins) {
        crossing_pairs_between(boxes, std::move(join.x_none), std::move(join.y_all), test_pair, crossings);
        crossing_pairs_between(boxes, std::move(join.x_arcs), std::move(join.y_none), test_pair, crossings);
        crossing_pairs_by_arcs(boxes, join.xs, join.ys, test_pair, crossings);
    }
    for (const auto& local : crossings) rows.insert(rows.end(), local.begin(), local.end());

    std::stable_sort(rows.begin(), rows.end());
    for (const MeshProblem& p : rows) {
        switch (p.kind) {
            case MeshProblemKind::DegenerateFace: ++report.degenerate_faces; break;
            case MeshProblemKind::DuplicateFace: ++report.duplicate_faces; break;
            case MeshProblemKind::DuplicateVertex: ++report.duplicate_vertices; break;
            case MeshProblemKind::BoundaryEdge: ++report.boundary_edges; break;
            case MeshProblemKind::NonManifoldEdge: ++report.non_manifold_edges; break;
            case MeshProblemKind::NonManifoldVertex: ++report.non_manifold_vertices; break;
            case MeshProblemKind::InconsistentWinding: ++report.inconsistent_edges; break;
            case MeshProblemKind::InwardShell: ++report.inward_shells; break;
            case MeshProblemKind::SelfIntersection: ++report.self_intersections; break;
        }
    }
    const bool any_face = std::find(degenerate.begin(), degenerate.end(), false) != degenerate.end();
    report.is_closed = any_face && report.boundary_edges == 0 && report.non_manifold_edges == 0;
    return report;
}

namespace {

constexpr std::uint32_t kNoFace = 0xFFFFFFFFu;

// For each edge k of each live face f (from corner k to corner k + 1), at 3f + k: the other face on
// that edge when exactly two live faces use it, else kNoFace; and in `same` whether that face runs
// the edge the same way as f (so that one of the two must turn over).
std::vector<std::uint32_t> faces_across(std::size_t vertex_count, const std::vector<Triangle>& triangles,
                                        const std::vector<std::uint8_t>& live, std::vector<std::uint8_t>& same) {
    const EdgeBuckets buckets = bucket_edges(vertex_count, triangles, live);
    std::vector<std::uint32_t> across(3 * triangles.size(), kNoFace);
    same.assign(3 * triangles.size(), 0);
    auto edge_of = [&](std::uint32_t f, std::uint32_t lo, std::uint32_t hi) {
        const Triangle& t = triangles[f];
        for (int k = 0; k < 3; ++k)
            if (std::min(t[k], t[(k + 1) % 3]) == lo && std::max(t[k], t[(k + 1) % 3]) == hi) return k;
        return 0;
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_count, 16384), [&](const auto& r) {
        for (std::size_t v = r.begin(); v != r.end(); ++v) {
            const auto first = buckets.entries.begin() + static_cast<std::ptrdiff_t>(buckets.start[v]);
            const auto last = buckets.entries.begin() + static_cast<std::ptrdiff_t>(buckets.start[v + 1]);
            for (auto i = first; i != last;) {
                auto j = i + 1;
                while (j != last && (*j >> 32) == (*i >> 32)) ++j;
                if (j - i == 2) {
                    const auto lo = static_cast<std::uint32_t>(v), hi = static_cast<std::uint32_t>(*i >> 32);
                    const auto f = static_cast<std::uint32_t>(*i), g = static_cast<std::uint32_t>(*(i + 1));
                    const int kf = edge_of(f, lo, hi), kg = edge_of(g, lo, hi);
                    const std::uint8_t runs_with = triangles[f][kf] == triangles[g][kg];
                    across[3 * std::size_t{f} + kf] = g;
                    across[3 * std::size_t{g} + kg] = f;
                    same[3 * std::size_t{f} + kf] = runs_with;
                    same[3 * std::size_t{g} + kg] = runs_with;
                }
                i = j;
            }
        }
    });
    return across;
}

}  // namespace

EdgeBuckets bucket_edges(std::size_t vertex_count, const std::vector<Triangle>& triangles,
                         const std::vector<std::uint8_t>& live) {
    // Entries pack the face into 32 bits, and callers keep 2^32 - 1 free as "no face".
    if (triangles.size() > 0xFFFFFFFFu) throw CoreError::invalid_geometry("more than 2^32 - 1 triangles");
    EdgeBuckets out;
    out.start.assign(vertex_count + 1, 0);
    // A counting sort by face ranges: each range counts its edges per bucket in a row of its own,
    // and the rows' running sums give each range its own place in every bucket, so the fill shares
    // nothing. One range alone is a plain counting sort. Each bucket is sorted below, so where an
    // entry lands within it does not matter.
    const std::size_t faces = triangles.size();
    // Below 2^30 faces a range's count per bucket fits in 32 bits (three edges a face). At most
    // kMostParts rows: the rows then take less room than the entries, whatever the thread count.
    constexpr std::size_t kMostParts = 8;
    const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t parts = faces >= (std::size_t{1} << 30)
                                  ? 1
                                  : std::min({threads, kMostParts, std::max<std::size_t>(1, faces / 16384)});
    const auto each_edge = [&](std::size_t p, auto&& act) {
        for (std::size_t f = faces * p / parts; f < faces * (p + 1) / parts; ++f) {
            if (!live.empty() && !live[f]) continue;
            const Triangle& t = triangles[f];
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = t[k], b = t[(k + 1) % 3];
                act(f, std::min(a, b), std::max(a, b));
            }
        }
    };
    if (parts == 1) {
        each_edge(0, [&](std::size_t, std::uint32_t v, std::uint32_t) { ++out.start[v + 1]; });
        for (std::size_t v = 1; v < out.start.size(); ++v) out.start[v] += out.start[v - 1];
        out.entries.resize(out.start.back());
        std::vector<std::uint64_t> fill(out.start.begin(), out.start.end() - 1);
        each_edge(0, [&](std::size_t f, std::uint32_t v, std::uint32_t w) {
            out.entries[fill[v]++] = (std::uint64_t{w} << 32) | f;
        });
    } else {
        // Row p counts, then holds where range p writes next in each bucket.
        std::vector<std::uint32_t> rows(parts * vertex_count, 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const auto& r) {
            for (std::size_t p = r.begin(); p != r.end(); ++p) {
                std::uint32_t* row = rows.data() + p * vertex_count;
                each_edge(p, [&](std::size_t, std::uint32_t v, std::uint32_t) { ++row[v]; });
            }
        });
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_count, 16384), [&](const auto& r) {
            for (std::size_t v = r.begin(); v != r.end(); ++v) {
                std::uint64_t n = 0;
                for (std::size_t p = 0; p < parts; ++p) n += rows[p * vertex_count + v];
                out.start[v + 1] = n;
            }
        });
        for (std::size_t v = 1; v < out.start.size(); ++v) out.start[v] += out.start[v - 1];
        out.entries.resize(out.start.back());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_count, 16384), [&](const auto& r) {
            for (std::size_t v = r.begin(); v != r.end(); ++v) {
                auto at = static_cast<std::uint32_t>(0);
                for (std::size_t p = 0; p < parts; ++p) at += std::exchange(rows[p * vertex_count + v], at);
            }
        });
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, parts, 1), [&](const auto& r) {
            for (std::size_t p = r.begin(); p != r.end(); ++p) {
                std::uint32_t* row = rows.data() + p * vertex_count;
                each_edge(p, [&](std::size_t f, std::uint32_t v, std::uint32_t w) {
                    out.entries[out.start[v] + row[v]++] = (std::uint64_t{w} << 32) | f;
                });
            }
        });
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertex_count, 16384), [&](const auto& r) {
        for (std::size_t v = r.begin(); v != r.end(); ++v)
            std::sort(out.entries.begin() + static_cast<std::ptrdiff_t>(out.start[v]),
                      out.entries.begin() + static_cast<std::ptrdiff_t>(out.start[v + 1]));
    });
    return out;
}

bool wind_pieces(const std::vector<Vec3>& vertices, std::vector<Triangle>& triangles) {
    const std::size_t n = triangles.size();
    std::vector<std::uint8_t> live(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384), [&](const auto& r) {
        for (std::size_t f = r.begin(); f != r.end(); ++f) {
            fetch_corners_ahead(vertices, triangles, f, r.end());
            live[f] = !triangle_is_degenerate(vertices, triangles[f]);
        }
    });
    std::vector<std::uint8_t> state(n, 2);  // 0 as it is, 1 turned over, 2 not reached
    for (std::size_t f = 0; f < n; ++f)
        if (!live[f]) state[f] = 0;
    std::vector<std::uint8_t> same;
    const std::vector<std::uint32_t> across = faces_across(vertices.size(), triangles, live, same);
    bool one_way = true;
    std::vector<std::vector<std::uint32_t>> closed_pieces;
    for (std::size_t s = 0; s < n; ++s) {
        if (state[s] != 2) continue;
        state[s] = 0;
        std::vector<std::uint32_t> queue{static_cast<std::uint32_t>(s)};
        bool closed = true;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            // The walk jumps about the face list: fetch the edges of faces queued a little ahead.
            constexpr std::size_t kAhead = 16;
            if (q + kAhead < queue.size()) {
                const std::size_t ahead = 3 * std::size_t{queue[q + kAhead]};
                __builtin_prefetch(&across[ahead]);
                __builtin_prefetch(&same[ahead]);
            }
            const std::uint32_t f = queue[q];
            const std::uint8_t turned = state[f];
            // A turned face's edges in its own corner order are the stored edges 2, 1, 0. A face
            // across an edge keeps its way when it runs the edge against this face as wound.
            for (int k = 0; k < 3; ++k) {
                const std::size_t e = 3 * std::size_t{f} + (turned ? 2 - k : k);
                const std::uint32_t g = across[e];
                if (g == kNoFace) {
                    closed = false;
                    continue;
                }
                const std::uint8_t want = turned ^ same[e];
                // A face reached again must already run against this edge, or the piece is one-sided.
                if (state[g] != 2) {
                    one_way &= state[g] == want;
                    continue;
                }
                state[g] = want;
                queue.push_back(g);
            }
        }
        if (closed) closed_pieces.push_back(std::move(queue));
    }
    for (std::size_t p = 0; p < n; ++p)
        if (state[p] == 1) std::swap(triangles[p][1], triangles[p][2]);
    std::vector<std::vector<Triangle>> shells;
    for (const auto& piece : closed_pieces) {
        auto& tris = shells.emplace_back();
        for (std::uint32_t p : piece) tris.push_back(triangles[p]);
    }
    const auto flips = shells_needing_flip(vertices, shells);
    for (std::size_t i = 0; i < flips.size(); ++i)
        if (flips[i])
            for (std::uint32_t p : closed_pieces[i]) std::swap(triangles[p][1], triangles[p][2]);
    return one_way;
}

Mesh Mesh::repair(double tolerance) const {
    check_tolerance(tolerance);
    const auto weld = weld_vertices(vertices_, tolerance);
    std::unordered_set<Triangle, TripleHash> seen;
    std::vector<std::uint32_t> kept_faces;
    std::vector<Triangle> kept;
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        const Triangle& t0 = triangles_[i];
        const Triangle t{weld[t0[0]], weld[t0[1]], weld[t0[2]]};
        if (triangle_is_degenerate(vertices_, t)) continue;
        if (!seen.insert(sorted(t)).second) continue;
        kept_faces.push_back(static_cast<std::uint32_t>(i));
        kept.push_back(t);
    }
    wind_pieces(vertices_, kept);
    std::vector<std::uint32_t> used;
    for (const Triangle& t : kept) used.insert(used.end(), t.begin(), t.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    for (Triangle& t : kept)
        for (std::uint32_t& c : t)
            c = static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), c) - used.begin());
    std::vector<Vec3> vertices;
    vertices.reserve(used.size());
    for (std::uint32_t v : used) vertices.push_back(vertices_[v]);
    Mesh out = make(std::move(vertices), std::move(kept));
    out.vertex_attributes_ = take_rows(vertex_attributes_, used);
    out.face_attributes_ = take_rows(face_attributes_, kept_faces);
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

Mesh Mesh::fill_holes() const {
    std::unordered_map<EdgeKey, std::uint32_t, EdgeKeyHash> counts;
    std::vector<std::size_t> live;
    for (std::size_t f = 0; f < triangles_.size(); ++f) {
        const Triangle& t = triangles_[f];
        if (triangle_is_degenerate(vertices_, t)) continue;
        live.push_back(f);
        for (int k = 0; k < 3; ++k) ++counts[edge_key(t[k], t[(k + 1) % 3])];
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> successors;
    for (std::size_t f : live) {
        const Triangle& t = triangles_[f];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = t[k], b = t[(k + 1) % 3];
            if (counts.at(edge_key(a, b)) == 1) {
                boundary.emplace_back(a, b);
                successors[a].push_back(b);
            }
        }
    }
    std::vector<Triangle> triangles = triangles_;
    std::unordered_set<std::uint32_t> visited;
    for (const auto& [s, unused] : boundary) {
        if (!visited.insert(s).second) continue;
        std::vector<std::uint32_t> ring{s};
        while (true) {
            const auto it = successors.find(ring.back());
            if (it == successors.end() || it->second.size() != 1) break;
            const std::uint32_t w = it->second[0];
            if (w == s) {
                if (ring.size() >= 3)
                    for (std::size_t k = 1; k + 1 < ring.size(); ++k) triangles.push_back({ring[0], ring[k + 1], ring[k]});
                break;
            }
            if (!visited.insert(w).second) break;
            if (successors.find(w) == successors.end()) break;
            ring.push_back(w);
        }
    }
    const std::size_t m = triangles_.size();
    AttributeTable faces;
    if (face_attributes_.num_columns() > 0) {
        std::vector<std::uint32_t> index(triangles.size());
        std::vector<bool> valid(triangles.size(), false);
        for (std::size_t i = 0; i < m; ++i) {
            index[i] = static_cast<std::uint32_t>(i);
            valid[i] = true;
        }
        try {
            faces = columnar::take(face_attributes_, *columnar::make_uint32_array(std::move(index), &valid));
        } catch (const columnar::ArrowError& e) {
            throw CoreError::invalid_geometry(e.display());
        }
    } else {
        faces = empty_table(static_cast<std::int64_t>(triangles.size()), face_attributes_.schema()->metadata);
    }
    Mesh out = make(vertices_, std::move(triangles));
    out.vertex_attributes_ = vertex_attributes_;
    out.face_attributes_ = std::move(faces);
    out.crs = crs;
    out.length_unit = length_unit;
    return out;
}

}  // namespace orvanta::core
