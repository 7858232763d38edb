#include "orvanta/estimation/indicator_run.hpp"

#include <cmath>
#include <limits>

#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kIndicatorRunNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> values_of(std::span<const SampleRecord> samples) {
    std::vector<double> v;
    v.reserve(samples.size());
    for (const SampleRecord& s : samples) v.push_back(s.value);
    return v;
}

}  // namespace

std::vector<std::uint64_t> select_targets(std::uint64_t count, const std::vector<bool>* markers) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < count; ++i)
        if (!markers || (i < markers->size() && (*markers)[i])) out.push_back(i);
    return out;
}

void check_cutoffs_and_quantiles(std::span<const double> cutoffs, std::span<const double> quantiles) {
    for (double c : cutoffs)
        if (!std::isfinite(c)) throw EstimationError::invalid_parameters("cutoffs must be finite");
    for (double q : quantiles)
        if (!(q >= 0 && q <= 1)) throw EstimationError::invalid_parameters("quantiles must be in [0, 1]");
}

IndicatorSummaryColumns collect_summary_columns(const DistributionRecords& records, std::span<const double> thresholds,
                                                std::span<const double> cutoffs, std::span<const double> quantiles) {
    IndicatorSummaryColumns c;
    c.thresholds.assign(thresholds.begin(), thresholds.end());
    c.cutoffs.assign(cutoffs.begin(), cutoffs.end());
    c.quantiles.assign(quantiles.begin(), quantiles.end());
    const std::size_t n = records.size();
    c.correction.reserve(n);
    c.mean.reserve(n);
    c.variance.reserve(n);
    c.cdf.assign(thresholds.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.probability_above.assign(cutoffs.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.mean_above.assign(cutoffs.size(), std::vector<double>(n, kIndicatorRunNaN));
    c.quantile_values.assign(quantiles.size(), std::vector<double>(n, kIndicatorRunNaN));
    auto copy = [](std::vector<std::vector<double>>& cols, const std::vector<double>& v, std::size_t i) {
        for (std::size_t k = 0; k < cols.size() && k < v.size(); ++k) cols[k][i] = v[k];
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!records[i]) {
            c.correction.push_back(kIndicatorRunNaN);
            c.mean.push_back(kIndicatorRunNaN);
            c.variance.push_back(kIndicatorRunNaN);
            continue;
        }
        const TargetDistribution& d = records[i]->result.distribution;
        c.correction.push_back(d.correction);
        c.mean.push_back(d.mean);
        c.variance.push_back(d.variance);
        copy(c.cdf, d.cdf, i);
        copy(c.probability_above, d.probability_above, i);
        copy(c.mean_above, d.mean_above, i);
        copy(c.quantile_values, d.quantile_values, i);
    }
    return c;
}

namespace {

std::uint64_t order_violations_of(const DistributionOutcome& o) { return o.distribution.n_order_violations; }
std::uint64_t order_violations_of(const CategoricalOutcome& o) { return o.n_order_violations; }

}  // namespace

template <class R>
DiagnosticColumns collect_diagnostic_columns(const PassResults<R>& records, std::span<const Search> passes) {
    DiagnosticColumns d;
    for (const auto& r : records) {
        if (!r) {
            for (auto* col : {&d.n_samples, &d.pass, &d.n_holes, &d.mean_distance, &d.max_samples_reached,
                              &d.n_order_violations})
                col->push_back(kIndicatorRunNaN);
            continue;
        }
        const NeighborhoodStats& s = r->result.stats;
        d.n_samples.push_back(static_cast<double>(s.n_within));
        d.pass.push_back(static_cast<double>(r->pass + 1));
        d.n_holes.push_back(static_cast<double>(s.n_holes));
        d.mean_distance.push_back(s.mean_dist_knn);
        d.max_samples_reached.push_back(s.n_within >= passes[r->pass].max_samples ? 1.0 : 0.0);
        d.n_order_violations.push_back(static_cast<double>(order_violations_of(r->result)));
    }
    return d;
}

template DiagnosticColumns collect_diagnostic_columns(const PassResults<DistributionOutcome>&, std::span<const Search>);
template DiagnosticColumns collect_diagnostic_columns(const PassResults<CategoricalOutcome>&, std::span<const Search>);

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
                                                   std::span<const double> cutoffs, std::span<const double> quantiles) {
    validate_multiple_indicator(model);
    check_cutoffs_and_quantiles(cutoffs, quantiles);
    const std::vector<double> values = values_of(samples);
    IndicatorContext context{model, build_global_distribution(values, weights, model.thresholds, model),
                             std::nullopt, {cutoffs.begin(), cutoffs.end()}, {quantiles.begin(), quantiles.end()}};
    if (offsets) context.offsets.emplace(offsets->begin(), offsets->end());
    const std::vector<std::uint64_t> order = select_targets(targets.size(), nullptr);
    const VariantTargets run{passes, order, targets, nullptr, field, samples, median_variogram(model.variograms)};
    const DistributionRecords records = indicator_predict_batch(run, context);
    IndicatorSummaryColumns out = collect_summary_columns(records, model.thresholds, cutoffs, quantiles);
    out.diagnostics = collect_diagnostic_columns(records, passes);
    return out;
}

IndicatorCrossValidation cross_validate_multiple_indicator(const MultipleIndicator& model,
                                                           std::span<const SampleRecord> samples,
                                                           std::optional<std::span<const double>> weights,
                                                           std::span<const Search> passes,
                                                           std::optional<std::uint64_t> folds) {
    validate_multiple_indicator(model);
    const std::vector<double> values = values_of(samples);
    const GlobalDistribution global = build_global_distribution(values, weights, model.thresholds, model);
    const auto raw = indicator_cross_validate_batch(passes, folds, samples, model, global.global_cdf);
    DistributionRecords records(raw.size());
    std::vector<std::optional<TargetDistribution>> own(raw.size());
    for_each_parallel(raw.size(), [&](std::size_t i) {
        if (!raw[i]) return;
        const double cutoff[] = {samples[i].value};
        own[i] = summarize_distribution(raw[i]->result, model, global, cutoff, {});
    });
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (own[i]) records[i] = PassResult<DistributionOutcome>{raw[i]->pass, {*own[i], {}}};
    IndicatorCrossValidation out;
    out.summary = collect_summary_columns(records, model.thresholds, {}, {});
    out.pit = indicator_pit_values(own);
    return out;
}

}  // namespace orvanta::estimation
