/*
 * Finds the signs of three geometric determinants from double coordinates, falling back on exact
 * arithmetic when rounding could decide the sign. Each predicate evaluates its formula in plain
 * doubles and returns that value if it clears an error bound. Otherwise it rebuilds the same
 * formula from the original coordinates as expansions: exact_diff makes the differences, mul and
 * add combine them, and estimate reduces the result to one double. The slow path rests on two_sum
 * and two_product being error-free, which needs round-to-nearest doubles, no value-changing
 * reordering by the compiler, and no overflow or underflow.
 */
#include "orvanta/blocks/predicates.hpp"

#include <cmath>
#include <vector>

namespace orvanta::blocks {
namespace {

// Expansion arithmetic: a value is a sum of non-overlapping doubles in increasing magnitude.
// Only reached when the floating-point filter cannot decide, so plain vectors are fine here.
using Expansion = std::vector<double>;

constexpr double kSplitter = 134217729.0;  // 2^27 + 1

// x is the rounded sum and y is what rounding lost, whichever operand is larger. With a = 1 and b
// = 2^-60, x is 1 and bv is 0, so y becomes 2^-60. Algebraically y is zero, so simplifying these
// lines would destroy the result.
inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

// hi and lo add up to a, and each is short enough that a product of two halves fits a double
// without rounding; two_product depends on this.
inline void split(double a, double& hi, double& lo) {
    const double c = kSplitter * a;
    const double big = c - a;
    hi = c - big;
    lo = a - hi;
}

// Takes the four partial products away from the rounded product, largest first, so that y ends as
// the rounding error and x + y equals a * b.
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

// Zero parts are dropped, so equal inputs give an empty expansion, which stands for zero
// throughout.
Expansion exact_diff(double a, double b) {
    double x, y;
    two_sum(a, -b, x, y);
    Expansion e;
    if (y != 0) e.push_back(y);
    if (x != 0) e.push_back(x);
    return e;
}

// Adds one double to an expansion (exact; the result stays non-overlapping and increasing).
Expansion grow(const Expansion& e, double b) {
    Expansion h;
    h.reserve(e.size() + 1);
    // q carries the running sum upwards through the components; what each step rounds off is final
    // and goes out smallest first. Growing {1} by 2^-60 gives {2^-60, 1}.
    double q = b;
    for (double c : e) {
        double sum, err;
        two_sum(q, c, sum, err);
        if (err != 0) h.push_back(err);
        q = sum;
    }
    if (q != 0) h.push_back(q);
    return h;
}

Expansion add(const Expansion& e, const Expansion& f) {
    Expansion h = e;
    for (double c : f) h = grow(h, c);
    return h;
}

Expansion scale(const Expansion& e, double b) {
    Expansion out;
    for (double c : e) {
        double x, y;
        two_product(c, b, x, y);
        Expansion term;
        // The low part goes first to keep the increasing order that grow needs.
        if (y != 0) term.push_back(y);
        if (x != 0) term.push_back(x);
        out = add(out, term);
    }
    return out;
}

// Distributes e over the components of f; an empty operand gives an empty product.
Expansion mul(const Expansion& e, const Expansion& f) {
    Expansion out;
    for (double c : f) out = add(out, scale(e, c));
    return out;
}

Expansion neg(Expansion e) {
    for (double& c : e) c = -c;
    return e;
}

// An approximation whose sign is that of the largest component, which is the sign of the sum.
double estimate(const Expansion& e) {
    if (e.empty()) return 0.0;
    double s = 0;
    for (double c : e) s += c;
    const double top = e.back();
    // Adding up the components can round, but the last one outweighs all the others together, so
    // it replaces a sum that came out zero or with the other sign.
    if ((s > 0) != (top > 0) || s == 0) return top;
    return s;
}

// Evaluates a * d - b * c, with the arguments in row order.
Expansion det2(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& d) {
    return add(mul(a, d), neg(mul(b, c)));
}

// Relative error limits, each multiplied by the sum of the absolute values of its determinant's
// terms. Changing a predicate's formula makes its limit invalid.
constexpr double kOrient2dBound = 3.3306690621773724e-16;
constexpr double kOrient3dBound = 7.771561172376103e-16;
constexpr double kIncircleBound = 1.1102230246251577e-15;

}  // namespace

// Positive when a, b, c turn counter-clockwise; the size is about twice the triangle's area.
double orient2d(const double* a, const double* b, const double* c) noexcept {
    const double left = (a[0] - c[0]) * (b[1] - c[1]);
    const double right = (a[1] - c[1]) * (b[0] - c[0]);
    const double det = left - right;
    const double bound = kOrient2dBound * (std::fabs(left) + std::fabs(right));
    if (det > bound || -det > bound) return det;
    // NaN and infinity end here, because expansions cannot represent them.
    if (!std::isfinite(det)) return det;
    const Expansion e = det2(exact_diff(a[0], c[0]), exact_diff(a[1], c[1]), exact_diff(b[0], c[0]),
                             exact_diff(b[1], c[1]));
    return estimate(e);
}

// Positive when d lies on the side from which a, b, c appear clockwise, so below a triangle that
// is counter-clockwise from above.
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
    // The differences are taken again from the coordinates, as adx and the others may already be
    // rounded.
    const Expansion ex = exact_diff(a[0], d[0]), bx = exact_diff(b[0], d[0]), cx = exact_diff(c[0], d[0]);
    const Expansion ey = exact_diff(a[1], d[1]), by = exact_diff(b[1], d[1]), cy = exact_diff(c[1], d[1]);
    const Expansion ez = exact_diff(a[2], d[2]), bz = exact_diff(b[2], d[2]), cz = exact_diff(c[2], d[2]);
    Expansion sum = mul(ez, det2(bx, by, cx, cy));
    sum = add(sum, mul(bz, det2(cx, cy, ex, ey)));
    sum = add(sum, mul(cz, det2(ex, ey, bx, by)));
    return estimate(sum);
}

// Positive when d is inside the circle through a, b, c, provided these run counter-clockwise;
// clockwise order flips the sign.
double incircle(const double* a, const double* b, const double* c, const double* d) noexcept {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy, alift = adx * adx + ady * ady;
    const double cdxady = cdx * ady, adxcdy = adx * cdy, blift = bdx * bdx + bdy * bdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady, clift = cdx * cdx + cdy * cdy;
    const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    // The lifts are sums of squares, so they need no absolute value here.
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

}  // namespace orvanta::blocks
