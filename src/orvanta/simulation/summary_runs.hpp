#pragma once

// Runs of n realizations that return a summary instead of the realizations: realizations are drawn in
// batches of the worker count and folded strictly in realization order, so a summary depends only on
// the seed and n.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvanta/simulation/summary.hpp"

namespace orvanta::simulation {

struct CategoricalSummaryData {
    std::vector<std::vector<double>> probabilities;  // [category][target]
    std::vector<std::uint64_t> most_likely;
    std::vector<double> entropy;
    std::vector<std::vector<double>> proportions;  // [realization][category]
    std::vector<std::uint64_t> kept;
    std::vector<std::vector<std::uint64_t>> realizations;
    std::uint64_t n = 0;
};

// One realization by its index k; it only reads shared inputs, so several run at once.
using ContinuousRealization = std::function<std::vector<double>(std::uint64_t k)>;
using CategoricalRealization = std::function<std::vector<std::uint64_t>(std::uint64_t k)>;

// Realizations per batch: the worker count, at least 1.
std::uint64_t summary_batch_size();

// `before_start`, when given, runs once the run's own refusals (its options, no realization) are made
// and before any realization starts: where a run checks what every realization needs.
ContinuousSummaryData run_continuous_summary(std::uint64_t n, SummaryOptions options,
                                             const ContinuousRealization& one,
                                             const std::function<void()>& before_start = {});
CategoricalSummaryData run_categorical_summary(std::uint64_t n, std::uint64_t k, const KeepSelection& keep,
                                               const CategoricalRealization& one);

// The running state of a categorical run; counts are sized by the first realization.
struct CategoricalFold {
    std::vector<std::vector<std::uint32_t>> counts;  // [category][target]
    std::vector<std::vector<double>> proportions;
    std::vector<std::vector<std::uint64_t>> kept;
};

void add_categorical_realization(CategoricalFold& fold, std::uint64_t k, const KeepSelection& keep,
                                 std::vector<std::uint64_t> codes);
std::vector<std::vector<double>> category_probabilities(const std::vector<std::vector<std::uint32_t>>& counts,
                                                        std::uint64_t n);
std::vector<std::uint64_t> most_likely_categories(const std::vector<std::vector<std::uint32_t>>& counts,
                                                  std::uint64_t k, std::uint64_t start, std::uint64_t end);
std::vector<double> normalized_entropy(const std::vector<std::vector<double>>& probabilities, double scale,
                                       std::uint64_t start, std::uint64_t end);
std::vector<std::optional<std::uint64_t>> least_likely_categories(const CategoricalSummaryData& data);

}  // namespace orvanta::simulation
