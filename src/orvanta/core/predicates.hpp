#pragma once

namespace orvanta::core {

// Orientation tests whose sign is exact: a floating-point determinant is kept when it clears a
// forward error bound, otherwise the determinant is evaluated exactly in expansion arithmetic.
// The value returned approximates the determinant and always carries its exact sign (zero is exact).

// (a - c) x (b - c): positive when a, b, c run counter-clockwise.
double orient2d(const double* a, const double* b, const double* c) noexcept;

// det(a - d, b - d, c - d): positive when d lies below the plane through a, b, c seen
// counter-clockwise from above.
double orient3d(const double* a, const double* b, const double* c, const double* d) noexcept;

// Positive when d lies strictly inside the circle through a, b, c (counter-clockwise), zero on it.
double incircle(const double* a, const double* b, const double* c, const double* d) noexcept;

namespace detail {
// The same determinants always through the exact expansion, without the cheaper stages (for tests).
double orient2d_exact(const double* a, const double* b, const double* c) noexcept;
double orient3d_exact(const double* a, const double* b, const double* c, const double* d) noexcept;
}  // namespace detail

}  // namespace orvanta::core
