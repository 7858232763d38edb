#pragma once

// Read-outs of a finished continuous summary: grade-tonnage quantiles across realizations, the
// coefficient of variation and the relative error per row, and a check against a known truth.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/simulation/summary.hpp"

namespace orvanta::simulation {

struct GradeTonnageRow {
    std::optional<std::uint32_t> category;
    double cutoff = 0, probability = 0, tonnage = 0, metal = 0, mean_grade = 0;
};

enum class ErrorCenter { Mean, Median };

struct SummaryValidation {
    std::vector<double> truth, mean, error;
    std::vector<bool> covered;
    std::optional<std::vector<bool>> type_1, type_2;
};

// The p-quantile of the non-NaN values (NaN for none).
double sample_quantile(std::span<const double> values, double p);

std::vector<GradeTonnageRow> summary_grade_tonnage_curves(const TonnageMeta& meta,
                                                          std::span<const double> probabilities);
std::vector<double> coefficient_of_variation(std::span<const double> mean, std::span<const double> variance);
std::vector<double> relative_error_per_target(const ContinuousSummaryData& s, double confidence,
                                              ErrorCenter center);
SummaryValidation validate_summary_against_truth(const ContinuousSummaryData& s,
                                                 std::span<const double> truth, double confidence,
                                                 std::optional<std::pair<double, double>> cutoff_probability);

}  // namespace orvanta::simulation
