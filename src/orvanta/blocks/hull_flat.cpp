#include "orvanta/blocks/hull_detail.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/hull_builder.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks::hull_detail {
namespace {

// The point of the segment or triangle spanned by the first `size` corners nearest the origin; the
// corners are cut to those of the nearest point's part (a corner, an edge or the whole).
struct NearSimplex {
    std::array<Vec3, 3> w;
    int size;
};

Vec3 hull_along(const Vec3& a, const Vec3& d, double t) { return {a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]}; }

Vec3 nearest_on_segment(NearSimplex& s) {
    const Vec3 a = s.w[0], ab = hull_sub(s.w[1], a);
    const double len = hull_dot(ab, ab), t = -hull_dot(a, ab);
    if (!(len > 0) || t <= 0) return s.size = 1, a;
    if (t >= len) return s.w[0] = s.w[1], s.size = 1, s.w[0];
    return hull_along(a, ab, t / len);
}

Vec3 nearest_on_triangle(NearSimplex& s) {
    const Vec3 a = s.w[0], b = s.w[1], c = s.w[2];
    const Vec3 ab = hull_sub(b, a), ac = hull_sub(c, a);
    const double d1 = -hull_dot(ab, a), d2 = -hull_dot(ac, a);
    if (d1 <= 0 && d2 <= 0) return s.size = 1, a;
    const double d3 = -hull_dot(ab, b), d4 = -hull_dot(ac, b);
    if (d3 >= 0 && d4 <= d3) return s.w[0] = b, s.size = 1, b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return s.size = 2, hull_along(a, ab, d1 / (d1 - d3));
    const double d5 = -hull_dot(ab, c), d6 = -hull_dot(ac, c);
    if (d6 >= 0 && d5 <= d6) return s.w[0] = c, s.size = 1, c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return s.w[1] = c, s.size = 2, hull_along(a, ac, d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
        return s.w[0] = b, s.w[1] = c, s.size = 2, hull_along(b, hull_sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // Inside the face, by the weights. On a long thin face they lose va, vb, vc to cancellation, so they
    // can place inside it a point that lies beside it, which the plane alone would measure too near: the
    // side of each edge within the plane, from the normal crossed with the edge, holds to rounding of the
    // point's height only.
    const double sum = va + vb + vc;
    const Vec3 n = hull_cross(ab, ac), bc = hull_sub(c, b);
    const double nn = hull_dot(n, n);
    const auto beside = [&](const Vec3& from, const Vec3& along) {
        return hull_dot(hull_cross(n, along), from) > 0;
    };
    if (!(sum > 0) || !std::isfinite(sum) || !(nn > 0) || !std::isfinite(nn) || beside(a, ab) || beside(b, bc) ||
        beside(c, hull_sub(a, c))) {
        // A triangle too thin for its plane, or a point beside it: the nearest of its edges.
        Vec3 best{};
        double best_len = std::numeric_limits<double>::infinity();
        NearSimplex out{};
        for (int k = 0; k < 3; ++k) {
            NearSimplex e{{s.w[k], s.w[(k + 1) % 3], {}}, 2};
            const Vec3 x = nearest_on_segment(e);
            if (hull_dot(x, x) < best_len) best_len = hull_dot(x, x), best = x, out = e;
        }
        s = out;
        return best;
    }
    // The foot of the origin on the plane. The normal's tilt about the long edge is known only to
    // rounding over the face's width: the foot is taken from the nearest point of the long edge's line,
    // so that tilt is multiplied by the distance from that line only.
    const double lab = hull_dot(ab, ab), lac = hull_dot(ac, ac), lbc = hull_dot(bc, bc);
    const auto [from, along] = lab >= lac && lab >= lbc ? std::pair{a, ab} : lac >= lbc ? std::pair{a, ac} : std::pair{b, bc};
    const Vec3 q = hull_along(from, along, -hull_dot(from, along) / hull_dot(along, along));
    const double t = hull_dot(n, q) / nn;
    return {t * n[0], t * n[1], t * n[2]};
}

}  // namespace

double distance_to_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    NearSimplex s{{hull_sub(a, p), hull_sub(b, p), hull_sub(c, p)}, 3};
    return norm(nearest_on_triangle(s));
}

namespace {

// Whether the origin lies within `reach` of the hull of the points: a search for the nearest point of
// that hull that moves through segments and triangles of the points (each a part of the hull, so each
// distance found bounds the hull's from above) and stops once one is within reach, once no point of
// the hull can be (a lower bound from the support plane), or once it stops gaining. Where it cannot
// tell it says no, which only keeps a vertex.
bool origin_within_hull(const std::vector<Vec3>& w, double reach) {
    if (w.empty()) return false;
    const double reach2 = reach * reach;
    NearSimplex s{{w[0], {}, {}}, 1};
    Vec3 x = w[0];
    for (int step = 0; step < 64; ++step) {
        const double xx = hull_dot(x, x);
        if (xx <= reach2) return true;
        std::size_t best = 0;
        double low = hull_dot(x, w[0]);
        for (std::size_t i = 1; i < w.size(); ++i)
            if (const double v = hull_dot(x, w[i]); v < low) low = v, best = i;
        if (low > 0 && low * low > reach2 * xx) return false;
        if (xx - low <= 1e-12 * xx) return false;
        Vec3 next{};
        if (s.size < 3) {
            s.w[s.size++] = w[best];
            next = s.size == 2 ? nearest_on_segment(s) : nearest_on_triangle(s);
        } else {
            // Of the faces of the tetrahedron with the new point, the one nearest the origin.
            double best_len = std::numeric_limits<double>::infinity();
            NearSimplex kept{};
            for (int k = 0; k < 3; ++k) {
                NearSimplex f{{s.w[k], s.w[(k + 1) % 3], w[best]}, 3};
                const Vec3 y = nearest_on_triangle(f);
                if (hull_dot(y, y) < best_len) best_len = hull_dot(y, y), next = y, kept = f;
            }
            s = kept;
        }
        if (!(hull_dot(next, next) < xx)) return false;
        x = next;
    }
    return false;
}

}  // namespace

// Which vertices lie within the tolerance of the hull of their neighbours (each neighbour follows the
// vertex in one face about it, so is listed once), leaving out those in `flagged`.
std::vector<std::uint8_t> flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, double tau,
                                        const std::vector<std::uint8_t>& flagged) {
    // Within the tolerance, with room for the rounding of the distance.
    const double reach = tau * (1 - 1e-3);
    std::vector<std::uint8_t> flat(stars.used.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stars.used.size(), 256), [&](const auto& r) {
        std::vector<Vec3> ring;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::uint32_t v = stars.used[i];
            if (flagged[v]) continue;
            ring.clear();
            Vec3 normal{};
            for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) {
                const HullStars::Corner& at = stars.link[j];
                const Vec3 a = hull_sub(cloud[at.next], cloud[v]), b = hull_sub(cloud[at.after], cloud[v]);
                const Vec3 c = hull_cross(a, b);
                for (int k = 0; k < 3; ++k) normal[k] += c[k];
                ring.push_back(a);
            }
            // Most vertices have every neighbour well below the plane the faces about them lean to.
            double low = std::numeric_limits<double>::infinity();
            for (const Vec3& w : ring) low = std::min(low, -hull_dot(normal, w));
            if (low > 0 && low * low > reach * reach * hull_dot(normal, normal)) continue;
            flat[i] = origin_within_hull(ring, reach);
        }
    });
    return flat;
}

FlatGroups flat_groups(const std::vector<Vec3>& cloud, const std::vector<HullCorners>& faces, const HullStars& stars,
                       const std::vector<std::uint8_t>& flat) {
    const std::size_t m = stars.used.size();
    std::vector<std::uint32_t> up(m);
    for (std::size_t i = 0; i < m; ++i) up[i] = static_cast<std::uint32_t>(i);
    const auto root = [&](std::uint32_t i) {
        while (up[i] != i) i = up[i] = up[up[i]];
        return i;
    };
    // Flat vertices joined by an edge, or facing each other across one, are in one set: the faces about
    // each set then meet the rest of the hull only.
    for (std::uint32_t i = 0; i < m; ++i)
        if (flat[i])
            for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) {
                const HullStars::Corner& c = stars.link[j];
                if (const std::uint32_t o = stars.place[c.next]; flat[o]) up[root(i)] = root(o);
                const std::uint32_t across = stars.face_with(c.after, c.next);
                for (std::uint32_t k : faces[across])
                    if (const std::uint32_t o = stars.place[k]; flat[o]) up[root(i)] = root(o);
            }
    FlatGroups g;
    g.of.assign(m, kHullNone);
    std::vector<std::uint32_t> named(m, kHullNone);
    const auto widen = [](std::pair<Vec3, Vec3>& b, const Vec3& p) {
        for (int a = 0; a < 3; ++a) b.first[a] = std::min(b.first[a], p[a]), b.second[a] = std::max(b.second[a], p[a]);
    };
    for (std::uint32_t i = 0; i < m; ++i) {
        if (!flat[i]) continue;
        const std::uint32_t r = root(i);
        const Vec3& v = cloud[stars.used[i]];
        if (named[r] == kHullNone) named[r] = static_cast<std::uint32_t>(g.boxes.size()), g.boxes.push_back({v, v});
        g.of[i] = named[r];
        widen(g.boxes[named[r]], v);
        for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) widen(g.boxes[named[r]], cloud[stars.link[j].next]);
    }
    if (g.boxes.empty()) return g;
    Vec3 high = g.boxes[0].second;
    g.low = g.boxes[0].first;
    for (const auto& [lo, hi] : g.boxes)
        for (int a = 0; a < 3; ++a) g.low[a] = std::min(g.low[a], lo[a]), high[a] = std::max(high[a], hi[a]);
    g.cells = static_cast<int>(std::clamp(std::cbrt(double(g.boxes.size())), 1.0, 64.0));
    for (int a = 0; a < 3; ++a) g.cell[a] = high[a] > g.low[a] ? (high[a] - g.low[a]) / g.cells : 1.0;
    const std::size_t count = std::size_t(g.cells) * g.cells * g.cells;
    std::vector<std::vector<std::uint32_t>> in(count);
    for (std::uint32_t b = 0; b < g.boxes.size(); ++b) {
        const auto& [lo, hi] = g.boxes[b];
        for (int x = g.index(lo[0], 0); x <= g.index(hi[0], 0); ++x)
            for (int y = g.index(lo[1], 1); y <= g.index(hi[1], 1); ++y)
                for (int z = g.index(lo[2], 2); z <= g.index(hi[2], 2); ++z)
                    in[(std::size_t(x) * g.cells + y) * g.cells + z].push_back(b);
    }
    g.start.assign(count + 1, 0);
    for (std::size_t c = 0; c < count; ++c) {
        g.start[c + 1] = g.start[c] + static_cast<std::uint32_t>(in[c].size());
        g.listed.insert(g.listed.end(), in[c].begin(), in[c].end());
    }
    return g;
}

// Defers the flat vertices for the next build to take its points from the others, and returns
// whether it can begin. The next build takes only the other vertices as it grows; every other point
// is deferred, taken only where it lies more than the tolerance above the hull that build finishes, or
// left out (kInside) where it is inside the hull of this build and outside every box of flat vertices.
bool defer_flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, const std::vector<std::uint8_t>& flat,
                         const FlatGroups& groups, const std::vector<std::uint32_t>& surface,
                         std::vector<std::uint8_t>& flagged, std::vector<std::uint8_t>& excluded) {
    const std::size_t n = cloud.size();
    std::vector<std::uint8_t> role(n, 0);
    constexpr std::uint8_t kEye = 1, kFlat = 2, kSurface = 3;
    for (std::uint32_t k : surface) role[k] = kSurface;
    for (std::size_t i = 0; i < stars.used.size(); ++i) role[stars.used[i]] = flat[i] ? kFlat : kEye;
    {
        // The other vertices must span space for the next build to begin.
        std::vector<std::uint8_t> others(n);
        for (std::size_t k = 0; k < n; ++k) others[k] = role[k] != kEye;
        if (!starting_tetrahedron(cloud, others).spans) return false;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const auto& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            switch (role[k]) {
                case kEye: excluded[k] = 0; break;
                case kFlat: excluded[k] = HullBuilder::kDeferred, flagged[k] = 1; break;
                case kSurface: excluded[k] = HullBuilder::kDeferred; break;
                default: {
                    // A point dropped beside a segment is deferred; every other lies inside this hull.
                    bool boxed = excluded[k] == HullBuilder::kOut;
                    if (!boxed) groups.boxes_holding(cloud[k], [&](std::uint32_t) { boxed = true; });
                    excluded[k] = boxed ? HullBuilder::kDeferred : HullBuilder::kInside;
                }
            }
        }
    });
    return true;
}

namespace {

// The face a, b, c with its plane, for testing whether points lie within tau of it.
struct TauPlane {
    Vec3 a, b, c;
    RoundedNormal r;
    double within;  // tau times the least length of the exact normal
};

TauPlane tau_plane(const Vec3& a, const Vec3& b, const Vec3& c, double tau) {
    const RoundedNormal r = rounded_normal(a, b, c);
    return {a, b, c, r, tau * normal_length_floor(r)};
}

// Whether a point may lie within tau of the face: where not, its nearest part of a hull is elsewhere.
bool may_be_near(const TauPlane& f, const Vec3& p, double tau) {
    double value;
    const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
    if (value - bound > f.within || value + bound < -f.within) return false;
    // With room for the rounding of the distance.
    return distance_to_triangle(p, f.a, f.b, f.c) <= tau * (1 + 1e-3);
}

// Whether a point within tau of a hull surely stays within tau of it once the faces `gone` are replaced
// by a patch, `kept` being the patch (its first `patch` faces) and the faces kept about its rim. More
// than tau above a face of the patch leaves it out (no face kept can have it so). A point that may lie
// within tau of a face gone (so within `box` widened by tau) stays where it lies above none of `kept`,
// or within tau of one; any other has its nearest part of the hull elsewhere.
bool surely_held(const std::vector<TauPlane>& kept, std::size_t patch, const std::vector<TauPlane>& gone,
                 const std::pair<Vec3, Vec3>& box, const Vec3& p, double tau) {
    for (std::size_t j = 0; j < patch; ++j) {
        const TauPlane& f = kept[j];
        double value;
        const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
        if (value + bound > f.within) return false;
    }
    const double reach = 2 * tau;
    for (int a = 0; a < 3; ++a)
        if (p[a] < box.first[a] - reach || p[a] > box.second[a] + reach) return true;
    if (std::none_of(gone.begin(), gone.end(), [&](const TauPlane& f) { return may_be_near(f, p, tau); })) return true;
    bool above = false;
    for (const TauPlane& f : kept) {
        double value;
        const double bound = rounded_height(f.r.n[0], f.r.n[1], f.r.n[2], f.r.spread, f.a, p, value);
        if (value + bound <= 0) continue;
        above = true;
        if (distance_to_triangle(p, f.a, f.b, f.c) <= tau * (1 - 1e-3)) return true;
    }
    return !above;
}

}  // namespace

// Removes each set of flat vertices from a hull of many vertices where that can be done in place: the
// faces about the set are replaced by the faces, facing the same way, of the hull built from their
// neighbours, with the points in the set's box deferred. A set is kept where that patch does not
// meet the rest of the hull edge to edge and convex across every edge, or would share a new vertex
// with another set's patch, or may leave a point near the hull more than tau above it.
void remove_flat_vertices(const std::vector<Vec3>& cloud, std::vector<HullCorners>& faces, const HullStars& stars,
                          const FlatGroups& groups, const std::vector<std::uint32_t>& surface,
                          const std::vector<std::uint8_t>& excluded, double tau, const std::array<std::uint32_t, 4>& anchors) {
    const std::size_t sets = groups.boxes.size();
    std::vector<std::uint32_t> star_of(faces.size(), kHullNone);
    std::vector<std::vector<std::uint32_t>> members(sets), boxed(sets);
    for (std::uint32_t i = 0; i < stars.used.size(); ++i) {
        if (groups.of[i] == kHullNone) continue;
        members[groups.of[i]].push_back(stars.used[i]);
        for (std::uint32_t j = stars.first[i]; j < stars.first[i + 1]; ++j) star_of[stars.link[j].face] = groups.of[i];
    }
    // The points that are not vertices in each box, in input order.
    for (std::uint32_t k = 0; k < cloud.size(); ++k)
        if (stars.place[k] == kHullNone && excluded[k] != HullBuilder::kInside)
            groups.boxes_holding(cloud[k], [&](std::uint32_t b) { boxed[b].push_back(k); });
    struct Patch {
        bool ok = false;
        // The patch's faces, and the faces kept about its rim's vertices.
        std::vector<HullCorners> faces, beside;
        std::vector<std::uint32_t> stars, fresh;
    };
    std::vector<Patch> patches(sets);
    tbb::parallel_for(std::size_t{0}, sets, [&](std::size_t set) {
        Patch& out = patches[set];
        for (std::uint32_t v : members[set])
            for (std::uint32_t j = stars.first[stars.place[v]]; j < stars.first[stars.place[v] + 1]; ++j)
                out.stars.push_back(stars.link[j].face);
        std::sort(out.stars.begin(), out.stars.end());
        out.stars.erase(std::unique(out.stars.begin(), out.stars.end()), out.stars.end());
        // The rim: edges of the faces about the set whose other face is not about it, with the far corner
        // of that face. The neighbours are the corners of those faces that are not in the set.
        struct Rim {
            std::uint32_t a, b, far;
        };
        std::vector<Rim> rim;
        std::vector<std::uint32_t> local;
        for (std::uint32_t f : out.stars)
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t a = faces[f][s], b = faces[f][(s + 1) % 3];
                if (groups.of[stars.place[a]] != set) local.push_back(a);
                const std::uint32_t across = stars.face_with(b, a);
                if (star_of[across] == set) continue;
                if (star_of[across] != kHullNone) return;  // beside another set
                std::uint32_t far = faces[across][0];
                for (std::uint32_t k : faces[across])
                    if (k != a && k != b) far = k;
                rim.push_back({a, b, far});
            }
        {
            // The faces kept about the rim: a point beside a rim edge, where the patch may meet the rest
            // nearly flat, is measured against both sides.
            std::vector<std::uint32_t> kept;
            for (const Rim& e : rim)
                for (std::uint32_t j = stars.first[stars.place[e.a]]; j < stars.first[stars.place[e.a] + 1]; ++j)
                    if (star_of[stars.link[j].face] != set) kept.push_back(stars.link[j].face);
            std::sort(kept.begin(), kept.end());
            kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
            for (std::uint32_t f : kept) out.beside.push_back(faces[f]);
        }
        // The neighbours of a flat vertex may lie in one plane: a vertex of the hull away from them, which
        // lies below every face the patch can have, makes theirs a solid hull.
        // Of the starting corners that are vertices outside the set, one that is not a neighbour: where
        // the neighbours lie in one plane, one of the four lies off it.
        std::sort(local.begin(), local.end());
        std::uint32_t anchor = kHullNone;
        bool any = false;
        for (std::uint32_t k : anchors) {
            if (stars.place[k] == kHullNone || groups.of[stars.place[k]] == set) continue;
            any = true;
            if (anchor == kHullNone && !std::binary_search(local.begin(), local.end(), k)) anchor = k;
        }
        if (!any) return;
        if (anchor != kHullNone) local.push_back(anchor);
        std::sort(local.begin(), local.end());
        local.erase(std::unique(local.begin(), local.end()), local.end());
        const std::size_t eyes = local.size();
        for (std::uint32_t v : members[set]) local.push_back(v);
        local.insert(local.end(), boxed[set].begin(), boxed[set].end());
        std::vector<Vec3> pts(local.size());
        for (std::size_t k = 0; k < local.size(); ++k) pts[k] = cloud[local[k]];
        std::vector<std::uint8_t> deferred(local.size(), HullBuilder::kDeferred);
        std::fill(deferred.begin(), deferred.begin() + static_cast<std::ptrdiff_t>(eyes), 0);
        const HullStart start = starting_tetrahedron(pts, deferred);
        if (eyes < 4 || !start.spans) return;
        HullBuilder builder(pts, tau);
        const std::vector<HullCorners> hull = builder.build(corner_start(pts, deferred, start.corners, tau), deferred);
        // Each rim edge by its local corners, and the hull's directed edges.
        const auto at = [&](std::uint32_t k) {
            return static_cast<std::uint32_t>(std::lower_bound(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(eyes), k) - local.begin());
        };
        std::vector<std::array<std::uint32_t, 3>> edges;
        for (std::uint32_t f = 0; f < hull.size(); ++f)
            for (int s = 0; s < 3; ++s) edges.push_back({hull[f][s], hull[f][(s + 1) % 3], f});
        std::sort(edges.begin(), edges.end());
        const auto face_of = [&](std::uint32_t a, std::uint32_t b) {
            const auto it = std::lower_bound(edges.begin(), edges.end(), std::array<std::uint32_t, 3>{a, b, 0});
            return it != edges.end() && (*it)[0] == a && (*it)[1] == b ? (*it)[2] : kHullNone;
        };
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rim_edges;
        for (const Rim& e : rim) rim_edges.push_back({at(e.a), at(e.b)});
        std::sort(rim_edges.begin(), rim_edges.end());
        const auto on_rim = [&](std::uint32_t a, std::uint32_t b) {
            return std::binary_search(rim_edges.begin(), rim_edges.end(), std::pair{a, b});
        };
        // The patch: the faces reached from the rim's own faces without crossing the rim.
        std::vector<std::uint8_t> in(hull.size(), 0);
        std::vector<std::uint32_t> walk;
        for (const Rim& e : rim) {
            const Vec3 &a = cloud[e.a], &b = cloud[e.b];
            const std::uint32_t f = face_of(at(e.a), at(e.b));
            if (f == kHullNone) return;
            // Convex across the rim: the far corner of the face outside on or below the patch's face.
            std::uint32_t third = hull[f][0];
            for (std::uint32_t k : hull[f])
                if (k != at(e.a) && k != at(e.b)) third = k;
            if (orient3d(a.data(), b.data(), pts[third].data(), cloud[e.far].data()) < 0) return;
            if (!in[f]) in[f] = 1, walk.push_back(f);
        }
        for (std::size_t w = 0; w < walk.size(); ++w) {
            const HullCorners& f = hull[walk[w]];
            for (int s = 0; s < 3; ++s) {
                const std::uint32_t a = f[s], b = f[(s + 1) % 3];
                if (on_rim(b, a)) return;  // the rim does not bound the patch
                if (on_rim(a, b)) continue;
                const std::uint32_t g = face_of(b, a);
                if (g != kHullNone && !in[g]) in[g] = 1, walk.push_back(g);
            }
        }
        std::vector<Vec3> corners(3);
        for (std::uint32_t f = 0; f < hull.size(); ++f) {
            if (!in[f]) continue;
            HullCorners fc{local[hull[f][0]], local[hull[f][1]], local[hull[f][2]]};
            if (anchor != kHullNone && std::find(fc.begin(), fc.end(), anchor) != fc.end()) return;
            for (int s = 0; s < 3; ++s) corners[s] = cloud[fc[s]];
            if (core::triangle_is_degenerate(corners, {0, 1, 2}) || core::triangle_is_degenerate(corners, {1, 2, 0}) ||
                core::triangle_is_degenerate(corners, {2, 0, 1}))
                return;
            out.faces.push_back(fc);
            for (std::uint32_t s = 0; s < 3; ++s)
                if (hull[f][s] >= eyes) out.fresh.push_back(fc[s]);
        }
        std::sort(out.fresh.begin(), out.fresh.end());
        out.fresh.erase(std::unique(out.fresh.begin(), out.fresh.end()), out.fresh.end());
        out.ok = true;
    });
    // Taken in order of sets: a new vertex is in one patch only, and the points near the hull outside
    // the patch's box are tested against it.
    std::vector<std::uint8_t> claimed(cloud.size(), 0), gone(faces.size(), 0);
    std::vector<HullCorners> added;
    for (std::size_t set = 0; set < sets; ++set) {
        Patch& patch = patches[set];
        if (!patch.ok) continue;
        if (std::any_of(patch.fresh.begin(), patch.fresh.end(), [&](std::uint32_t k) { return claimed[k] != 0; })) continue;
        if (surface.size() * patch.faces.size() > (std::size_t{1} << 24)) continue;
        // The patch with the faces kept about its rim.
        std::vector<TauPlane> planes;
        planes.reserve(patch.faces.size() + patch.beside.size());
        for (const auto* list : {&patch.faces, &patch.beside})
            for (const HullCorners& fc : *list) planes.push_back(tau_plane(cloud[fc[0]], cloud[fc[1]], cloud[fc[2]], tau));
        std::vector<TauPlane> replaced;
        for (std::uint32_t f : patch.stars) replaced.push_back(tau_plane(cloud[faces[f][0]], cloud[faces[f][1]], cloud[faces[f][2]], tau));
        // Whether any point may be left farther than tau out: the answer does not depend on how it is split.
        const bool near = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, surface.size(), 4096), false,
            [&](const auto& r, bool any) {
                for (std::size_t i = r.begin(); i != r.end() && !any; ++i) any = !surely_held(planes, patch.faces.size(), replaced, groups.boxes[set], cloud[surface[i]], tau);
                return any;
            },
            [](bool x, bool y) { return x || y; });
        if (near) continue;
        for (std::uint32_t k : patch.fresh) claimed[k] = 1;
        for (std::uint32_t f : patch.stars) gone[f] = 1;
        added.insert(added.end(), patch.faces.begin(), patch.faces.end());
    }
    std::size_t to = 0;
    for (std::size_t f = 0; f < faces.size(); ++f)
        if (!gone[f]) faces[to++] = faces[f];
    faces.resize(to);
    faces.insert(faces.end(), added.begin(), added.end());
}

}  // namespace orvanta::blocks::hull_detail
