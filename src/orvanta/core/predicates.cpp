#include "orvanta/core/predicates.hpp"

#include <cmath>
#include <vector>

namespace orvanta::core {
namespace {

// Expansion arithmetic: a value is a sum of non-overlapping doubles in increasing magnitude.
// Only reached when the floating-point filter cannot decide, so plain vectors are fine here.
using Expansion = std::vector<double>;

constexpr double kSplitter = 134217729.0;  // 2^27 + 1

inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

inline void split(double a, double& hi, double& lo) {
    const double c = kSplitter * a;
    const double big = c - a;
    hi = c - big;
    lo = a - hi;
}

inline void two_product(double a, double b, double& x, double& y) {
    x = a * b;
    double ahi, alo, bhi, blo;
    split(a, ahi, alo);
    split(b, bhi, blo);
    const double err1 = x - ahi * bhi;
    const double err2 = err1 - alo * bhi;
    const double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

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
        if (err != 0) h[out++] = err;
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
        if (err != 0) h[out++] = err;
        two_sum(hi, sum, q, err);
        if (err != 0) h[out++] = err;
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

constexpr double kOrient2dBound = 3.3306690621773724e-16;
constexpr double kOrient3dBound = 7.771561172376103e-16;
constexpr double kIncircleBound = 1.1102230246251577e-15;

}  // namespace

double orient2d(const double* a, const double* b, const double* c) noexcept {
    const double left = (a[0] - c[0]) * (b[1] - c[1]);
    const double right = (a[1] - c[1]) * (b[0] - c[0]);
    const double det = left - right;
    const double bound = kOrient2dBound * (std::fabs(left) + std::fabs(right));
    if (det > bound || -det > bound) return det;
    if (!std::isfinite(det)) return det;
    const Expansion e = det2(exact_diff(a[0], c[0]), exact_diff(a[1], c[1]), exact_diff(b[0], c[0]),
                             exact_diff(b[1], c[1]));
    return estimate(e);
}

double orient3d(const double* a, const double* b, const double* c, const double* d) noexcept {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
    const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                             (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                             (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
    const double bound = kOrient3dBound * permanent;
    if (det > bound || -det > bound) return det;
    if (!std::isfinite(det)) return det;
    // Each difference is exact in two parts, each minor in 16, each term in 64 and the sum in 192.
    double w[3][3][2];
    int len[3][3];
    const double* const pts[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m) len[k][m] = diff_into(pts[k][m], d[m], w[k][m]);
    double minor[16], term[3][64], partial[128], sum[192];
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
    const int n = sum_into(p, partial, terms[2], term[2], sum);
    return estimate(sum, n);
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
