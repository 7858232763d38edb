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

// Each neighbour follows the vertex in one face about it, so is listed once.
std::vector<std::uint8_t> flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, double reach) {
    std::vector<std::uint8_t> flat(stars.used.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stars.used.size(), 256), [&](const auto& r) {
        std::vector<Vec3> ring;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::uint32_t v = stars.used[i];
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

namespace {

// |p - y| for y = o + s d1 + t d2, with d1, d2 the differences of two corners to the corner o and s, t
// the weights of a point of the triangle, and a bound of every rounding added. The differences and
// products each round by a unit of the last place of their own size and the two subtractions by one of
// the running sum's, so each component of p - y is off by less than 6 units of the last place of
// |p - o| + s |d1| + t |d2| there; 8 are counted, and the length's own rounding on top.
double bound_at(const Vec3& w, const Vec3& d1, const Vec3& d2, double s, double t) {
    constexpr double kUnits = 8 * 0x1p-53;
    Vec3 r{}, e{};
    for (int a = 0; a < 3; ++a) {
        r[a] = (w[a] - s * d1[a]) - t * d2[a];
        e[a] = kUnits * ((std::fabs(w[a]) + s * std::fabs(d1[a])) + t * std::fabs(d2[a]));
    }
    return (norm(r) + norm(e)) * (1 + 1e-14) + 1e-300;
}

}  // namespace

double distance_bound(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const std::array<const Vec3*, 3> k{&a, &b, &c};
    double best = std::numeric_limits<double>::infinity();
    // The nearest point of each edge: a weight in [0, 1] places it on the edge exactly.
    for (int i = 0; i < 3; ++i) {
        const Vec3 &o = *k[i], &q = *k[(i + 1) % 3];
        const Vec3 w = hull_sub(p, o), d = hull_sub(q, o);
        const double len = hull_dot(d, d);
        double s = len > 0 ? hull_dot(w, d) / len : 0.0;
        s = std::isfinite(s) ? std::clamp(s, 0.0, 1.0) : 0.0;
        best = std::min(best, bound_at(w, d, Vec3{}, s, 0.0));
    }
    // The foot within the face, from the corner opposite the longest edge, solved once and corrected
    // once from its residual; taken only where its weights are surely those of a point of the triangle.
    // The weights are ratios of cross products: formed from dot products (Gram's determinant) they lose
    // twice the digits on a thin face, all of them on one 1e-8 as wide as it is long.
    const auto len2 = [&](int i) {
        const Vec3 d = hull_sub(*k[(i + 2) % 3], *k[(i + 1) % 3]);
        return hull_dot(d, d);
    };
    const int o = len2(0) >= len2(1) ? (len2(0) >= len2(2) ? 0 : 2) : (len2(1) >= len2(2) ? 1 : 2);
    const Vec3 &pivot = *k[o], w = hull_sub(p, pivot);
    const Vec3 d1 = hull_sub(*k[(o + 1) % 3], pivot), d2 = hull_sub(*k[(o + 2) % 3], pivot);
    const Vec3 n = hull_cross(d1, d2);
    const double nn = hull_dot(n, n);
    if (!(nn > 0) || !std::isfinite(nn)) return best;
    const auto solve = [&](const Vec3& r, double& s, double& t) {
        s += hull_dot(hull_cross(r, d2), n) / nn;
        t += hull_dot(hull_cross(d1, r), n) / nn;
    };
    double s = 0, t = 0;
    solve(w, s, t);
    Vec3 r{};
    for (int i = 0; i < 3; ++i) r[i] = (w[i] - s * d1[i]) - t * d2[i];
    solve(r, s, t);
    if (s >= 0 && t >= 0 && s + t <= 1 - 1e-15) best = std::min(best, bound_at(w, d1, d2, s, t));
    return best;
}

}  // namespace orvanta::blocks::hull_detail
