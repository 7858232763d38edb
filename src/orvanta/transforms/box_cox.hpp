#pragma once

#include <span>
#include <vector>

namespace orvanta::transforms {

std::vector<double> box_cox_transform(std::span<const double> values, double lambda);
// The candidate whose transform has the least absolute skewness (the earliest among equals).
double fit_box_cox(std::span<const double> values, std::span<const double> candidates);

}  // namespace orvanta::transforms
