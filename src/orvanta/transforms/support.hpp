/*
 * Declares the mean and variance summary and two ways to reduce the variance of values by a factor
 * f in [0, 1].
 */
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::transforms {

// Mean and population variance, optionally weighted.
std::pair<double, double> weighted_mean_variance(std::span<const double> values,
                                                 std::optional<std::span<const double>> weights);
// Moves each value towards the mean by the factor sqrt(f).
std::vector<double> affine_support_correction(std::span<const double> values,
                                              std::optional<std::span<const double>> weights, double f);
// Needs non-negative values with a positive mean; refuses others.
std::vector<double> indirect_lognormal_support_correction(std::span<const double> values,
                                                          std::optional<std::span<const double>> weights, double f);

}  // namespace orvanta::transforms
