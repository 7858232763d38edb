#pragma once

#include <vector>

namespace orvanta::core {

// Orientation tests whose sign is exact: a floating-point determinant is kept when it clears a
// forward error bound, otherwise the determinant is evaluated exactly in expansion arithmetic.
// The value returned approximates the determinant and always carries its exact sign (zero is exact).

// (a - c) x (b - c): positive when a, b, c run counter-clockwise.
double orient2d(const double* a, const double* b, const double* c) noexcept;

// det(a - d, b - d, c - d): positive when d lies below the plane through a, b, c seen
// counter-clockwise from above.
double orient3d(const double* a, const double* b, const double* c, const double* d) noexcept;

// The sign of orient3d alone (-1, 0 or +1), for callers that need no value: where the staged tests
// doubt, a cheaper bounded stage decides most cases before the full expansion.
int orient3d_sign(const double* a, const double* b, const double* c, const double* d) noexcept;

// Positive when d lies strictly inside the circle through a, b, c (counter-clockwise), zero on it.
double incircle(const double* a, const double* b, const double* c, const double* d) noexcept;

// An exact running sum of determinants det(a - d, b - d, c - d), for the sign of a total whose
// floating sum rounds away (the volume of a thin solid). Each determinant is formed exactly only for
// coordinates that are zero or of magnitude in [2^-250, 2^300]: `add` refuses others (bring them
// there by a power of two per axis first, which scales every determinant alike).
class Orient3dSum {
public:
    bool add(const double* a, const double* b, const double* c, const double* d);
    // -1, 0 or +1: the exact sign of the sum so far.
    int sign() const noexcept;

private:
    std::vector<double> sum_, next_;
};

namespace detail {
// The same determinants always through the exact expansion, without the cheaper stages (for tests).
double orient2d_exact(const double* a, const double* b, const double* c) noexcept;
double orient3d_exact(const double* a, const double* b, const double* c, const double* d) noexcept;
}  // namespace detail

}  // namespace orvanta::core
