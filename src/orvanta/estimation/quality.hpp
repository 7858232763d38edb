#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/kriging_algebra.hpp"

namespace orvanta::estimation {

// The diagnostics of one kriging result.
struct QualityMeasures {
    double efficiency = 0;
    double slope = 0;
    double estimate_variance = 0;
    double negative_weight_sum = 0;
};

// Sum of the negative weights from -0.0; NaN for no weights.
double negative_weight_sum(std::span<const double> weights);
QualityMeasures quality_measures(const KrigingResult& result);

// (slope, efficiency) of kriging with the first k neighbours.
struct QualityEntry {
    double slope = 0;
    double efficiency = 0;
};

// One entry per neighbourhood size 1..n, from one factorisation; absent where a size cannot be solved.
std::vector<std::optional<QualityEntry>> nested_kriging_quality(std::span<const SampleRecord> neighbors,
                                                                const Variogram& variogram,
                                                                std::span<const double> target_covariances,
                                                                const DriftRows& drift, double support_variance);

// The smallest k from min_samples on whose measure reaches the target, or (n, false).
std::pair<std::uint64_t, bool> calibrated_sample_count(Calibration::Kind kind, double target,
                                                       std::uint64_t min_samples,
                                                       std::span<const std::optional<QualityEntry>> entries,
                                                       std::uint64_t n);

struct Comparison {
    std::uint64_t n = 0;
    double mean_error = 0;
    double rmse = 0;
    double correlation = 0;
    double slope = 0;
};

Expected<Comparison> compare_estimates(std::span<const double> estimates, std::span<const double> truths);

}  // namespace orvanta::estimation
