#pragma once

// Column names of distribution summaries: a prefix and the number in its shortest exact decimal
// form, never with an exponent (1.0 -> "1", 0.25 -> "0.25", -0.0 -> "-0").

#include <span>
#include <string>
#include <vector>

namespace orvanta::estimation {

std::vector<std::string> p_above_column_names(std::span<const double> cutoffs);
std::vector<std::string> mean_above_column_names(std::span<const double> cutoffs);
std::vector<std::string> quantile_column_names(std::span<const double> probabilities);
std::vector<std::string> cdf_column_names(std::span<const double> thresholds);

}  // namespace orvanta::estimation
