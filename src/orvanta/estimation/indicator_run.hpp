#pragma once

// Runs of multiple-indicator kriging over many targets and over the samples, laid out as columns.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/variant_batch.hpp"

namespace orvanta::estimation {

// Six columns, one row per target, NaN where a target was not estimated.
struct DiagnosticColumns {
    std::vector<double> n_samples, pass, n_holes, mean_distance, max_samples_reached, n_order_violations;

    DiagnosticColumns() = default;
    explicit DiagnosticColumns(std::size_t n);  // n rows of NaN
    // Row i from the outcome of a distribution or categorical target estimated by pass `p`.
    template <class R>
    void set(std::size_t i, std::uint64_t p, const R& outcome, std::span<const Search> passes);
};

struct IndicatorSummaryColumns {
    std::vector<double> thresholds, cutoffs, quantiles;
    std::vector<double> correction, mean, variance;
    std::vector<std::vector<double>> cdf;                // one column per threshold
    std::vector<std::vector<double>> probability_above;  // one column per cutoff
    std::vector<std::vector<double>> mean_above;
    std::vector<std::vector<double>> quantile_values;  // one column per probability
    std::optional<DiagnosticColumns> diagnostics;
};

struct IndicatorCrossValidation {
    IndicatorSummaryColumns summary;
    std::vector<double> pit;  // each sample's conditional cdf at its own value
};

using DistributionRecords = std::vector<std::optional<PassResult<DistributionOutcome>>>;

// The positions of the targets to run: all, or those whose marker is set.
std::vector<std::uint64_t> select_targets(std::uint64_t count, const std::vector<bool>* markers);
// Columns of n rows, NaN until a target's row is set.
IndicatorSummaryColumns summary_columns(std::size_t n, std::span<const double> thresholds,
                                        std::span<const double> cutoffs, std::span<const double> quantiles);
void set_summary_row(IndicatorSummaryColumns& columns, std::size_t i, const TargetDistribution& distribution);
IndicatorSummaryColumns collect_summary_columns(const DistributionRecords& records, std::span<const double> thresholds,
                                                std::span<const double> cutoffs, std::span<const double> quantiles);
// The columns of `n` targets (and with `with_diagnostics` their diagnostics) filled as the run `each`
// hands over the outcomes of the targets listed in `order`: no target's record outlives its row.
IndicatorSummaryColumns summarize_run(std::span<const std::uint64_t> order, std::size_t n,
                                      std::span<const double> thresholds, std::span<const double> cutoffs,
                                      std::span<const double> quantiles, std::span<const Search> passes,
                                      bool with_diagnostics,
                                      const std::function<void(const KeepOutcome<DistributionOutcome>&)>& each);
std::vector<double> indicator_pit_values(std::span<const std::optional<TargetDistribution>> distributions);

// Throws EstimationError for an invalid model, cutoffs, probabilities or weights.
IndicatorSummaryColumns predict_multiple_indicator(const MultipleIndicator& model,
                                                   std::span<const SampleRecord> samples,
                                                   std::optional<std::span<const double>> weights,
                                                   std::span<const Point3> targets,
                                                   std::optional<std::span<const Point3>> offsets,
                                                   std::span<const Search> passes, const LocalAnisotropy* field,
                                                   std::span<const double> cutoffs, std::span<const double> quantiles,
                                                   bool with_diagnostics = true);
IndicatorCrossValidation cross_validate_multiple_indicator(const MultipleIndicator& model,
                                                           std::span<const SampleRecord> samples,
                                                           std::optional<std::span<const double>> weights,
                                                           std::span<const Search> passes,
                                                           std::optional<std::uint64_t> folds);

// Cutoffs finite and probabilities in [0, 1], else InvalidParameters.
void check_cutoffs_and_quantiles(std::span<const double> cutoffs, std::span<const double> quantiles);

}  // namespace orvanta::estimation
