/*
 * Builds a constrained Delaunay triangulation of plan points step by step. Points are only
 * collected until the first constraint or the first request for faces; build() then makes a
 * starting triangle, inserts the points along a Hilbert curve and replays waiting constraints, and
 * later points go in at once. The outside is covered by ghost triangles that share a vertex at
 * infinity, so each half-edge has a twin. Every change of the triangles goes through replace(),
 * which swaps a cavity marked with the current epoch for new triangles and relinks the twins.
 */
#include "orvanta/blocks/triangulation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks {

using core::incircle;
using core::orient2d;

const char* failure_name(TriangulationFailure failure) noexcept {
    switch (failure) {
        case TriangulationFailure::TooSmall: return "TooSmall";
        case TriangulationFailure::TooLarge: return "TooLarge";
        case TriangulationFailure::NaN: return "NAN";
    }
    return "NAN";
}

// NaN has to be tested first, because it fails both range comparisons and would pass as valid.
// Infinity counts as TooLarge, and zero of either sign is accepted although it is below the
// smallest magnitude.
std::optional<TriangulationFailure> check_coordinate(double value) noexcept {
    if (std::isnan(value)) return TriangulationFailure::NaN;
    const double m = std::fabs(value);
    if (m > 0x1p201) return TriangulationFailure::TooLarge;
    if (m != 0 && m < 0x1p-142) return TriangulationFailure::TooSmall;
    return std::nullopt;
}

namespace {

constexpr std::uint32_t kTriangulationInf = 0xFFFFFFFEu;  // the vertex at infinity closing the hull
constexpr std::uint32_t kDead = 0xFFFFFFFDu;  // marks a free triangle slot
constexpr std::uint32_t kNone = kNoHalfEdge;

// Half-edge h belongs to triangle h / 3 and runs from tv[h] to tv[next_he(h)]. In triangle 1,
// which owns 3, 4 and 5, next_he(5) is 3 and prev_he(3) is 5.
inline std::uint32_t next_he(std::uint32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
inline std::uint32_t prev_he(std::uint32_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

// Round coordinates such as 1.0 and 2.0 differ only in their high bits, so the shifts fold high
// bits down to where the hash table picks its bucket.
struct PositionHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const noexcept {
        std::uint64_t h = k.first * 0x9E3779B97F4A7C15ull ^ (k.second + 0x7F4A7C159E3779B9ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

// Keys are compared bit by bit, so only equal doubles share a vertex. The comparison with 0 is
// also true for -0, whose bits differ from those of +0.
std::pair<std::uint64_t, std::uint64_t> position_key(double u, double v) {
    // -0 and +0 are one position.
    if (u == 0) u = 0;
    if (v == 0) v = 0;
    return {std::bit_cast<std::uint64_t>(u), std::bit_cast<std::uint64_t>(v)};
}

// Position along a Hilbert curve of order 16 over the points' bounding box, for an insertion order
// that keeps point location walks short.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y, int order) {
    // From the largest square to the smallest, each step picks a quadrant and adds the cells of
    // the quadrants the curve passes before it. For order 1 the visit is (0,0), (0,1), (1,1),
    // (1,0), giving 0, 1, 2, 3.
    const std::uint32_t n = 1u << order;
    std::uint64_t d = 0;
    for (std::uint32_t s = n / 2; s > 0; s /= 2) {
        const std::uint32_t rx = (x & s) > 0, ry = (y & s) > 0;
        d += static_cast<std::uint64_t>(s) * s * ((3 * rx) ^ ry);
        // The two quadrants with ry == 0 hold a turned copy of the curve, so the coordinates are
        // turned to match before the next level. The flip also changes higher bits, but those are
        // not read again.
        if (ry == 0) {
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

}  // namespace

// Holds the half-edge structure in parallel arrays: tv, tw and tc have three entries per triangle
// slot, mark has one. Between operations twins point at each other and carry the same constraint
// flag, and real triangles are counter-clockwise. Once built, vhe has one entry per vertex in xy.
struct ConstrainedDelaunay::Impl {
    std::vector<double> xy;
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, PositionHash> by_position;
    std::vector<std::uint32_t> tv;     // corners per triangle slot (kInf allowed, kDead when free)
    std::vector<std::uint32_t> tw;     // twin per half-edge
    std::vector<std::uint8_t> tc;      // constraint flag per half-edge
    std::vector<std::uint32_t> free_slots;
    std::vector<std::uint32_t> vhe;    // a half-edge leaving each inserted vertex
    // Comparing with the epoch tells whether a slot was visited in this operation, without
    // clearing the array between operations.
    std::vector<std::uint32_t> mark;   // per slot, epoch of the last visit
    std::uint32_t epoch = 0;
    // replace() moves this to a real triangle it has just made, since the old one may have been in
    // the cavity.
    std::uint32_t last = kNone;        // a live real triangle to start walks from
    bool built = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // constraints before the first triangle
    // Constraints already inserted: a repeat would walk along the rounded split points of the first.
    std::unordered_map<std::uint64_t, bool> inserted;
    // Set once a rounded crossing point went in: next to it an edge may miss the empty-circle test,
    // so the faces are handed out after a flip pass.
    bool rounded = false;
    // State of a xorshift generator, which must never be zero because zero maps to itself. The
    // fixed seed makes the same sequence of calls take the same walks.
    std::uint64_t rng = 0x2545F4914F6CDD1Dull;

    // The pointer goes into xy and is dead once a vertex is added, so fetch it again after
    // vertex_of_position().
    const double* p(std::uint32_t v) const { return &xy[2 * v]; }
    bool ghost(std::uint32_t t) const {
        return tv[3 * t] == kTriangulationInf || tv[3 * t + 1] == kTriangulationInf ||
               tv[3 * t + 2] == kTriangulationInf;
    }
    // Testing one corner is enough, because replace() marks all three corners of a freed slot
    // together.
    bool alive(std::uint32_t t) const { return tv[3 * t] != kDead; }

    // Returns the id already at this position or appends a new vertex. It does not touch vhe: once
    // the triangulation is built, the caller must add that entry before inserting the vertex.
    // Callers detect a new vertex by comparing the id with the earlier vertex count.
    std::uint32_t vertex_of_position(double u, double v) {
        const auto key = position_key(u, v);
        const auto it = by_position.find(key);
        if (it != by_position.end()) return it->second;
        const auto id = static_cast<std::uint32_t>(xy.size() / 2);
        xy.push_back(u);
        xy.push_back(v);
        by_position.emplace(key, id);
        return id;
    }

    std::uint32_t next_random() {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<std::uint32_t>(rng >> 32);
    }

    // A recycled slot comes back with its old contents, so the caller has to set corners, twins,
    // flags and mark itself.
    std::uint32_t new_slot() {
        if (!free_slots.empty()) {
            const std::uint32_t t = free_slots.back();
            free_slots.pop_back();
            return t;
        }
        const auto t = static_cast<std::uint32_t>(tv.size() / 3);
        tv.resize(tv.size() + 3);
        tw.resize(tw.size() + 3, kNone);
        tc.resize(tc.size() + 3, 0);
        mark.push_back(0);
        return t;
    }

    std::uint32_t next_epoch() {
        // When the counter wraps to 0, old marks could equal a new epoch, so they are cleared and
        // counting restarts at 1. Mark 0 therefore means not visited.
        if (++epoch == 0) {
            std::fill(mark.begin(), mark.end(), 0);
            epoch = 1;
        }
        return epoch;
    }

    // A directed edge a to b with a half-edge attached. The order ignores h, so a lookup by the
    // two end points alone works with h set to 0.
    struct EdgeRef {
        std::uint32_t a, b, h;
        bool operator<(const EdgeRef& o) const { return a != o.a ? a < o.a : b < o.b; }
    };

    // Removes the triangles of `cavity` (marked with the current epoch) and fills the hole with
    // `fresh`; edges listed in `constrain` (both directions given) become constraint edges.
    void replace(const std::vector<std::uint32_t>& cavity, const std::vector<std::array<std::uint32_t, 3>>& fresh,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& constrain) {
        // Collects the rim before any slot is freed: each entry has the edge as the cavity saw it
        // and the half-edge g on the outer side. The new triangles may reuse the cavity's slots,
        // so none of this could be read afterwards.
        std::vector<EdgeRef> boundary;
        std::vector<std::uint8_t> boundary_flag;
        for (std::uint32_t t : cavity) {
            for (std::uint32_t i = 0; i < 3; ++i) {
                const std::uint32_t h = 3 * t + i;
                const std::uint32_t g = tw[h];
                if (mark[g / 3] == epoch) continue;
                boundary.push_back({tv[h], tv[next_he(h)], g});
            }
        }
        std::sort(boundary.begin(), boundary.end());
        for (std::uint32_t t : cavity) {
            tv[3 * t] = tv[3 * t + 1] = tv[3 * t + 2] = kDead;
            free_slots.push_back(t);
        }
        std::vector<EdgeRef> made;
        made.reserve(fresh.size() * 3);
        for (const auto& f : fresh) {
            const std::uint32_t t = new_slot();
            // A recycled slot may still carry the current epoch and would look like part of the
            // cavity.
            mark[t] = 0;
            for (std::uint32_t i = 0; i < 3; ++i) {
                tv[3 * t + i] = f[i];
                tc[3 * t + i] = 0;
                tw[3 * t + i] = kNone;
            }
            for (std::uint32_t i = 0; i < 3; ++i) {
                made.push_back({f[i], f[(i + 1) % 3], 3 * t + i});
                // The stored half-edge of a rim vertex may have been in a removed triangle, so
                // each corner of a new triangle gets a live one.
                if (f[i] != kTriangulationInf) vhe[f[i]] = 3 * t + i;
            }
            if (f[0] != kTriangulationInf && f[1] != kTriangulationInf && f[2] != kTriangulationInf) last = t;
        }
        std::sort(made.begin(), made.end());
        for (const EdgeRef& e : made) {
            // Already linked as the partner of an earlier edge. An edge whose reverse is also new
            // is interior to the hole; the others must match a rim edge, or the new triangles do
            // not fill the hole.
            if (tw[e.h] != kNone) continue;
            const EdgeRef key{e.b, e.a, 0};
            auto it = std::lower_bound(made.begin(), made.end(), key);
            if (it != made.end() && it->a == e.b && it->b == e.a) {
                tw[e.h] = it->h;
                tw[it->h] = e.h;
                continue;
            }
            const EdgeRef own{e.a, e.b, 0};
            auto jt = std::lower_bound(boundary.begin(), boundary.end(), own);
            if (jt == boundary.end() || jt->a != e.a || jt->b != e.b)
                throw std::logic_error("triangulation: cavity boundary does not close");
            tw[e.h] = jt->h;
            tw[jt->h] = e.h;
            // The outer twin survived, so it still knows whether the rim edge is a constraint.
            // Flags of edges inside the cavity are lost, so a caller must list in constrain those
            // that have to remain.
            tc[e.h] = tc[jt->h];
        }
        for (const auto& [a, b] : constrain) {
            for (const EdgeRef& e : made) {
                if (e.a == a && e.b == b) {
                    tc[e.h] = 1;
                    tc[tw[e.h]] = 1;
                }
            }
        }
    }

    // Is point q inside the circumcircle of t (for a ghost: strictly beyond its hull edge, or on the
    // open hull edge itself)?
    bool in_circle(std::uint32_t t, const double* q) const {
        const std::uint32_t* c = &tv[3 * t];
        for (std::uint32_t i = 0; i < 3; ++i) {
            if (c[i] == kTriangulationInf) {
                // Ghosts hold their hull edge reversed, so the positive side of a to b is outside
                // the hull.
                const std::uint32_t a = c[(i + 1) % 3], b = c[(i + 2) % 3];
                const double o = orient2d(p(a), p(b), q);
                if (o > 0) return true;
                if (o < 0) return false;
                // A point on the hull edge must take the ghost into the cavity too; otherwise the
                // edge would stay on the rim and form a flat triangle with the point.
                return between(p(a), p(b), q);
            }
        }
        // Strictly inside only: for a fourth point on the same circle the existing triangle stays.
        return incircle(p(c[0]), p(c[1]), p(c[2]), q) > 0;
    }

    // q collinear with a and b: strictly between them?
    static bool between(const double* a, const double* b, const double* q) {
        // On a common line x alone decides, unless the line is vertical and both ends have the
        // same x.
        if (a[0] != b[0]) return (a[0] < q[0] && q[0] < b[0]) || (b[0] < q[0] && q[0] < a[0]);
        return (a[1] < q[1] && q[1] < b[1]) || (b[1] < q[1] && q[1] < a[1]);
    }

    // A real triangle containing q (closed), or a ghost whose hull edge q lies strictly beyond.
    std::uint32_t locate(const double* q) {
        std::uint32_t t = last;
        for (std::size_t steps = 0;; ++steps) {
            // A fixed edge order can send the walk round in circles when constraints keep the
            // triangulation from being fully Delaunay. A random first edge breaks such a cycle.
            const std::uint32_t r = next_random() % 3;
            bool moved = false;
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t h = 3 * t + (r + k) % 3;
                // Only a strictly negative side moves on, so a point on an edge stops in the
                // triangle at hand.
                if (orient2d(p(tv[h]), p(tv[next_he(h)]), q) < 0) {
                    t = tw[h] / 3;
                    moved = true;
                    break;
                }
            }
            // A ghost has to end the walk here, since the next round would look up coordinates for
            // the vertex at infinity.
            if (!moved || ghost(t)) return t;
            if (steps > 4 * tv.size() + 64) throw std::logic_error("triangulation: point location does not end");
        }
    }

    // Bowyer-Watson insertion of vertex v from the seed triangles; the cavity never crosses a
    // constraint edge other than `split` (a half-edge being split at v, or kNone).
    // With `only_if_valid`, nothing changes and false is returned when a new triangle would not be
    // counter-clockwise (a rounded crossing point that falls outside the star of its cavity).
    bool insert_vertex(std::uint32_t v, std::vector<std::uint32_t> seeds, std::uint32_t split,
                       bool only_if_valid = false) {
        const double* q = p(v);
        const std::uint32_t ep = next_epoch();
        std::vector<std::uint32_t> cavity;
        // The same triangle may be given twice as a seed; the mark keeps it in the cavity once.
        for (std::uint32_t t : seeds) {
            if (mark[t] != ep) {
                mark[t] = ep;
                cavity.push_back(t);
            }
        }
        // The cavity list doubles as the queue: triangles added at the end are scanned in turn,
        // until no neighbour's circle contains the point.
        for (std::size_t i = 0; i < cavity.size(); ++i) {
            const std::uint32_t t = cavity[i];
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t h = 3 * t + k;
                const std::uint32_t n = tw[h] / 3;
                if (mark[n] == ep) continue;
                // A constraint edge stops the growth, so it stays on the rim and keeps its flag
                // through replace(). The edge being split has to be crossed, as it is about to be
                // replaced by its two halves.
                if (tc[h] && h != split && tw[h] != split) continue;
                if (in_circle(n, q)) {
                    mark[n] = ep;
                    cavity.push_back(n);
                }
            }
        }
        std::vector<std::array<std::uint32_t, 3>> fresh;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> constrain;
        std::uint32_t sa = kNone, sb = kNone;
        if (split != kNone) {
            sa = tv[split];
            sb = tv[next_he(split)];
            // Both halves of the split constraint, in both directions as replace() expects.
            constrain = {{sa, v}, {v, sa}, {sb, v}, {v, sb}};
        }
        for (std::uint32_t t : cavity) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t h = 3 * t + k;
                if (mark[tw[h] / 3] == ep) continue;
                // Each rim edge is joined to v. A rim edge that touches the vertex at infinity
                // gives a new ghost, which is how the hull grows.
                fresh.push_back({tv[h], tv[next_he(h)], v});
            }
        }
        // Up to here only marks have changed, so returning false leaves the triangles as they
        // were.
        if (only_if_valid) {
            for (const auto& f : fresh)
                if (f[0] != kTriangulationInf && f[1] != kTriangulationInf &&
                    !(orient2d(p(f[0]), p(f[1]), q) > 0))
                    return false;
            // Every corner of the cavity must stay on its boundary: a cavity that closes around a
            // vertex (the point rounded to within a hair of it) would drop that vertex.
            std::vector<std::uint32_t> kept;
            kept.reserve(fresh.size());
            // The rim is closed, so each vertex on it starts some rim edge and the first corners
            // are enough. The vertex at infinity is checked in the same way.
            for (const auto& f : fresh) kept.push_back(f[0]);
            std::sort(kept.begin(), kept.end());
            for (std::uint32_t t : cavity)
                for (std::uint32_t k = 0; k < 3; ++k)
                    if (!std::binary_search(kept.begin(), kept.end(), tv[3 * t + k])) return false;
        }
        replace(cavity, fresh, constrain);
        return true;
    }

    // Needs a position that no other vertex has and an existing vhe entry for v, because replace()
    // writes to it.
    void insert_built(std::uint32_t v) {
        const double* q = p(v);
        const std::uint32_t t = locate(q);
        std::uint32_t split = kNone;
        std::vector<std::uint32_t> seeds{t};
        if (!ghost(t)) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t h = 3 * t + k;
                // On a constraint edge the growth would stop at that edge, so both its triangles
                // become seeds and the edge is split. On a plain edge nothing special is needed,
                // as the point is inside the neighbour's circle or on the ghost's hull edge.
                if (tc[h] && orient2d(p(tv[h]), p(tv[next_he(h)]), q) == 0) {
                    split = h;
                    seeds.push_back(tw[h] / 3);
                }
            }
        }
        insert_vertex(v, seeds, split);
    }

    // Builds the first triangle and inserts every vertex so far; false while all are on one line.
    bool build() {
        const auto n = static_cast<std::uint32_t>(xy.size() / 2);
        if (n < 3) return false;
        double lo[2] = {xy[0], xy[1]}, hi[2] = {xy[0], xy[1]};
        for (std::uint32_t i = 0; i < n; ++i) {
            for (int d = 0; d < 2; ++d) {
                lo[d] = std::min(lo[d], xy[2 * i + d]);
                hi[d] = std::max(hi[d], xy[2 * i + d]);
            }
        }
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
        constexpr int kOrder = 16;
        const double cells = static_cast<double>((1u << kOrder) - 1);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t c[2];
            for (int d = 0; d < 2; ++d) {
                // The width is zero when all points share this coordinate; they then share cell 0
                // on this axis. Otherwise the cells run from 0 to 65535.
                const double w = hi[d] - lo[d];
                const double f = w > 0 ? (xy[2 * i + d] - lo[d]) / w : 0.0;
                c[d] = static_cast<std::uint32_t>(std::clamp(f, 0.0, 1.0) * cells);
            }
            order[i] = {hilbert_index(c[0], c[1], kOrder), i};
        }
        // Points in the same cell are ordered by vertex id, so the insertion order depends on the
        // input alone.
        std::sort(order.begin(), order.end());
        // First triangle: the first point in curve order, the next, and the first point off their line.
        const std::uint32_t a = order[0].second, b = order[1].second;
        std::uint32_t c = kNone;
        double o = 0;
        for (std::uint32_t i = 2; i < n; ++i) {
            o = orient2d(p(a), p(b), p(order[i].second));
            if (o != 0) {
                c = order[i].second;
                break;
            }
        }
        // Nothing has been stored yet, so the caller may simply try again once more points are
        // known.
        if (c == kNone) return false;
        vhe.assign(n, kNone);
        // Swapping the last two corners makes the first triangle counter-clockwise when c is right
        // of a to b.
        std::array<std::uint32_t, 3> first = o > 0 ? std::array<std::uint32_t, 3>{a, b, c}
                                                   : std::array<std::uint32_t, 3>{a, c, b};
        std::vector<std::array<std::uint32_t, 3>> fresh{first};
        // One ghost per side, with the side reversed so that it pairs with the real triangle. The
        // ghosts pair with one another along their edges to infinity.
        for (std::uint32_t i = 0; i < 3; ++i)
            fresh.push_back({first[(i + 1) % 3], first[i], kTriangulationInf});
        next_epoch();
        std::vector<std::uint32_t> none;
        // Link the four starting triangles with an empty cavity: every edge pairs within `fresh`.
        replace(none, fresh, {});
        built = true;
        for (const auto& [key, i] : order) {
            (void)key;
            if (i == a || i == b || i == c) continue;
            insert_built(i);
        }
        // Constraints wait until all points are in, because both end points need a live half-edge
        // in vhe.
        for (const auto& [x, y] : pending) constrain(x, y);
        pending.clear();
        return true;
    }

    // Turns round a: prev_he(h) arrives at a, and its twin leaves a in the next triangle
    // counter-clockwise. Ghosts close the ring at hull vertices as well, so the loop returns to
    // its start. Gives kNone if a and b are not joined.
    std::uint32_t find_edge(std::uint32_t a, std::uint32_t b) const {
        std::uint32_t h = vhe[a];
        const std::uint32_t start = h;
        do {
            if (tv[next_he(h)] == b) return h;
            h = tw[prev_he(h)];
        } while (h != start);
        return kNone;
    }

    void constrain(std::uint32_t a0, std::uint32_t b0) {
        // Pieces of the segment still to insert. A vertex on the way or a crossing replaces one
        // piece by shorter ones.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{a0, b0}};
        std::size_t guard = 0;
        while (!work.empty()) {
            if (++guard > 64 + 16 * (tv.size() + xy.size())) throw std::logic_error("triangulation: constraint insertion does not end");
            auto [a, b] = work.back();
            work.pop_back();
            if (a == b) continue;
            const double* pa = p(a);
            const double* pb = p(b);
            // Leave a: the edge a-b itself, a vertex on the segment, or the edge the segment crosses first.
            std::uint32_t crossing = kNone;
            std::uint32_t h = vhe[a];
            const std::uint32_t start = h;
            bool done = false;
            do {
                const std::uint32_t x = tv[next_he(h)], y = tv[prev_he(h)];
                if (x == b) {
                    tc[h] = 1;
                    tc[tw[h]] = 1;
                    done = true;
                    break;
                }
                if (x != kTriangulationInf) {
                    const double ox = orient2d(pa, p(x), pb);
                    // x lies on the ray from a towards b, and the positive dot product rules out
                    // the opposite direction. It cannot be beyond b, since b would then lie inside
                    // the edge a-x. So a-x is a finished piece and x-b remains.
                    if (ox == 0 && (p(x)[0] - pa[0]) * (pb[0] - pa[0]) + (p(x)[1] - pa[1]) * (pb[1] - pa[1]) > 0) {
                        tc[h] = 1;
                        tc[tw[h]] = 1;
                        work.push_back({x, b});
                        done = true;
                        break;
                    }
                    // b is left of a to x and right of a to y, so the segment leaves this triangle
                    // through the edge x to y.
                    if (y != kTriangulationInf && ox > 0 && orient2d(pa, p(y), pb) < 0) {
                        crossing = next_he(h);
                        break;
                    }
                }
                h = tw[prev_he(h)];
            } while (h != start);
            if (done) continue;
            if (crossing == kNone) throw std::logic_error("triangulation: constraint leaves no triangle");
            // Walk the crossed edges; e runs from the right of a->b to its left.
            std::uint32_t e = crossing;
            std::vector<std::uint32_t> cavity{e / 3};
            std::vector<std::uint32_t> right{tv[e]}, left{tv[next_he(e)]};
            std::uint32_t w = kNone;
            bool split_done = false;
            while (true) {
                // Another constraint must not be swept away with the cavity. Nothing has been
                // changed yet, so the walk can be dropped here; pa and pb are not used again, as
                // the split may move xy.
                if (tc[e]) {
                    split_at_crossing(e, a, b, work);
                    split_done = true;
                    break;
                }
                const std::uint32_t g = tw[e];
                cavity.push_back(g / 3);
                const std::uint32_t z = tv[prev_he(g)];
                if (z == kTriangulationInf)
                    throw std::logic_error("triangulation: constraint leaves the hull");
                if (z == b) {
                    w = b;
                    break;
                }
                // z is the far corner of the triangle just entered, and its side tells which of
                // the two other edges the segment crosses next. If z is on the segment, the piece
                // ends there and the rest is queued.
                const double oz = orient2d(pa, pb, p(z));
                if (oz == 0) {
                    w = z;
                    work.push_back({z, b});
                    break;
                }
                if (oz > 0) {
                    e = next_he(g);  // r -> z
                    if (left.back() != z) left.push_back(z);
                } else {
                    e = prev_he(g);  // z -> l
                    if (right.back() != z) right.push_back(z);
                }
            }
            if (split_done) continue;
            // replace() recognises the cavity by the current epoch, so it is marked just before
            // the call.
            const std::uint32_t ep = next_epoch();
            for (std::uint32_t t : cavity) mark[t] = ep;
            std::vector<std::array<std::uint32_t, 3>> fresh;
            // left was collected from a towards w, but the polygon on the left of a-w runs from w
            // back to a, hence the reversal. The right chain already has the order its polygon w,
            // a needs.
            std::vector<std::uint32_t> chain(left.rbegin(), left.rend());
            fill_pseudo_polygon(a, w, chain, fresh);
            fill_pseudo_polygon(w, a, right, fresh);
            replace(cavity, fresh, {{a, w}, {w, a}});
        }
    }

    // Triangulates the polygon p, q, chain[0], ..., chain[m-1] (counter-clockwise) so that each
    // triangle's circumcircle holds no other vertex of the polygon.
    void fill_pseudo_polygon(std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& chain,
                             std::vector<std::array<std::uint32_t, 3>>& out) {
        // An edge a-b and the half-open range lo..hi of chain vertices still to join to it. The
        // explicit stack keeps a long chain from deepening the call stack.
        struct Job {
            std::uint32_t a, b;
            std::size_t lo, hi;
        };
        std::vector<Job> jobs{{a, b, 0, chain.size()}};
        while (!jobs.empty()) {
            const Job j = jobs.back();
            jobs.pop_back();
            if (j.lo >= j.hi) continue;
            std::size_t k = j.lo;
            // Whenever a vertex lies inside the current circle it becomes the new candidate, so
            // the last one has no other vertex of the range inside its circle.
            for (std::size_t i = j.lo + 1; i < j.hi; ++i)
                if (incircle(p(j.a), p(j.b), p(chain[k]), p(chain[i])) > 0) k = i;
            out.push_back({j.a, j.b, chain[k]});
            // The triangle leaves one polygon on each side. With three chain vertices and k = 1,
            // the edge from chain[1] to b gets vertex 0, and the edge from a to chain[1] gets
            // vertex 2. An empty range needs no triangle.
            jobs.push_back({chain[k], j.b, j.lo, k});
            jobs.push_back({j.a, chain[k], k + 1, j.hi});
        }
    }

    // Lawson flips from edge u-v outward until every unconstrained edge passes the empty-circle test.
    void legalize(std::uint32_t u0, std::uint32_t v0) {
        // Edges are kept as vertex pairs because a flip reassigns half-edge numbers. A pair whose
        // edge has gone in the meantime is skipped.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{u0, v0}};
        while (!stack.empty()) {
            const auto [u, v] = stack.back();
            stack.pop_back();
            const std::uint32_t h = find_edge(u, v);
            if (h == kNone || tc[h]) continue;
            const std::uint32_t t1 = h / 3, t2 = tw[h] / 3;
            if (ghost(t1) || ghost(t2)) continue;
            const std::uint32_t c = tv[prev_he(h)], o = tv[prev_he(tw[h])];
            // Points on one circle are not flipped, since either diagonal would do and the flips
            // might never end. With u (0,0), v (4,0), c (2,1) and o (2,-1), the circle has centre
            // (2,-1.5) and radius 2.5, so o is inside and c-o replaces u-v.
            if (!(incircle(p(u), p(v), p(c), p(o)) > 0)) continue;
            const std::uint32_t ep = next_epoch();
            mark[t1] = mark[t2] = ep;
            replace({t1, t2}, {{c, u, o}, {o, v, c}}, {});
            stack.push_back({u, o});
            stack.push_back({o, v});
            stack.push_back({v, c});
            stack.push_back({c, u});
        }
    }

    // The segment a-b crosses constraint edge e: a new vertex at the crossing splits both. When the
    // rounded crossing cannot be inserted there (it falls on a vertex, or outside the triangles around
    // e), the nearest of the four end points stands for it: an end of e becomes a point the new
    // constraint passes through; an end of a-b becomes a point that e passes through.
    void split_at_crossing(std::uint32_t e, std::uint32_t a, std::uint32_t b,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>>& work) {
        const std::uint32_t x = tv[e], y = tv[next_he(e)];
        const double oa = orient2d(p(x), p(y), p(a));
        const double ob = orient2d(p(x), p(y), p(b));
        // a and b lie on opposite sides of x-y, so the difference is not zero and t is the share
        // of the way from a. Areas 3 and -1 give t = 0.75.
        const double t = oa / (oa - ob);
        const double su = p(a)[0] + t * (p(b)[0] - p(a)[0]);
        const double sv = p(a)[1] + t * (p(b)[1] - p(a)[1]);
        const auto before = static_cast<std::uint32_t>(xy.size() / 2);
        const std::uint32_t s = vertex_of_position(su, sv);
        rounded = true;
        if (s == before) {
            // vhe has to grow with xy before the insertion, as replace() stores a half-edge for s.
            vhe.push_back(kNone);
            if (insert_vertex(s, {e / 3, tw[e] / 3}, e, true)) {
                // The last piece pushed is taken first, so a-s is inserted before s-b.
                work.push_back({s, b});
                work.push_back({a, s});
                return;
            }
            // Takes back all traces of s in vhe, by_position and xy, so that vertex ids stay
            // without gaps and the position can be used again.
            vhe.pop_back();
            by_position.erase(position_key(su, sv));
            xy.resize(xy.size() - 2);
        } else if (s != a && s != b && s != x && s != y) {
            work.push_back({s, b});
            work.push_back({a, s});
            return;
        }
        std::uint32_t near = x;
        double best = std::numeric_limits<double>::infinity();
        for (std::uint32_t c : {x, y, a, b}) {
            const double du = p(c)[0] - su, dv = p(c)[1] - sv;
            const double d2 = du * du + dv * dv;
            if (d2 < best) {
                best = d2;
                near = c;
            }
        }
        if (near == x || near == y) {
            work.push_back({near, b});
            work.push_back({a, near});
            return;
        }
        // The new constraint keeps its straight line, and the old one is rerouted as x-near and
        // near-y. Its edge is freed first and flipped if it fails the circle test. a-b is pushed
        // first and so is handled after both halves.
        tc[e] = 0;
        tc[tw[e]] = 0;
        legalize(x, y);
        work.push_back({a, b});
        work.push_back({near, y});
        work.push_back({x, near});
    }
};

ConstrainedDelaunay::ConstrainedDelaunay() : impl_(new Impl) {}
ConstrainedDelaunay::~ConstrainedDelaunay() { delete impl_; }

std::uint32_t ConstrainedDelaunay::vertex_count() const noexcept { return static_cast<std::uint32_t>(impl_->xy.size() / 2); }
double ConstrainedDelaunay::u(std::uint32_t vertex) const noexcept { return impl_->xy[2 * vertex]; }
double ConstrainedDelaunay::v(std::uint32_t vertex) const noexcept { return impl_->xy[2 * vertex + 1]; }

// Both coordinates are checked before anything is stored, so a failure leaves the triangulation
// unchanged. A repeated position returns the existing id with created false; that may also be a
// vertex made where two constraints cross.
ConstrainedDelaunay::Inserted ConstrainedDelaunay::insert(double u, double v) {
    Inserted r;
    if (auto f = check_coordinate(u)) {
        r.failure = f;
        return r;
    }
    if (auto f = check_coordinate(v)) {
        r.failure = f;
        return r;
    }
    const std::uint32_t before = vertex_count();
    r.vertex = impl_->vertex_of_position(u, v);
    r.created = r.vertex == before;
    // Before the build the point is only recorded, and build() sizes vhe for all points at once.
    if (r.created && impl_->built) {
        impl_->vhe.push_back(kNone);
        impl_->insert_built(r.vertex);
    }
    return r;
}

void ConstrainedDelaunay::add_constraint(std::uint32_t a, std::uint32_t b) {
    if (a == b) return;
    // The smaller id goes into the upper half, so 7-3 and 3-7 give the same key and the second
    // call does nothing.
    const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
    if (!impl_->inserted.emplace(key, true).second) return;
    // While all points are on one line there is no triangle to work on, so the constraint waits
    // and a later successful build() inserts it.
    if (!impl_->built && !impl_->build()) {
        impl_->pending.push_back({a, b});
        return;
    }
    impl_->constrain(a, b);
}

TriangulationFaces ConstrainedDelaunay::faces() {
    TriangulationFaces out;
    Impl& m = *impl_;
    if (!m.built && !m.build()) return out;
    if (m.rounded) {
        for (std::uint32_t t = 0; t < m.tv.size() / 3; ++t) {
            for (std::uint32_t i = 0; i < 3; ++i) {
                // Tested again for each edge, because a flip may have given this slot other
                // corners in the meantime.
                if (!m.alive(t) || m.ghost(t)) break;
                const std::uint32_t h = 3 * t + i;
                if (!m.tc[h] && !m.ghost(m.tw[h] / 3)) m.legalize(m.tv[h], m.tv[next_he(h)]);
            }
        }
        m.rounded = false;
    }
    const auto slots = static_cast<std::uint32_t>(m.tv.size() / 3);
    // Real triangles are renumbered without gaps before the output is written, since a twin may be
    // in a later slot. Free and ghost slots keep kNone.
    std::vector<std::uint32_t> index(slots, kNone);
    std::uint32_t count = 0;
    for (std::uint32_t t = 0; t < slots; ++t)
        if (m.alive(t) && !m.ghost(t)) index[t] = count++;
    out.corners.reserve(3 * std::size_t{count});
    out.twins.reserve(3 * std::size_t{count});
    out.constrained.reserve(3 * std::size_t{count});
    for (std::uint32_t t = 0; t < slots; ++t) {
        if (index[t] == kNone) continue;
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t h = 3 * t + i;
            out.corners.push_back(m.tv[h]);
            const std::uint32_t g = m.tw[h];
            // A twin in a ghost marks the hull. Otherwise only the triangle number changes:
            // half-edge 28 is edge 1 of slot 9, and if that slot became triangle 2 it is written
            // as 7.
            out.twins.push_back(index[g / 3] == kNone ? kNoHalfEdge : 3 * index[g / 3] + g % 3);
            out.constrained.push_back(m.tc[h]);
        }
    }
    return out;
}

Delaunay delaunay(std::span<const double> xy) {
    Delaunay out;
    const std::size_t n = xy.size() / 2;
    ConstrainedDelaunay cdt;
    // Vertex ids skip repeated points, so this leads back to the first input index of each: for
    // points A, B, A, C it is 0, 1, 3. No constraints are added here, so no vertex lacks an entry.
    std::vector<std::uint32_t> point_of_vertex;
    point_of_vertex.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = cdt.insert(xy[2 * i], xy[2 * i + 1]);
        if (r.failure) {
            out.failure = r.failure;
            return out;
        }
        if (r.created) point_of_vertex.push_back(static_cast<std::uint32_t>(i));
    }
    TriangulationFaces f = cdt.faces();
    out.triangles = std::move(f.corners);
    for (std::uint32_t& v : out.triangles) v = point_of_vertex[v];
    out.halfedges = std::move(f.twins);
    // The hull: follow hull half-edges head to tail, counter-clockwise.
    std::uint32_t start = kNoHalfEdge;
    // Maps each hull vertex to the next one. With fewer than three distinct points, or all on one
    // line, there are no half-edges and the hull stays empty.
    std::unordered_map<std::uint32_t, std::uint32_t> hull_next;
    for (std::uint32_t h = 0; h < out.halfedges.size(); ++h) {
        if (out.halfedges[h] != kNoHalfEdge) continue;
        hull_next[out.triangles[h]] = out.triangles[next_he(h)];
        if (start == kNoHalfEdge) start = out.triangles[h];
    }
    if (start != kNoHalfEdge) {
        std::uint32_t v = start;
        do {
            out.hull.push_back(v);
            // at() throws if the chain breaks, and the size test in the loop condition ends a walk
            // that never comes back to its start.
            v = hull_next.at(v);
        } while (v != start && out.hull.size() <= hull_next.size());
    }
    return out;
}

}  // namespace orvanta::blocks
