#pragma once

// Multiple-indicator kriging's model checks, the declustered global distribution of the samples, and
// the conditional distribution built from one target's kriged indicators.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation {

// Throws EstimationError::InvalidParameters with the first failing check.
void validate_multiple_indicator(const MultipleIndicator& model);

struct GlobalDistribution {
    std::vector<double> sorted;
    std::vector<double> cum_weight, cum_value, cum_square;  // N + 1 prefix sums of w/S times z^0, z^1, z^2
    std::vector<std::pair<std::size_t, std::size_t>> class_ranges;  // n + 1 (start, end) in `sorted`
    std::vector<double> global_cdf;                                  // n declustered P(value <= t_k)
    double lower = 0, upper = 0;
};

// Throws EstimationError (InsufficientData "no samples", InvalidParameters for the weights).
GlobalDistribution build_global_distribution(std::span<const double> values,
                                             std::optional<std::span<const double>> weights,
                                             std::span<const double> thresholds, const MultipleIndicator& model);

struct ClassShape {
    enum class Kind { Global, Power, Hyperbolic };
    Kind kind = Kind::Power;
    double exponent = 1;
    std::size_t start = 0, end = 0;  // of a Global class, in `sorted`
};

struct DistributionClass {
    double lower = 0, upper = 0;
    double mass = 0;
    ClassShape shape;
};

// Clipped to [0, 1] and made non-decreasing (the mean of the upward and downward passes), with the
// sum of the changes.
std::pair<std::vector<double>, double> correct_order_relations(std::span<const double> raw);
std::vector<DistributionClass> build_distribution_classes(std::span<const double> cdf, const MultipleIndicator& model,
                                                          const GlobalDistribution& global);
// E[Z^k ; Z > x | class], k in {0, 1, 2}.
double class_partial_moment(const DistributionClass& c, const GlobalDistribution& g, double x, int k);
double class_quantile(const DistributionClass& c, const GlobalDistribution& g, double p);
// E[Z ; U > p | class], U the within-class probability of Z.
double class_mean_above_probability(const DistributionClass& c, const GlobalDistribution& g, double p);

std::vector<double> probabilities_above(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                        std::span<const double> cutoffs);
std::vector<double> means_above(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                std::span<const double> cutoffs);
std::vector<double> distribution_quantiles(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                           std::span<const double> probabilities);

TargetDistribution summarize_distribution(std::span<const double> raw, const MultipleIndicator& model,
                                          const GlobalDistribution& global, std::span<const double> cutoffs,
                                          std::span<const double> quantiles);

}  // namespace orvanta::estimation
