#pragma once

// What the stages of the convex hull share: the candidates (hull_filter.cpp), the exact build
// (hull_builder.hpp, hull.cpp) and the simplification with its final check (hull_simplify.cpp) make
// the same rounded plane tests and pass faces as corner triples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/blocks/hull.hpp"
#include "orvanta/core/error_free.hpp"
#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks::hull_detail {

using core::Vec3;
using core::orient3d;
using HullCorners = std::array<std::uint32_t, 3>;

inline constexpr std::uint32_t kHullNone = std::numeric_limits<std::uint32_t>::max();

inline Vec3 hull_sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 hull_cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double hull_dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(hull_dot(a, a)); }

// Ties between points are broken by their coordinates, least first, then by input index. Of points tied
// on a flat part of the hull the least is a corner of that part, so that points within a flat face or
// along a straight edge do not become vertices where a corner will do.
inline bool hull_before(std::span<const Vec3> p, std::uint32_t a, std::uint32_t b) {
    return p[a] < p[b] || (p[a] == p[b] && a < b);
}

// The rounding bound of the orientation determinant evaluated as a dot product with a cross product of
// rounded differences: the bound of the exact predicates' filter, a little wider.
inline constexpr double kSideBound = 8e-16;
// What products that underflow can lose, far more than a few of them: below it the exact test decides.
inline constexpr double kUnderflowBound = 0x1p-1060;
// What a rounded normal's components can lose to products in the subnormal range, added to its spread:
// each component errs by up to 2^-1074 there, a loss that a far point's difference multiplies.
inline constexpr double kSpreadFloor = 0x1p-1020;

// The normal (b - a) x (c - a) of the rounded differences, and its spread: the sum of the absolute
// products that form it, which bounds the rounding of every test made with it.
struct RoundedNormal {
    Vec3 n;
    double spread;
};

inline RoundedNormal rounded_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 u = hull_sub(b, a), w = hull_sub(c, a);
    return {hull_cross(u, w), (std::fabs(u[1] * w[2]) + std::fabs(u[2] * w[1])) +
                                  (std::fabs(u[2] * w[0]) + std::fabs(u[0] * w[2])) +
                                  (std::fabs(u[0] * w[1]) + std::fabs(u[1] * w[0]))};
}

// The normal (b - a) x (c - a) to within a few units of the last place of each component, with a
// spread that bounds every test made with it as rounded_normal's does. A long thin face's rounded
// normal errs by units of its products (about its length squared), far more than the normal (its area):
// every point near its plane would need the exact test. Here each difference is kept with its tail and
// each component's products with theirs: with u the unit roundoff and S_i the sum of the component's two
// products, the component errs by less than u |n_i| + 28 u^2 S_i (the terms of first order in a tail
// are each below u S_i, four u S_i in all, summed in six roundings; the second-order ones below u^2 S_i),
// counted as 2 u |n_i| + 64 u^2 S_i, with 2^-1000 for what tails in the subnormal range lose. A test
// n . fl(q - a) then errs by less than (4.01 u sum |n_i| + 1.01 sum e_i) max |q_i - a_i|: the spread
// is that over kSideBound.
// Also n + low, the normal to within the first part of low_err, summed over the components.
struct AccurateNormal {
    Vec3 n;
    double spread;
    Vec3 low;
    double low_err;
};

// The side of q against a face whose corners share one coordinate exactly (a side of a box or a cut of
// a grid that is not turned), from its normal n (rounded or accurate) and that normal's spread: 1 above,
// 0 on, -1 below, exactly, or kSideUntold. Such a face lies in a plane of that axis, the other two
// components of n are exactly zero, and the test is n's third component times q's offset along the axis,
// whose sign the rounded subtraction keeps (zero only for equal coordinates). The component's own sign is
// sure once it exceeds the rounding of the products that form it; a product that underflows is not told.
inline constexpr int kSideUntold = 2;
inline int axis_plane_side(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& n, double spread, const Vec3& q) {
    for (int axis = 0; axis < 3; ++axis) {
        if (a[axis] != b[axis] || a[axis] != c[axis]) continue;
        if (!(std::fabs(n[axis]) > 2e-15 * spread + kUnderflowBound)) return kSideUntold;
        const double offset = q[axis] - a[axis];
        if (offset == 0) return 0;
        const double height = n[axis] * offset;
        return height > 0 ? 1 : height < 0 ? -1 : kSideUntold;
    }
    return kSideUntold;
}

inline AccurateNormal accurate_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
    constexpr double u = 0x1p-53;
    double d1[3], t1[3], d2[3], t2[3];
    for (int i = 0; i < 3; ++i) {
        core::two_sum(b[i], -a[i], d1[i], t1[i]);
        core::two_sum(c[i], -a[i], d2[i], t2[i]);
    }
    AccurateNormal out{};
    double err = 0, size = 0;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        double big, big_tail, small, small_tail, s, s_tail;
        core::two_product(d1[j], d2[k], big, big_tail);
        core::two_product(d1[k], d2[j], small, small_tail);
        core::two_sum(big, -small, s, s_tail);
        const double tails = ((s_tail + (big_tail - small_tail)) + (d1[j] * t2[k] + t1[j] * d2[k])) -
                             (d1[k] * t2[j] + t1[k] * d2[j]);
        core::two_sum(s, tails, out.n[i], out.low[i]);
        err += 2 * u * std::fabs(out.n[i]) + 64 * u * u * (std::fabs(big) + std::fabs(small)) + 0x1p-1000;
        out.low_err += 32 * u * u * (std::fabs(big) + std::fabs(small)) + 0x1p-1000;
        size += std::fabs(out.n[i]);
    }
    out.spread = (4.01 * u * size + 1.01 * err) / kSideBound * (1 + 1e-12);
    out.low_err = 1.01 * out.low_err + 70 * u * u * size;
    return out;
}

// The sign of n . (q - a) for accurate_normal's n, low and low_err where a second, compensated test
// decides it, else 0. Each difference is kept with its tail and each product with its own, the leading
// products summed exactly: what is left are terms of first order in u, each below about 2 u |n_i| |w_i|,
// summed in floating point (under 60 u^2 sum |n_i| |w_i|), the products of second order dropped or
// rounded (under 5 u^2 of it), and the normal's own error (the first part of low_err, times |w_i|).
// low_err holds all of these per unit of max |w_i|; 2^-1040 covers what tails in the subnormal range lose.
inline int refined_height_sign(const Vec3& n, const Vec3& low, double low_err, const Vec3& a, const Vec3& q) {
    double w[3], wt[3], big[3], tail[3];
    for (int i = 0; i < 3; ++i) {
        core::two_sum(q[i], -a[i], w[i], wt[i]);
        core::two_product(n[i], w[i], big[i], tail[i]);
    }
    double s1, e1, s2, e2;
    core::two_sum(big[0], big[1], s1, e1);
    core::two_sum(s1, big[2], s2, e2);
    const double rest = (e1 + e2) + ((tail[0] + tail[1]) + tail[2]) +
                        ((n[0] * wt[0] + n[1] * wt[1]) + n[2] * wt[2]) + ((low[0] * w[0] + low[1] * w[1]) + low[2] * w[2]);
    const double value = s2 + rest;
    const double reach = std::max(std::max(std::fabs(w[0]), std::fabs(w[1])), std::fabs(w[2]));
    const double bound = low_err * reach * (1 + 1e-12) + 0x1p-1040;
    if (std::fabs(value) * (1 - 0x1p-52) > bound) return value > 0 ? 1 : -1;
    return 0;
}

// The rounded test n . (q - a) of a point q against a plane through a, and the bound of its rounding.
inline double rounded_height(double nx, double ny, double nz, double spread, const Vec3& a, const Vec3& q, double& value) {
    const double wx = q[0] - a[0], wy = q[1] - a[1], wz = q[2] - a[2];
    value = (nx * wx + ny * wy) + nz * wz;
    return kSideBound * (spread + kSpreadFloor) * std::max(std::max(std::fabs(wx), std::fabs(wy)), std::fabs(wz)) +
           kUnderflowBound;
}

// The least the length of a face's exact normal can be, from the rounded normal and its spread: the
// rounding of every component is within a few units of the last place of the spread.
inline double normal_length_floor(const RoundedNormal& r) {
    return std::max(0.0, norm(r.n) * (1 - 0x1p-50) - 1e-15 * r.spread);
}

// A proved upper bound of the distance from p to the triangle a, b, c: the length of p - y for a point y
// that lies in the triangle exactly, with every rounding of it added. It is near the true distance
// wherever the triangle is not too thin to place y well, and never below it.
double distance_bound(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

// The sample filter's tests, which the driver also makes.

// The starting tetrahedron over the points not excluded; every search keeps the later point on ties.
// Returns f, e, d, l, the tolerance (1e-9 of the distance from f to e) and its test of flatness: whether
// they span space by more than it.
struct HullStart {
    std::array<std::uint32_t, 4> corners;
    bool spans;
    double tau;
};

HullStart starting_tetrahedron(std::span<const Vec3> points, const std::vector<std::uint8_t>& excluded);
std::array<std::uint32_t, 4> corner_start(std::span<const Vec3> points, const std::vector<std::uint8_t>& excluded,
                                          const std::array<std::uint32_t, 4>& fallback, double tau);
int hull_scale(const Vec3& low, const Vec3& high);

// A face of a polytope of the cloud's points as a test from a common origin: n . (p - origin) against
// its value at the face's first corner, n the rounded normal, within a bound of every rounding (of the
// normal against the exact one, of both differences to the origin and of both products: about 12 units
// of the last place times the normal's spread times the reach of the differences, taken three times
// over). A point is strictly inside only where it lies below every face by more than the bound.
struct HullPlane {
    double nx, ny, nz, below;
};

bool inner_planes(const std::vector<Vec3>& corners, const Vec3& origin, double reach, std::vector<HullPlane>& planes);
bool strictly_inside(const std::vector<HullPlane>& planes, const Vec3& origin, const Vec3& p);

// The simplification.

// The vertices of a hull in ascending order and the faces about each: for corner s of face f, the
// next two corners and f, listed under the corner's vertex, so that a vertex's are read in one run.
struct HullStars {
    struct Corner {
        std::uint32_t next, after, face;
    };
    std::vector<std::uint32_t> used, place, first;
    std::vector<Corner> link;

    HullStars(const std::vector<HullCorners>& faces, std::size_t n) : place(n, kHullNone) {
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) place[k] = 0;
        for (std::uint32_t k = 0; k < n; ++k)
            if (place[k] == 0) place[k] = static_cast<std::uint32_t>(used.size()), used.push_back(k);
        first.assign(used.size() + 1, 0);
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) ++first[place[k] + 1];
        for (std::size_t i = 0; i < used.size(); ++i) first[i + 1] += first[i];
        link.resize(first.back());
        std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
        for (std::uint32_t f = 0; f < faces.size(); ++f)
            for (int s = 0; s < 3; ++s) link[at[place[faces[f][s]]]++] = {faces[f][(s + 1) % 3], faces[f][(s + 2) % 3], f};
    }
};

// Which vertices lie within `reach` of the hull of their neighbours, by a search that says no where it
// cannot tell: the candidates of the simplification, whose removals the final check proves.
std::vector<std::uint8_t> flat_vertices(const std::vector<Vec3>& cloud, const HullStars& stars, double reach);

}  // namespace orvanta::blocks::hull_detail
