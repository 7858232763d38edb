#include "orvanta/core/predicates.hpp"

#include "orvanta/core/error_free.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orvanta::core {
namespace {

// Expansion arithmetic: a value is a sum of non-overlapping doubles in increasing magnitude.
// Only reached when the floating-point filter cannot decide, so plain vectors are fine here.
using Expansion = std::vector<double>;

// A sum of two expansions, merged by magnitude and carried with exact sums; zeros are dropped. The
// routines work on arrays, so that the determinant the hull asks for most allocates nothing.
int sum_into(int elen, const double* e, int flen, const double* f, double* h) {
    const auto smaller = [](double x, double y) { return std::fabs(x) < std::fabs(y); };
    int i = 0, j = 0, out = 0;
    double q;
    if (elen == 0 && flen == 0) return 0;
    const auto next = [&] { return (j >= flen || (i < elen && smaller(e[i], f[j]))) ? e[i++] : f[j++]; };
    q = next();
    while (i < elen || j < flen) {
        const double c = next();
        double sum, err;
        two_sum(q, c, sum, err);
        h[out] = err;
        out += err != 0;
        q = sum;
    }
    if (q != 0 || out == 0) h[out++] = q;
    return out;
}

// An expansion times one double.
int scale_into(int elen, const double* e, double b, double* h) {
    if (elen == 0 || b == 0) return 0;
    int out = 0;
    double q, low;
    two_product(e[0], b, q, low);
    if (low != 0) h[out++] = low;
    for (int i = 1; i < elen; ++i) {
        double hi, lo, sum, err;
        two_product(e[i], b, hi, lo);
        two_sum(q, lo, sum, err);
        h[out] = err;
        out += err != 0;
        two_sum(hi, sum, q, err);
        h[out] = err;
        out += err != 0;
    }
    if (q != 0 || out == 0) h[out++] = q;
    return out;
}

// a - b exactly, as an expansion of at most two parts.
int diff_into(double a, double b, double* h) {
    double x, y;
    two_sum(a, -b, x, y);
    int out = 0;
    if (y != 0) h[out++] = y;
    if (x != 0) h[out++] = x;
    return out;
}

// e * f for expansions of at most two parts each (at most 8 parts).
int product_into(int elen, const double* e, int flen, const double* f, double* h) {
    double first[4], second[4];
    const int a = flen > 0 ? scale_into(elen, e, f[0], first) : 0;
    const int b = flen > 1 ? scale_into(elen, e, f[1], second) : 0;
    return sum_into(a, first, b, second, h);
}

// x1 * y2 - x2 * y1 for differences of at most two parts (at most 16 parts).
int minor_into(const double* x1, int lx1, const double* y1, int ly1, const double* x2, int lx2, const double* y2,
               int ly2, double* h) {
    double left[8], right[8];
    const int l = product_into(lx1, x1, ly2, y2, left);
    int r = product_into(lx2, x2, ly1, y1, right);
    for (int i = 0; i < r; ++i) right[i] = -right[i];
    return sum_into(l, left, r, right, h);
}

// An approximation whose sign is that of the largest part, which is the sign of the sum.
double estimate(const double* e, int n) {
    if (n == 0) return 0.0;
    double s = 0;
    for (int i = 0; i < n; ++i) s += e[i];
    const double top = e[n - 1];
    if ((s > 0) != (top > 0) || s == 0) return top;
    return s;
}

// The same over vectors, for the tests asked for less often.
Expansion exact_diff(double a, double b) {
    Expansion e(2);
    e.resize(static_cast<std::size_t>(diff_into(a, b, e.data())));
    return e;
}

Expansion add(const Expansion& e, const Expansion& f) {
    Expansion h(e.size() + f.size() + 1);
    h.resize(static_cast<std::size_t>(
        sum_into(static_cast<int>(e.size()), e.data(), static_cast<int>(f.size()), f.data(), h.data())));
    return h;
}

Expansion mul(const Expansion& e, const Expansion& f) {
    Expansion out, part;
    for (double c : f) {
        part.resize(2 * e.size() + 1);
        part.resize(static_cast<std::size_t>(scale_into(static_cast<int>(e.size()), e.data(), c, part.data())));
        out = add(out, part);
    }
    return out;
}

Expansion neg(Expansion e) {
    for (double& c : e) c = -c;
    return e;
}

double estimate(const Expansion& e) { return estimate(e.data(), static_cast<int>(e.size())); }

Expansion det2(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& d) {
    return add(mul(a, d), neg(mul(b, c)));
}

// Error bounds. u = 2^-53 is the unit roundoff; with round to nearest, a sum, difference or product
// of doubles is its exact value times (1 + d), |d| <= u, while it stays in the normal range (sums
// and differences are exact in the subnormal range; a subnormal product is off by up to u * 2^-1022).
//
// Filters: the classic forward bounds, 3u + 16u^2 (2-D) and 7u + 56u^2 (3-D) of the computed
// permanent. A product that rounds into the subnormal range breaks the relative model: its absolute
// error u * 2^-1022 is carried by the z differences in 3-D, hence the tiny floor kTiny added to each
// minor's permanent (7u * kTiny covers it) and kFloor added to the bound (the last products).
//
// The later stages write each rounded difference x = fl(p - q) with its tail t = (p - q) - x, found
// exactly by two_diff, |t| <= u |x|. The exact determinant D is B (the determinant of the rounded
// differences, formed exactly as an expansion) plus terms with one, two or three tails. With P the
// permanent of the rounded differences (terms |z| (|x y'| + |x' y|) with exact products):
//   3-D: |first-order| <= 3u P, |second| <= 3u^2 P, |third| <= u^3 P;
//   2-D: |first-order| <= 2u P, |second| <= u^2 P.
// The computed permanent Pc satisfies P <= Pc (1 + 6u) (at most 5 roundings in 3-D, 3 in 2-D).
// The estimate E of B is the floating sum of its n components; recursive summation errs by at most
// (n - 1) u / (1 - (n - 1) u) times the sum of their magnitudes, which for a non-overlapping
// expansion is below twice its largest component T. With n <= 24 (3-D) or 4 (2-D): |E - B| <= 48u|T|.
//
// Stage B keeps E when |E| > (3u + 32u^2) Pc + 48u|T| (3-D) or (2u + 16u^2) Pc + 48u|T| (2-D): then
// |B| > |D - B|, so D, B and E share a sign. When every tail is zero, D = B and B's sign is exact.
// Stage C adds the first-order terms F, computed in floating point in at most 7 (3-D) or 4 (2-D)
// roundings deep, so |fl(F) - F| <= 7u * 3uP (1 + 8u) (3-D), 4u * 2uP (1 + 5u) (2-D). With C = fl(E + F):
//   |D - C| <= 48u|T| + (3u^2 + 21u^2) P + u|C| (1 + u) + O(u^3) P    (3-D)
//   |D - C| <= 48u|T| + (u^2 + 8u^2) P + u|C| (1 + u) + O(u^3) P      (2-D)
// and C is kept when it exceeds that bound, written with slack for rounding the bound itself.
// All of this needs no product to leave the normal range, which is checked first (in_range).
constexpr double kU = 0x1p-53;
constexpr double kOrient2dBound = 3.3306690621773724e-16;
constexpr double kOrient3dBound = 7.771561172376103e-16;
constexpr double kIncircleBound = 1.1102230246251577e-15;
constexpr double kTiny = 0x1p-1020;
constexpr double kFloor = 0x1p-1068;
constexpr double kOrient3dB = (3.0 + 32.0 * kU) * kU;
constexpr double kOrient3dC = 25.0 * kU * kU;
constexpr double kOrient2dB = (2.0 + 16.0 * kU) * kU;
constexpr double kOrient2dC = 10.0 * kU * kU;
constexpr double kTop = 50.0 * kU;
constexpr double kSelf = 2.0 * kU;

// The tail of a - b, whose rounded value is x.
inline double diff_tail(double a, double b, double x) {
    const double bv = a - x;
    const double av = x + bv;
    return (a - av) + (bv - b);
}

// (a1 + a0) - (b1 + b0) exactly, as four non-overlapping parts in increasing magnitude (zeros kept).
inline void two_two_diff(double a1, double a0, double b1, double b0, double* h) {
    // Grow the expansion (a0, a1) by -b0, then by -b1.
    double q, r, s;
    two_sum(a0, -b0, q, h[0]);
    two_sum(a1, q, r, s);
    double q2;
    two_sum(s, -b1, q2, h[1]);
    two_sum(r, q2, h[3], h[2]);
}

// Removes the zero parts of an expansion, so that its last part is its largest nonzero one.
inline int drop_zeros(double* e, int n) {
    int out = 0;
    for (int i = 0; i < n; ++i) {
        e[out] = e[i];
        out += e[i] != 0.0;
    }
    return out;
}

// The floating sum of an expansion, smallest first, and its largest part.
inline double plain_sum(const double* e, int n, double& top) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += e[i];
    top = n > 0 ? e[n - 1] : 0.0;
    return s;
}

// Stages B and C need every product of up to three coordinate differences in the normal range and
// far from overflow: so it is when every coordinate is zero or of magnitude in [2^-250, 2^300] (a
// nonzero difference is then a multiple of 2^-303 and below 2^301).
inline bool in_range(const double* v, int n) {
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        const double m = std::fabs(v[i]);
        ok &= (m == 0.0) | ((m >= 0x1p-250) & (m <= 0x1p300));
    }
    return ok;
}

// The exact determinant as an expansion of at most 192 parts written to `sum` (its length returned),
// every difference in two parts, for coordinates that pass in_range.
int orient3d_parts(const double* a, const double* b, const double* c, const double* d, double* sum) {
    // Each difference is exact in two parts, each minor in 16, each term in 64 and the sum in 192.
    double w[3][3][2];
    int len[3][3];
    const double* const pts[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) len[k][m] = diff_into(pts[k][m], d[m], w[k][m]);
    double minor[16], term[3][64], partial[128];
    int terms[3];
    for (int k = 0; k < 3; ++k) {
        // The minor of the two other points' x and y, times this point's z.
        const int u = (k + 1) % 3, v = (k + 2) % 3;
        const int ml = minor_into(w[u][0], len[u][0], w[u][1], len[u][1], w[v][0], len[v][0], w[v][1], len[v][1], minor);
        double first[32], second[32];
        const int f = len[k][2] > 0 ? scale_into(ml, minor, w[k][2][0], first) : 0;
        const int g = len[k][2] > 1 ? scale_into(ml, minor, w[k][2][1], second) : 0;
        terms[k] = sum_into(f, first, g, second, term[k]);
    }
    const int p = sum_into(terms[0], term[0], terms[1], term[1], partial);
    return sum_into(p, partial, terms[2], term[2], sum);
}

double orient3d_expansion(const double* a, const double* b, const double* c, const double* d) {
    double sum[192];
    return estimate(sum, orient3d_parts(a, b, c, d, sum));
}

double orient2d_expansion(const double* a, const double* b, const double* c) {
    const Expansion e = det2(exact_diff(a[0], c[0]), exact_diff(a[1], c[1]), exact_diff(b[0], c[0]),
                             exact_diff(b[1], c[1]));
    return estimate(e);
}

// The power of two that brings a nonzero magnitude m to [2^(top - 1), 2^top), as an exponent.
inline int shift_to(double m, int top) { return top - 1 - std::ilogb(m); }

// Coordinates outside in_range (subnormal or huge values, or a determinant that overflowed): each
// axis is scaled by a power of two, which scales the determinant by the product of the powers and
// keeps its sign, so that its largest coordinate lies near 2^top. Exact when no scaled coordinate
// loses bits, which holds when each axis' coordinates span at most about 2^(top + 250) in magnitude.
// The value is scaled back, saturating to infinity above and to the least subnormal below, so that
// its sign survives. Returns NaN when a coordinate is not finite.
template <int Dim>
double rescaled(const double* const* pts, int top, double (*exact)(const double* const*)) {
    constexpr int kPoints = Dim + 1;
    double s[kPoints][Dim];
    const double* q[kPoints];
    int total = 0;
    for (int m = 0; m < Dim; ++m) {
        double high = 0.0;
        for (int k = 0; k < kPoints; ++k) {
            if (!std::isfinite(pts[k][m])) return std::numeric_limits<double>::quiet_NaN();
            high = std::max(high, std::fabs(pts[k][m]));
        }
        if (high == 0.0) return 0.0;  // a column of zero differences
        const int shift = shift_to(high, top);
        total += shift;
        for (int k = 0; k < kPoints; ++k) s[k][m] = std::ldexp(pts[k][m], shift);
    }
    for (int k = 0; k < kPoints; ++k) q[k] = s[k];
    const double scaled = exact(q);
    if (scaled == 0.0) return 0.0;
    const double back = std::ldexp(scaled, -total);
    return back != 0.0 ? back : std::copysign(std::numeric_limits<double>::denorm_min(), scaled);
}

double orient3d_scaled(const double* const* p) { return orient3d_expansion(p[0], p[1], p[2], p[3]); }
double orient2d_scaled(const double* const* p) { return orient2d_expansion(p[0], p[1], p[2]); }

double orient3d_any(const double* a, const double* b, const double* c, const double* d) {
    const double* const pts[4] = {a, b, c, d};
    return rescaled<3>(pts, 280, orient3d_scaled);
}

double orient2d_any(const double* a, const double* b, const double* c) {
    const double* const pts[3] = {a, b, c};
    return rescaled<2>(pts, 280, orient2d_scaled);
}

inline bool in_range3(const double* a, const double* b, const double* c, const double* d) {
    return in_range(a, 3) & in_range(b, 3) & in_range(c, 3) & in_range(d, 3);
}

[[gnu::noinline]] double orient2d_adaptive(const double* a, const double* b, const double* c, double det,
                                            double permanent) {
    const double acx = a[0] - c[0], bcx = b[0] - c[0];
    const double acy = a[1] - c[1], bcy = b[1] - c[1];
    if (!(in_range(a, 2) && in_range(b, 2) && in_range(c, 2))) {
        if (!std::isfinite(det) && !(std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(b[0]) &&
                                     std::isfinite(b[1]) && std::isfinite(c[0]) && std::isfinite(c[1])))
            return det;
        return orient2d_any(a, b, c);
    }
    // Stage B: the determinant of the rounded differences, exactly.
    double l1, l0, r1, r0, e[4], top;
    two_product(acx, bcy, l1, l0);
    two_product(acy, bcx, r1, r0);
    two_two_diff(l1, l0, r1, r0, e);
    const int n = drop_zeros(e, 4);
    const double est = plain_sum(e, n, top);
    if (std::fabs(est) > kOrient2dB * permanent + kTop * std::fabs(top)) return est;
    const double acxt = diff_tail(a[0], c[0], acx), bcxt = diff_tail(b[0], c[0], bcx);
    const double acyt = diff_tail(a[1], c[1], acy), bcyt = diff_tail(b[1], c[1], bcy);
    if (acxt == 0.0 && bcxt == 0.0 && acyt == 0.0 && bcyt == 0.0) return estimate(e, n);
    // Stage C: the first-order tail terms in floating point.
    const double first = (acx * bcyt + acxt * bcy) - (acy * bcxt + acyt * bcx);
    const double c_est = est + first;
    if (std::fabs(c_est) > kOrient2dC * permanent + kTop * std::fabs(top) + kSelf * std::fabs(c_est)) return c_est;
    return orient2d_expansion(a, b, c);
}

// For the sign alone, where the differences carry tails and the points are nearly degenerate (nearly
// collinear with a long thin face, where stages B and C doubt): D = B + F1 + F2 + F3 with F1 the terms of
// one tail, F2 of two, F3 of three. Each term z_a * (x_b y_c - x_c y_b) of the determinant is taken with
// its exact minor M0 = x1 + x0 - (y1 + y0) (two exact products), the minor's one-tail part M1 and two-tail
// part M2: F1 = sum z_a^t M0 + z_a M1, F2 = sum z_a^t M1 + z_a M2, F3 = sum z_a^t M2. With A = |z_a|,
// m = |x_b y_c| + |x_c y_b| (exact products of the rounded differences), |tails| <= u |differences|:
//   B: z_a x1 and z_a y1 exactly in two parts each; z_a x0 and z_a y0 exactly, their leading parts kept
//   and their low parts (under 1.01 u^2 A m together) among the small ones;
//   M0 = s + e + fl(x0 - y0) from two_sum, kept as s + low: error <= 3.1 u^2 m, times |z_a^t| <= u A;
//   z_a^t s exactly (q1 kept, q0 small), z_a^t low rounded (<= 2.1 u^3 A m);
//   M1: four exact products, their leading parts summed exactly into m1h, the rest (7 terms summing
//   under 8.1 u^2 m in magnitude) rounded into m1l, under 49 u^3 m; z_a m1h exactly (w1 kept, w0 small),
//   z_a m1l rounded (<= 8.2 u^3 A m);
//   F2 in floating point from m1h and the rounded M2 (<= 8.2 + 2.1 + 3.1 + 3.1 u^3 A m), F3 dropped
//   (<= u^3 A m).
// That is under 81 u^3 A m a term. The small ones (under 17.5 u^2 A m a term) are summed six roundings
// deep, under 105 u^3 P with P = sum A m <= Pc (1 + 6u). So D = sum p + small + err over 24 kept parts p,
// |err| <= 186 u^3 P (1 + 8u). The 25 parts are summed in three-fold working precision (two error-free
// passes, then the floating sum), which for n parts errs by at most (u + 3 g(n-1)^2) |sum| +
// g(2n-2)^3 sum |p|, g(k) = k u / (1 - k u): for n = 25 under u (1 + 2^-40) |sum| + 2^17 u^3 sum |p|.
// The sign is kept when the result exceeds 2^19 u^3 sum |p| + 1024 u^3 Pc + 2^-1000 (slack for rounding
// the bound and sum |p|): then it is D's sign. In in_range every difference and tail is a multiple of
// 2^-302, so every nonzero number formed here is a multiple of 2^-906 and stays in the normal range; the
// floor covers the bound's own rounding. Near-collinear points give D of order u^2 P, far above the bound.
constexpr double kOrient3dFlat = 0x1p-140;  // 2^19 u^3
constexpr double kOrient3dFlatPermanent = 0x1p-149;  // 1024 u^3
constexpr double kOrient3dFlatFloor = 0x1p-1000;

// x1 - y1 exactly as s + e, and the rest of (x1 + x0) - (y1 + y0) rounded into low.
inline void minor_head(double x1, double x0, double y1, double y0, double& s, double& low) {
    double e;
    two_sum(x1, -y1, s, e);
    low = e + (x0 - y0);
}

// One term: z (with tail zt) times the minor of (bx, by) and (cx, cy) with their tails. Writes its eight
// kept parts to p and adds its small ones into `small`.
inline void flat_term(double z, double zt, double bx, double bxt, double by, double byt, double cx, double cxt,
                      double cy, double cyt, double* p, double& small) {
    double x1, x0, y1, y0, s, low, x0l, y0l;
    two_product(bx, cy, x1, x0);
    two_product(cx, by, y1, y0);
    two_product(z, x1, p[0], p[1]);
    two_product(z, -y1, p[2], p[3]);
    two_product(z, x0, p[4], x0l);
    two_product(z, -y0, p[5], y0l);
    minor_head(x1, x0, y1, y0, s, low);
    double h[4], l[4];
    two_product(bx, cyt, h[0], l[0]);
    two_product(bxt, cy, h[1], l[1]);
    two_product(cx, byt, h[2], l[2]);
    two_product(cxt, by, h[3], l[3]);
    double s1, e1, s2, e2, m1h, e3;
    two_sum(h[0], h[1], s1, e1);
    two_sum(s1, -h[2], s2, e2);
    two_sum(s2, -h[3], m1h, e3);
    const double m1l = ((e1 + e2) + e3) + ((l[0] + l[1]) - (l[2] + l[3]));
    double q0, w0;
    two_product(zt, s, p[6], q0);
    two_product(z, m1h, p[7], w0);
    const double m2 = bxt * cyt - cxt * byt;
    small += ((q0 + w0) + (x0l + y0l)) + ((zt * low + z * m1l) + (zt * m1h + z * m2));
}

// The flat stage: D's sign, or 0 where it cannot tell.
inline int orient3d_flat(double adx, double adxt, double ady, double adyt, double adz, double adzt, double bdx,
                         double bdxt, double bdy, double bdyt, double bdz, double bdzt, double cdx, double cdxt,
                         double cdy, double cdyt, double cdz, double cdzt, double permanent) {
    constexpr int kParts = 25;
    double p[kParts], small = 0;
    flat_term(adz, adzt, bdx, bdxt, bdy, bdyt, cdx, cdxt, cdy, cdyt, p, small);
    flat_term(bdz, bdzt, cdx, cdxt, cdy, cdyt, adx, adxt, ady, adyt, p + 8, small);
    flat_term(cdz, cdzt, adx, adxt, ady, adyt, bdx, bdxt, bdy, bdyt, p + 16, small);
    p[24] = small;
    double size = 0;
    for (double v : p) size += std::fabs(v);
    // Each error-free pass replaces every part by the error of adding it to the running sum, which ends
    // last; the second pass and the floating sum take each part as soon as the pass before gives it, so
    // that the three chains of additions run side by side.
    double first = p[0], second, sum = 0, error, last;
    two_sum(p[1], first, first, second);
    for (int i = 2; i < kParts; ++i) {
        double given;
        two_sum(p[i], first, first, given);
        two_sum(given, second, second, error);
        sum += error;
    }
    two_sum(first, second, last, error);
    sum += error;
    sum += last;
    const double bound = kOrient3dFlat * size + kOrient3dFlatPermanent * permanent + kOrient3dFlatFloor;
    return sum > bound ? 1 : sum < -bound ? -1 : 0;
}

// The stages after the filter, kept out of line so that the filter stays small where it is inlined.
template <bool SignOnly>
[[gnu::noinline]] double orient3d_adaptive(const double* a, const double* b, const double* c, const double* d,
                                            double det, double permanent) {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double bc = bdx * cdy - cdx * bdy, ca = cdx * ady - adx * cdy, ab = adx * bdy - bdx * ady;
    if (!in_range3(a, b, c, d)) {
        bool finite = true;
        for (const double* p : {a, b, c, d}) finite &= std::isfinite(p[0]) & std::isfinite(p[1]) & std::isfinite(p[2]);
        if (!finite) return det;
        return orient3d_any(a, b, c, d);
    }
    if constexpr (SignOnly) {
        // Differences with tails: the flat stage first, which merges no expansions.
        const double adxt = diff_tail(a[0], d[0], adx), bdxt = diff_tail(b[0], d[0], bdx),
                     cdxt = diff_tail(c[0], d[0], cdx);
        const double adyt = diff_tail(a[1], d[1], ady), bdyt = diff_tail(b[1], d[1], bdy),
                     cdyt = diff_tail(c[1], d[1], cdy);
        const double adzt = diff_tail(a[2], d[2], adz), bdzt = diff_tail(b[2], d[2], bdz),
                     cdzt = diff_tail(c[2], d[2], cdz);
        if (adxt != 0.0 || bdxt != 0.0 || cdxt != 0.0 || adyt != 0.0 || bdyt != 0.0 || cdyt != 0.0 || adzt != 0.0 ||
            bdzt != 0.0 || cdzt != 0.0)
            if (const int s = orient3d_flat(adx, adxt, ady, adyt, adz, adzt, bdx, bdxt, bdy, bdyt, bdz, bdzt, cdx, cdxt,
                                            cdy, cdyt, cdz, cdzt, permanent);
                s != 0)
                return s;
    }
    // Stage B: the three minors exactly by two_product, times the z differences, summed exactly.
    double bc4[4], ca4[4], ab4[4];
    {
        double x1, x0, y1, y0;
        two_product(bdx, cdy, x1, x0);
        two_product(cdx, bdy, y1, y0);
        two_two_diff(x1, x0, y1, y0, bc4);
        two_product(cdx, ady, x1, x0);
        two_product(adx, cdy, y1, y0);
        two_two_diff(x1, x0, y1, y0, ca4);
        two_product(adx, bdy, x1, x0);
        two_product(bdx, ady, y1, y0);
        two_two_diff(x1, x0, y1, y0, ab4);
    }
    double at[8], bt[8], ct[8], abt[16], fin[24];
    const int al = scale_into(drop_zeros(bc4, 4), bc4, adz, at);
    const int bl = scale_into(drop_zeros(ca4, 4), ca4, bdz, bt);
    const int cl = scale_into(drop_zeros(ab4, 4), ab4, cdz, ct);
    const int abl = sum_into(al, at, bl, bt, abt);
    const int n = sum_into(abl, abt, cl, ct, fin);
    double top;
    const double est = plain_sum(fin, n, top);
    if (std::fabs(est) > kOrient3dB * permanent + kTop * std::fabs(top)) return est;
    const double adxt = diff_tail(a[0], d[0], adx), bdxt = diff_tail(b[0], d[0], bdx), cdxt = diff_tail(c[0], d[0], cdx);
    const double adyt = diff_tail(a[1], d[1], ady), bdyt = diff_tail(b[1], d[1], bdy), cdyt = diff_tail(c[1], d[1], cdy);
    const double adzt = diff_tail(a[2], d[2], adz), bdzt = diff_tail(b[2], d[2], bdz), cdzt = diff_tail(c[2], d[2], cdz);
    if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0 && adzt == 0.0 &&
        bdzt == 0.0 && cdzt == 0.0)
        return estimate(fin, n);
    // Stage C: the terms with one tail, in floating point.
    const double first = (adzt * bc + adz * ((bdx * cdyt + bdxt * cdy) - (cdx * bdyt + cdxt * bdy))) +
                         (bdzt * ca + bdz * ((cdx * adyt + cdxt * ady) - (adx * cdyt + adxt * cdy))) +
                         (cdzt * ab + cdz * ((adx * bdyt + adxt * bdy) - (bdx * adyt + bdxt * ady)));
    const double c_est = est + first;
    if (std::fabs(c_est) > kOrient3dC * permanent + kTop * std::fabs(top) + kSelf * std::fabs(c_est)) return c_est;
    // Stage D: everything exactly.
    return orient3d_expansion(a, b, c, d);
}

}  // namespace

namespace detail {

double orient2d_exact(const double* a, const double* b, const double* c) noexcept {
    if (in_range(a, 2) && in_range(b, 2) && in_range(c, 2)) return orient2d_expansion(a, b, c);
    return orient2d_any(a, b, c);
}

double orient3d_exact(const double* a, const double* b, const double* c, const double* d) noexcept {
    if (in_range3(a, b, c, d)) return orient3d_expansion(a, b, c, d);
    return orient3d_any(a, b, c, d);
}

}  // namespace detail

bool Orient3dSum::add(const double* a, const double* b, const double* c, const double* d) {
    if (!in_range3(a, b, c, d)) return false;
    double term[192];
    const int n = orient3d_parts(a, b, c, d, term);
    next_.resize(sum_.size() + static_cast<std::size_t>(n));
    next_.resize(static_cast<std::size_t>(
        sum_into(static_cast<int>(sum_.size()), sum_.data(), n, term, next_.data())));
    sum_.swap(next_);
    return true;
}

int Orient3dSum::sign() const noexcept {
    // The largest part of a non-overlapping expansion carries the sign of the whole.
    if (sum_.empty()) return 0;
    return sum_.back() > 0.0 ? 1 : sum_.back() < 0.0 ? -1 : 0;
}

double orient2d(const double* a, const double* b, const double* c) noexcept {
    const double acx = a[0] - c[0], bcx = b[0] - c[0];
    const double acy = a[1] - c[1], bcy = b[1] - c[1];
    const double left = acx * bcy;
    const double right = acy * bcx;
    const double det = left - right;
    const double permanent = std::fabs(left) + std::fabs(right);
    const double bound = kOrient2dBound * permanent + kFloor;
    if (det > bound || -det > bound) return det;
    return orient2d_adaptive(a, b, c, det, permanent);
}

namespace {

template <bool SignOnly>
inline double orient3d_staged(const double* a, const double* b, const double* c, const double* d) noexcept {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
    const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy) + kTiny) * std::fabs(adz) +
                             (std::fabs(cdxady) + std::fabs(adxcdy) + kTiny) * std::fabs(bdz) +
                             (std::fabs(adxbdy) + std::fabs(bdxady) + kTiny) * std::fabs(cdz);
    const double bound = kOrient3dBound * permanent + kFloor;
    if (det > bound || -det > bound) return det;
    return orient3d_adaptive<SignOnly>(a, b, c, d, det, permanent);
}

}  // namespace

double orient3d(const double* a, const double* b, const double* c, const double* d) noexcept {
    return orient3d_staged<false>(a, b, c, d);
}

int orient3d_sign(const double* a, const double* b, const double* c, const double* d) noexcept {
    const double o = orient3d_staged<true>(a, b, c, d);
    return (o > 0) - (o < 0);
}

double incircle(const double* a, const double* b, const double* c, const double* d) noexcept {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy, alift = adx * adx + ady * ady;
    const double cdxady = cdx * ady, adxcdy = adx * cdy, blift = bdx * bdx + bdy * bdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady, clift = cdx * cdx + cdy * cdy;
    const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                             (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                             (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    const double bound = kIncircleBound * permanent;
    if (det > bound || -det > bound) return det;
    if (!std::isfinite(det)) return det;
    const Expansion ax = exact_diff(a[0], d[0]), bx = exact_diff(b[0], d[0]), cx = exact_diff(c[0], d[0]);
    const Expansion ay = exact_diff(a[1], d[1]), by = exact_diff(b[1], d[1]), cy = exact_diff(c[1], d[1]);
    const Expansion al = add(mul(ax, ax), mul(ay, ay));
    const Expansion bl = add(mul(bx, bx), mul(by, by));
    const Expansion cl = add(mul(cx, cx), mul(cy, cy));
    Expansion sum = mul(al, det2(bx, by, cx, cy));
    sum = add(sum, mul(bl, det2(cx, cy, ax, ay)));
    sum = add(sum, mul(cl, det2(ax, ay, bx, by)));
    return estimate(sum);
}

}  // namespace orvanta::core
