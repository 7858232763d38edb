#pragma once

// Multi-pass drivers of the kriging variants: indicator, multigaussian, panel-indicator and
// categorical prediction, and their cross-validation.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/neighborhood.hpp"
#include "orvanta/estimation/pass_result.hpp"
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation {

struct LocalAnisotropy;


// What every prediction driver is given: the listed targets and how to search for them.
struct VariantTargets {
    std::span<const Search> passes;
    std::span<const std::uint64_t> order;  // target indices; one result per entry
    std::span<const Point3> targets;
    const std::vector<std::optional<std::uint32_t>>* domains = nullptr;  // per target; a code for each listed
    const LocalAnisotropy* field = nullptr;                               // not yet located at the targets
    std::span<const SampleRecord> samples;
    const Variogram* orienting = nullptr;  // orients passes without an ellipsoid of their own
    std::size_t chunk = kTargetChunk;      // pending targets a pass takes at a time
};

// Takes each estimated target's outcome as it comes: keep(k, pass, outcome), k its position in the order.
template <class R>
using KeepOutcome = std::function<void(std::size_t, std::uint64_t, R&&)>;

struct DistributionOutcome {
    TargetDistribution distribution;
    NeighborhoodStats stats;
};

struct CategoricalOutcome {
    std::vector<double> probabilities;
    double correction = 0;
    std::uint64_t n_order_violations = 0;  // kriged values outside [0, 1], NaN included
    NeighborhoodStats stats;
};

struct IndicatorContext {
    MultipleIndicator model;
    GlobalDistribution global;  // its global cdf gives the proportions of simple kriging
    std::optional<std::vector<Point3>> offsets;
    std::vector<double> cutoffs;
    std::vector<double> quantiles;
};

struct MultigaussianContext {
    Variogram variogram;  // of the normal scores
    std::optional<std::vector<Point3>> offsets;
    NormalScoreTable table;
    std::vector<double> cutoffs;
    std::vector<double> quantiles;
};

struct PanelContext {
    IndicatorModel model;
    std::vector<double> proportions;
    std::optional<std::vector<Point3>> offsets;  // point support at the panel centres without
};

struct CategoricalContext {
    CategoricalModel model;
    std::vector<double> proportions;
};

template <class R>
using VariantResults = PassResults<R>;

VariantResults<DistributionOutcome> indicator_predict_batch(const VariantTargets& run, const IndicatorContext& context);
VariantResults<DistributionOutcome> multigaussian_predict_batch(const VariantTargets& run,
                                                                const MultigaussianContext& context);
// The same, each outcome handed to `keep` rather than gathered; the run holds `run.chunk` targets'
// outcomes at a time.
void indicator_predict_each(const VariantTargets& run, const IndicatorContext& context,
                            const KeepOutcome<DistributionOutcome>& keep);
void multigaussian_predict_each(const VariantTargets& run, const MultigaussianContext& context,
                                const KeepOutcome<DistributionOutcome>& keep);
void categorical_predict_each(const VariantTargets& run, const CategoricalContext& context,
                              const KeepOutcome<CategoricalOutcome>& keep);
VariantResults<std::vector<double>> indicator_panel_batch(const VariantTargets& run, const PanelContext& context);
VariantResults<CategoricalOutcome> categorical_predict_batch(const VariantTargets& run,
                                                             const CategoricalContext& context);

// Raw kriged values of every sample from the others: leave-one-out without `folds`, else k-fold.
// Throws InvalidParameters "k must be ≥ 2".
VariantResults<std::vector<double>> indicator_cross_validate_batch(std::span<const Search> passes,
                                                                   std::optional<std::uint64_t> folds,
                                                                   std::span<const SampleRecord> samples,
                                                                   const IndicatorModel& model,
                                                                   std::span<const double> proportions);
VariantResults<std::vector<std::pair<double, double>>> multigaussian_cross_validate_batch(
    std::span<const Search> passes, std::optional<std::uint64_t> folds, std::span<const SampleRecord> samples,
    const Variogram& variogram);
VariantResults<std::vector<double>> categorical_cross_validate_batch(std::span<const Search> passes,
                                                                     std::optional<std::uint64_t> folds,
                                                                     std::span<const SampleRecord> samples,
                                                                     const CategoricalModel& model,
                                                                     std::span<const double> proportions);

// The variogram at position ⌊n/2⌋: it orients the searches of a model with several.
const Variogram* median_variogram(std::span<const Variogram> variograms);

}  // namespace orvanta::estimation
