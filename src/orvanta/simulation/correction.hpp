#pragma once

// Correction of realizations towards a reference distribution, each realization keeping its ranks.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {

// Weighted empirical distribution: the values of positive weight ascending, at the midpoints of their
// cumulative weights.
struct EmpiricalReference {
    std::vector<double> values;
    std::vector<double> positions;
};

EmpiricalReference build_reference_distribution(std::span<const double> values,
                                                std::optional<std::span<const double>> weights);
double empirical_reference_quantile(const EmpiricalReference& r, double p);
std::pair<double, double> empirical_reference_bounds(const EmpiricalReference& r);
transforms::ReferenceDistribution as_reference(const EmpiricalReference& r) noexcept;

std::vector<double> correct_one_realization(std::span<const double> row, bool selected,
                                            std::span<const double> targets, double strength);
std::vector<std::vector<double>> correct_realization_values(
    std::span<const std::vector<double>> rows, const transforms::ReferenceDistribution& reference,
    double strength, std::optional<std::span<const std::uint64_t>> selection);

}  // namespace orvanta::simulation
