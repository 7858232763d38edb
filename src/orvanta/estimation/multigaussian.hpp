#pragma once

// Multigaussian kriging: simple kriging of normal scores about 0, back-transformed at every target.
// Every run fits the normal-score table of its samples afresh.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/estimation/indicator_run.hpp"

namespace orvanta::estimation {

struct Multigaussian {
    Variogram variogram;  // of the normal scores
    std::optional<std::pair<double, double>> tails;
};

// InvalidParameters "tails must be finite with lower <= upper".
void validate_multigaussian(const Multigaussian& model);
// Refuses a pass that clamps high grades: "<method> does not clamp high grades; use mode drop".
void refuse_clamped_high_grades(std::span<const Search> passes, std::string_view method);
// The normal-score table of the sample values (declustering weights optional), its tails widened to
// the model's. A failing fit is InvalidParameters with the fit's displayed text.
NormalScoreTable fit_multigaussian_transform(const Multigaussian& model, std::span<const SampleRecord> samples,
                                             std::optional<std::span<const double>> weights);
// The samples with each value replaced by its normal score.
SampleRecords score_sample_records(std::span<const SampleRecord> samples, const NormalScoreTable& table);

IndicatorSummaryColumns predict_multigaussian(const Multigaussian& model, std::span<const SampleRecord> samples,
                                              std::optional<std::span<const double>> weights,
                                              std::span<const Point3> targets,
                                              std::optional<std::span<const Point3>> offsets,
                                              std::span<const Search> passes, std::span<const double> cutoffs,
                                              std::span<const double> quantiles, bool with_diagnostics = true);

struct MultigaussianCrossValidation {
    IndicatorSummaryColumns summary;
    std::vector<double> pit;  // each sample's Gaussian cdf at its own score
};

MultigaussianCrossValidation cross_validate_multigaussian(const Multigaussian& model,
                                                          std::span<const SampleRecord> samples,
                                                          std::optional<std::span<const double>> weights,
                                                          std::span<const Search> passes,
                                                          std::optional<std::uint64_t> folds);

// 1 - Φ((m - y) / s) per sample of score y; a sample without spread is 1 at or above its mean, else
// 0; NaN where not estimated.
std::vector<double> gaussian_pit_values(std::span<const std::optional<std::pair<double, double>>> pairs,
                                        std::span<const SampleRecord> scored);

}  // namespace orvanta::estimation
