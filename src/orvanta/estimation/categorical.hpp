#pragma once

// Categorical indicator kriging: the probability of each category code at every target.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/indicator_run.hpp"

namespace orvanta::estimation {

struct CategoricalKrigingResult {
    std::vector<std::vector<double>> probabilities;  // one column per category
    std::vector<double> correction;
    std::vector<double> proportions;
    std::optional<DiagnosticColumns> diagnostics;
};

using CategoricalRecords = std::vector<std::optional<PassResult<CategoricalOutcome>>>;

// InvalidParameters "need at least one category" / "need one variogram, or one per category".
void validate_categorical(const CategoricalIndicator& model);
// The declustered share of every code. Throws EstimationError.
std::vector<double> category_proportions(const CategoricalIndicator& model, std::span<const SampleRecord> samples,
                                         std::optional<std::span<const double>> weights);

// Targets whose domain entry is missing are never estimated.
CategoricalKrigingResult predict_categorical(const CategoricalIndicator& model, std::span<const SampleRecord> samples,
                                             std::optional<std::span<const double>> weights,
                                             std::span<const Point3> targets,
                                             const std::vector<std::optional<std::uint32_t>>* target_domains,
                                             std::span<const Search> passes, const LocalAnisotropy* field,
                                             bool with_diagnostics = true);
CategoricalKrigingResult cross_validate_categorical(const CategoricalIndicator& model,
                                                    std::span<const SampleRecord> samples,
                                                    std::optional<std::span<const double>> weights,
                                                    std::span<const Search> passes,
                                                    std::optional<std::uint64_t> folds);

// Per target the code of the largest probability (lowest code on ties), NaN when all are NaN.
std::vector<double> most_likely_category(const std::vector<std::vector<double>>& columns, std::size_t n_targets);
// Per target -Σ p ln p / ln K (divisor 1 below two categories); NaN when any probability is NaN.
std::vector<double> category_entropy(const std::vector<std::vector<double>>& columns, std::size_t n_targets);

}  // namespace orvanta::estimation
