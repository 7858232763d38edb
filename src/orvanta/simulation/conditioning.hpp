#pragma once

// Conditioning data of the Gaussian simulators: scores per datum, one transform per domain, hole
// identifiers, the node-domain check and the collocated secondary.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/stepwise.hpp"

namespace orvanta::simulation {

template <class T>
using OptSpan = std::optional<std::span<const T>>;

struct DomainTransform {
    transforms::NormalScoreTable table;
    std::optional<transforms::StepwiseConditional> trend;

    double to_gaussian(double trend_value, double grade) const;
    double back_transform(double trend_value, double y) const;
};

struct ConditioningData {
    std::vector<double> scores;
    // Indexed by domain code; a code no datum carries has none.
    std::vector<std::optional<DomainTransform>> transforms;

    // The transform of `code`; a code without one is a broken invariant of the caller.
    const DomainTransform& transform_of(std::uint32_t code) const;
};

struct CollocatedSecondary {
    transforms::NormalScoreTable table;
    double correlation = 0;
};

ConditioningData fit_conditioning_data(std::span<const double> values, OptSpan<double> weights,
                                       OptSpan<std::uint32_t> domains, OptSpan<double> trend,
                                       std::uint64_t classes);

struct TrendScores {
    transforms::StepwiseConditional model;
    std::vector<double> scores;
};
TrendScores trend_conditional_scores(std::span<const double> trend, std::span<const double> grades,
                                     OptSpan<double> weights, std::uint64_t classes);

CollocatedSecondary resolve_collocated_correlation(std::span<const double> secondary, OptSpan<double> weights,
                                                   std::span<const double> primary_scores,
                                                   std::optional<double> correlation);

double weighted_correlation(std::span<const double> x, std::span<const double> y, OptSpan<double> weights);

std::vector<std::optional<std::uint32_t>> hole_ids_per_datum(OptSpan<std::uint32_t> holes, std::size_t n);

void check_node_domains(OptSpan<std::uint32_t> data_domains, std::span<const std::uint32_t> node_domains,
                        std::size_t n_data, std::size_t n_nodes);

}  // namespace orvanta::simulation
