#pragma once

#include <span>
#include <vector>

namespace orvanta::transforms {

std::vector<double> box_cox_transform(std::span<const double> values, double lambda);
// The candidate whose transform has the least absolute skewness (the earliest among equals).
double fit_box_cox(std::span<const double> values, std::span<const double> candidates);

// Back-transform: e^y when |λ| < 1e-9, else max(λy + 1, 0)^(1/λ), so no result is negative.
std::vector<double> box_cox_inverse(std::span<const double> values, double lambda);

// The λ tried when none is given: −2.0, −1.9, ..., 2.0.
std::vector<double> box_cox_candidates();

}  // namespace orvanta::transforms
