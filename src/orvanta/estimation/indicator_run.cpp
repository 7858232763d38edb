/*
 * Predicts a multiple-indicator model at targets or cross-validates it at the samples, and turns
 * the outcomes into columns. Both entry points validate the model, build the global distribution
 * from the sample values, and only then krige. The columns start as NaN and a row is written only
 * when its target has an outcome, so NaN marks a target without an estimate. Prediction writes
 * rows while the run hands over outcomes, whereas cross-validation first collects all of them and
 * also derives each sample's cdf at its own value.
 */
#include "orvanta/estimation/indicator_run.hpp"

#include <cmath>
#include <limits>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kIndicatorRunNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the sample order, because the values are passed on next to weights given per sample.
std::vector<double> values_of(std::span<const SampleRecord> samples) {
    std::vector<double> v;
    v.reserve(samples.size());
    for (const SampleRecord& s : samples) v.push_back(s.value);
    return v;
}

}  // namespace

// Positions come out in ascending order. A marker list shorter than `count` leaves the remaining
// targets out, and markers past `count` are ignored: count 3 with {false, true, true} gives 1 and
// 2.
std::vector<std::uint64_t> select_targets(std::uint64_t count, const std::vector<bool>* markers) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i)
        if (!markers || (i < markers->size() && (*markers)[i])) out.push_back(i);
    return out;
}

void check_cutoffs_and_quantiles(std::span<const double> cutoffs, std::span<const double> quantiles) {
    for (double c : cutoffs)
        if (!std::isfinite(c)) throw EstimationError::invalid_parameters("cutoffs must be finite");
    // The negated form also rejects NaN, for which both comparisons are false; `q < 0 || q > 1`
    // would let it through. The ends 0 and 1 are accepted.
    for (double q : quantiles)
        if (!(q >= 0 && q <= 1)) throw EstimationError::invalid_parameters("quantiles must be in [0, 1]");
}

// The nested columns are indexed by threshold, cutoff or quantile first and by row second: 2
// cutoffs and 3 targets give two vectors of three NaN. Diagnostics stay empty until a caller adds
// them.
IndicatorSummaryColumns summary_columns(std::size_t n, std::span<const double> thresholds,
                                        std::span<const double> cutoffs, std::span<const double> quantiles) {
    IndicatorSummaryColumns c;
    c.thresholds.assign(thresholds.begin(), thresholds.end());
    c.cutoffs.assign(cutoffs.begin(), cutoffs.end());
    c.quantiles.assign(quantiles.begin(), quantiles.end());
    c.correction.assign(n, kIndicatorRunNaN);
    c.mean.assign(n, kIndicatorRunNaN);
    c.variance.assign(n, kIndicatorRunNaN);
    c.cdf.assign(thresholds.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.probability_above.assign(cutoffs.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.mean_above.assign(cutoffs.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.quantile_values.assign(quantiles.size(), std::vector<double>(n, kIndicatorRunNaN));
    return c;
}

// Row `i` must lie below the row count the columns were made with; it is not checked. Calls for
// different rows write different elements.
void set_summary_row(IndicatorSummaryColumns& c, std::size_t i, const TargetDistribution& d) {
    // Stops at the shorter side. Cross-validation depends on this: its distributions carry one
    // own-value cutoff while its summary has no cutoff columns, so that value is dropped instead
    // of written out of bounds.
    auto copy = [i](std::vector<std::vector<double>>& cols, const std::vector<double>& v) {
        for (std::size_t k = 0; k < cols.size() && k < v.size(); ++k) cols[k][i] = v[k];
    };
    c.correction[i] = d.correction;
    c.mean[i] = d.mean;
    c.variance[i] = d.variance;
    copy(c.cdf, d.cdf);
    copy(c.probability_above, d.probability_above);
    copy(c.mean_above, d.mean_above);
    copy(c.quantile_values, d.quantile_values);
}

// Record i becomes row i, and an empty record leaves its row NaN.
IndicatorSummaryColumns collect_summary_columns(const DistributionRecords& records, std::span<const double> thresholds,
                                                std::span<const double> cutoffs, std::span<const double> quantiles) {
    IndicatorSummaryColumns c = summary_columns(records.size(), thresholds, cutoffs, quantiles);
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i]) set_summary_row(c, i, records[i]->result.distribution);
    return c;
}

namespace {

// The overloads let the one template `set` read the count from either outcome type, as a
// distribution outcome keeps it one level deeper.
std::uint64_t order_violations_of(const DistributionOutcome& o) { return o.distribution.n_order_violations; }
std::uint64_t order_violations_of(const CategoricalOutcome& o) { return o.n_order_violations; }

}  // namespace

DiagnosticColumns::DiagnosticColumns(std::size_t n)
    : n_samples(n, kIndicatorRunNaN),
      pass(n, kIndicatorRunNaN),
      n_holes(n, kIndicatorRunNaN),
      mean_distance(n, kIndicatorRunNaN),
      max_samples_reached(n, kIndicatorRunNaN),
      n_order_violations(n, kIndicatorRunNaN) {}

template <class R>
void DiagnosticColumns::set(std::size_t i, std::uint64_t p, const R& outcome, std::span<const Search> passes) {
    const NeighborhoodStats& s = outcome.stats;
    // Counts are stored as doubles so that a column can hold NaN for targets without an estimate.
    n_samples[i] = static_cast<double>(s.n_within);
    // Passes are numbered from 0 in the run and from 1 in the column, so the second pass, p = 1,
    // is written as 2.
    pass[i] = static_cast<double>(p + 1);
    n_holes[i] = static_cast<double>(s.n_holes);
    mean_distance[i] = s.mean_dist_knn;
    // Compared with the limit of the pass that gave the estimate, since each pass may have its
    // own: 8 samples with a limit of 8 gives 1, 7 gives 0.
    max_samples_reached[i] = s.n_within >= passes[p].max_samples ? 1.0 : 0.0;
    n_order_violations[i] = static_cast<double>(order_violations_of(outcome));
}

// The template body is only in this source file, so other sources link against these
// instantiations. Another outcome type needs its own line here and an `order_violations_of`
// overload.
template void DiagnosticColumns::set(std::size_t, std::uint64_t, const DistributionOutcome&, std::span<const Search>);
template void DiagnosticColumns::set(std::size_t, std::uint64_t, const CategoricalOutcome&, std::span<const Search>);

// `each` must have finished with the callback by the time it returns, because the callback refers
// to locals of this function. Rows of targets not listed in `order` stay NaN.
IndicatorSummaryColumns summarize_run(std::span<const std::uint64_t> order, std::size_t n,
                                      std::span<const double> thresholds, std::span<const double> cutoffs,
                                      std::span<const double> quantiles, std::span<const Search> passes,
                                      bool with_diagnostics,
                                      const std::function<void(const KeepOutcome<DistributionOutcome>&)>& each) {
    IndicatorSummaryColumns out = summary_columns(n, thresholds, cutoffs, quantiles);
    if (with_diagnostics) out.diagnostics.emplace(n);
    each([&](std::size_t k, std::uint64_t p, DistributionOutcome&& o) {
        // `k` counts within `order`, not within the targets: with order {1, 2}, k = 0 writes row
        // 1. Each entry must therefore be below `n`.
        const std::size_t i = order[k];
        set_summary_row(out, i, o.distribution);
        if (out.diagnostics) out.diagnostics->set(i, p, o, passes);
    });
    return out;
}

// The first cutoff of each distribution must be the sample's own value. One minus the probability
// above it is then the cdf there, so 0.3 above gives 0.7. Missing entries give NaN, which keeps
// the output aligned with the input.
std::vector<double> indicator_pit_values(std::span<const std::optional<TargetDistribution>> distributions) {
    std::vector<double> out;
    out.reserve(distributions.size());
    for (const auto& d : distributions)
        out.push_back(d && !d->probability_above.empty() ? 1 - d->probability_above[0] : kIndicatorRunNaN);
    return out;
}

IndicatorSummaryColumns predict_multiple_indicator(const MultipleIndicator& model,
                                                   std::span<const SampleRecord> samples,
                                                   std::optional<std::span<const double>> weights,
                                                   std::span<const Point3> targets,
                                                   std::optional<std::span<const Point3>> offsets,
                                                   std::span<const Search> passes, const LocalAnisotropy* field,
                                                   std::span<const double> cutoffs, std::span<const double> quantiles,
                                                   bool with_diagnostics) {
    // These checks come before the samples are touched, and in this order, so a bad model is
    // reported ahead of a bad cutoff.
    validate_multiple_indicator(model);
    check_cutoffs_and_quantiles(cutoffs, quantiles);
    const std::vector<double> values = values_of(samples);
    IndicatorContext context{model, build_global_distribution(values, weights, model.thresholds, model),
                             std::nullopt, {cutoffs.begin(), cutoffs.end()}, {quantiles.begin(), quantiles.end()}};
    if (offsets) context.offsets.emplace(offsets->begin(), offsets->end());
    // No markers, so position and row are the same. The run and `summarize_run` must share this
    // one list, or outcomes would land in the wrong rows.
    const std::vector<std::uint64_t> order = select_targets(targets.size(), nullptr);
    const VariantTargets run{passes, order, targets, nullptr, field, samples, median_variogram(model.variograms)};
    return summarize_run(order, targets.size(), model.thresholds, cutoffs, quantiles, passes, with_diagnostics,
                         [&](const auto& keep) { indicator_predict_each(run, context, keep); });
}

IndicatorCrossValidation cross_validate_multiple_indicator(const MultipleIndicator& model,
                                                           std::span<const SampleRecord> samples,
                                                           std::optional<std::span<const double>> weights,
                                                           std::span<const Search> passes,
                                                           std::optional<std::uint64_t> folds) {
    validate_multiple_indicator(model);
    const std::vector<double> values = values_of(samples);
    // Built once from all the samples and shared by every fold.
    const GlobalDistribution global = build_global_distribution(values, weights, model.thresholds, model);
    const auto raw = indicator_cross_validate_batch(passes, folds, samples, model, global.global_cdf);
    DistributionRecords records(raw.size());
    std::vector<std::optional<TargetDistribution>> own(raw.size());
    // Each index writes only its own element of `own`, which is sized beforehand, so the workers
    // need no lock.
    for_each_parallel(raw.size(), [&](std::size_t i) {
        if (!raw[i]) return;
        // The only cutoff is the sample's own value, which is what `indicator_pit_values` expects
        // to find first.
        const double cutoff[] = {samples[i].value};
        own[i] = summarize_distribution(raw[i]->result, model, global, cutoff, {});
    });
    // The summary needs only the distribution, so the neighbourhood statistics are left at their
    // defaults; no diagnostics are made from these records.
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (own[i]) records[i] = PassResult<DistributionOutcome>{raw[i]->pass, {*own[i], {}}};
    IndicatorCrossValidation out;
    // Empty cutoffs and quantiles keep the own-value cutoff, different for each sample, out of the
    // shared columns. It reaches the caller through `pit` instead.
    out.summary = collect_summary_columns(records, model.thresholds, {}, {});
    out.pit = indicator_pit_values(own);
    return out;
}

}  // namespace orvanta::estimation
