#pragma once

#include <cmath>
#include <span>

#include "orvanta/base/error.hpp"

namespace orvanta {

// The exponent e such that every finite |x| of `values` divided by 2^e is below 1 (0 when there is no
// finite non-zero value); `exponent_above` gives it from the largest |x|, found by the caller. Sums and
// products taken after std::ldexp(x, -e) cannot overflow for want of range, and since the scale is a
// power of two, results unscaled afterwards keep every bit of those computed without it wherever those
// did not overflow.
inline int exponent_above(double largest) {
    int e = 0;
    if (largest > 0.0) std::frexp(largest, &e);
    return e;
}

inline int scale_exponent(std::span<const double> values) {
    double largest = 0.0;
    for (double x : values)
        if (std::isfinite(x) && std::fabs(x) > largest) largest = std::fabs(x);
    return exponent_above(largest);
}

// x·2^-e, bit for bit std::ldexp(x, -e), as products with powers of two at the cost of two
// multiplications instead of a call per value. Where 2^-e is a double the first product is exact
// before its one rounding, as ldexp rounds, and the second multiplies by 1. Else (sets below 2^-1023)
// both products scale up without leaving the range, so both are exact, as ldexp is there. Beyond
// -2046 <= e <= 1074 (wider than any exponent of a double) a factor would be 0 or infinite, and the
// products would no longer be ldexp's.
struct PowerOfTwoScale {
    explicit PowerOfTwoScale(int e)
        : first(std::ldexp(1.0, -e <= 1023 ? -e : 1023)), second(-e <= 1023 ? 1.0 : std::ldexp(1.0, -e - 1023)) {
        if (e < -2046 || e > 1074) throw InternalFault("PowerOfTwoScale: exponent out of range");
    }
    double operator()(double x) const { return x * first * second; }
    double first, second;
};

// √(x² + y² + z²) as the plain sum of squares gives it, or, where that overflows though every term is
// finite, the same sum taken over 2^e and unscaled: a far but representable length is never inf.
inline double length3(double x, double y, double z) {
    const double d = std::sqrt(x * x + y * y + z * z);
    if (d != HUGE_VAL || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return d;
    const int e = exponent_above(std::fmax(std::fabs(x), std::fmax(std::fabs(y), std::fabs(z))));
    const double sx = std::ldexp(x, -e), sy = std::ldexp(y, -e), sz = std::ldexp(z, -e);
    return std::ldexp(std::sqrt(sx * sx + sy * sy + sz * sz), e);
}

// (ox·hx + oy·hy) / (hx² + hy²): where along the edge h (not zero) the offset o projects. Where the
// plain sums overflow, the offset and the edge are each taken over a power of two, which gives the plain
// bits wherever those are finite.
inline double plan_projection(double ox, double oy, double hx, double hy) {
    const double along = ox * hx + oy * hy, len2 = hx * hx + hy * hy;
    if (std::isfinite(along) && std::isfinite(len2)) return along / len2;
    const int eo = exponent_above(std::fmax(std::fabs(ox), std::fabs(oy)));
    const int eh = exponent_above(std::fmax(std::fabs(hx), std::fabs(hy)));
    const double sx = std::ldexp(hx, -eh), sy = std::ldexp(hy, -eh);
    return std::ldexp((std::ldexp(ox, -eo) * sx + std::ldexp(oy, -eo) * sy) / (sx * sx + sy * sy), eo - eh);
}

// The point at fraction t of the way from a to b; where b - a overflows (ends near opposite limits of
// the range) it is taken as a·(1 - t) + b·t, which for t = 0.5 is a/2 + b/2.
inline double between(double a, double b, double t) {
    const double d = b - a;
    if (std::isfinite(d) || !std::isfinite(a) || !std::isfinite(b)) return a + d * t;
    return a * (1.0 - t) + b * t;
}

}  // namespace orvanta
