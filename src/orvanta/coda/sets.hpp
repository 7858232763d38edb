#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orvanta::coda {

// Statistics of a set of compositions (rows of equal length), optionally weighted per row; each
// throws CodaError.
std::vector<double> weighted_composition_center(const std::vector<std::vector<double>>& rows,
                                                std::optional<std::span<const double>> weights);
// Weighted population variance of ln(x_a / x_b) for every pair of parts.
std::vector<std::vector<double>> compositions_variation_matrix(const std::vector<std::vector<double>>& rows,
                                                               std::optional<std::span<const double>> weights);
double compositions_total_variance(const std::vector<std::vector<double>>& rows,
                                   std::optional<std::span<const double>> weights);

}  // namespace orvanta::coda
