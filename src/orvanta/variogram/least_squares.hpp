#pragma once

// Exact weighted linear least squares with a box on every coefficient, by enumerating which bounds
// are active; for the few coefficients (nugget and sills) of a variogram fit.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::variogram {

struct Bound {
    double low = 0.0;
    double high = 0.0;
    friend bool operator==(const Bound&, const Bound&) = default;
};

using Rows = std::vector<std::vector<double>>;

std::vector<double> solve_bounded_least_squares(std::span<const std::vector<double>> design,
                                                std::span<const double> y, std::span<const double> w,
                                                std::span<const Bound> bounds);
// 0 clamped into each bound.
std::vector<double> least_squares_start(std::span<const Bound> bounds);
// Σ_j x_j ((A x)_j − 2 b_j).
double normal_equations_objective(std::span<const double> x, const Rows& a, std::span<const double> b);
Rows reduced_system_rows(const Rows& a, std::span<const double> b, std::span<const double> x,
                         std::span<const std::size_t> free);
// Gaussian elimination with partial pivoting on n augmented rows; none when singular.
std::optional<std::vector<double>> solve_dense_system(Rows rows, std::size_t n);

}  // namespace orvanta::variogram
