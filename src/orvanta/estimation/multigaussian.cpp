/*
 * Kriges normal scores in place of raw values and turns a kriged mean and spread back into a
 * distribution of the raw variable. Prediction and cross-validation both refuse unusable settings,
 * fit a score table to the samples, swap the sample values for their scores and krige those with
 * the model's variogram. Prediction then hands the table to its run context, while
 * cross-validation keeps it to summarise the held-out samples itself. The table that scored the
 * samples must also back-transform the results, or the two scales would not match.
 */
#include "orvanta/estimation/multigaussian.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/estimation/pass_driver.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::estimation {

void validate_multigaussian(const Multigaussian& m) {
    // NaN and infinite bounds fail isfinite and so throw; equal bounds pass, and absent tails are
    // not checked.
    if (m.tails && !(std::isfinite(m.tails->first) && std::isfinite(m.tails->second) && m.tails->first <= m.tails->second))
        throw EstimationError::invalid_parameters("tails must be finite with lower <= upper");
}

void refuse_clamped_high_grades(std::span<const Search> passes, std::string_view method) {
    for (const Search& s : passes)
        if (s.high_grade && s.high_grade->mode == HighGradeMode::Clamp)
            throw EstimationError::invalid_parameters(std::string(method) +
                                                      " does not clamp high grades; use mode drop");
}

NormalScoreTable fit_multigaussian_transform(const Multigaussian& model, std::span<const SampleRecord> samples,
                                             std::optional<std::span<const double>> weights) {
    // Values are collected in sample order, so that weights[i] belongs to samples[i].
    std::vector<double> values;
    values.reserve(samples.size());
    for (const SampleRecord& s : samples) values.push_back(s.value);
    NormalScoreTable table;
    try {
        table = transforms::fit_normal_score(values, weights).table;
    } catch (const transforms::TransformError& e) {
        // Callers then see one error type for settings and fit alike. The fit's text may bring its
        // own prefix, so the final message can carry two.
        throw EstimationError::invalid_parameters(e.what());
    }
    // Applied after the fit because tails extend the fitted range: values from 2 to 50 with tails
    // 0 and 100 end at 0 and 100, while tails 5 and 40 leave 2 and 50.
    if (model.tails) table = transforms::set_normal_score_tails(std::move(table), model.tails->first, model.tails->second);
    return table;
}

// Works on a copy in which only the value changes, so index i still means the same sample as in
// the input.
SampleRecords score_sample_records(std::span<const SampleRecord> samples, const NormalScoreTable& table) {
    SampleRecords out(samples.begin(), samples.end());
    for (SampleRecord& s : out) s.value = transforms::transform_normal_score(table, s.value);
    return out;
}

IndicatorSummaryColumns predict_multigaussian(const Multigaussian& model, std::span<const SampleRecord> samples,
                                              std::optional<std::span<const double>> weights,
                                              std::span<const Point3> targets,
                                              std::optional<std::span<const Point3>> offsets,
                                              std::span<const Search> passes, std::span<const double> cutoffs,
                                              std::span<const double> quantiles, bool with_diagnostics) {
    refuse_clamped_high_grades(passes, "multi-Gaussian kriging");
    validate_multigaussian(model);
    check_cutoffs_and_quantiles(cutoffs, quantiles);
    NormalScoreTable table = fit_multigaussian_transform(model, samples, weights);
    // Must come before the context is built, because that moves the table away.
    const SampleRecords scored = score_sample_records(samples, table);
    MultigaussianContext context{model.variogram, std::nullopt, std::move(table), {cutoffs.begin(), cutoffs.end()},
                                 {quantiles.begin(), quantiles.end()}};
    if (offsets) context.offsets.emplace(offsets->begin(), offsets->end());
    const std::vector<std::uint64_t> order = select_targets(targets.size(), nullptr);
    // Keeps the address of the model's variogram, so the model has to live until the run below has
    // finished.
    const VariantTargets run{passes, order, targets, nullptr, nullptr, scored, &model.variogram};
    return summarize_run(order, targets.size(), {}, cutoffs, quantiles, passes, with_diagnostics,
                         [&](const auto& keep) { multigaussian_predict_each(run, context, keep); });
}

std::vector<double> gaussian_pit_values(std::span<const std::optional<std::pair<double, double>>> pairs,
                                        std::span<const SampleRecord> scored) {
    std::vector<double> out;
    out.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!pairs[i]) {
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const auto [m, s] = *pairs[i];
        const double y = scored[i].value;
        // With mean 0, spread 2 and score 1 this is 1 - Φ(-0.5), about 0.69. A zero spread would
        // divide by zero, so it takes a step instead: for mean 0.5, score 0.5 gives 1 and score
        // 0.4 gives 0.
        out.push_back(s > 0 ? 1 - standard_normal_cdf((m - y) / s) : (y >= m ? 1.0 : 0.0));
    }
    return out;
}

MultigaussianCrossValidation cross_validate_multigaussian(const Multigaussian& model,
                                                          std::span<const SampleRecord> samples,
                                                          std::optional<std::span<const double>> weights,
                                                          std::span<const Search> passes,
                                                          std::optional<std::uint64_t> folds) {
    refuse_clamped_high_grades(passes, "multi-Gaussian kriging");
    validate_multigaussian(model);
    // One table from all samples serves every fold; nothing is refitted per fold.
    const NormalScoreTable table = fit_multigaussian_transform(model, samples, weights);
    const SampleRecords scored = score_sample_records(samples, table);
    const auto raw = multigaussian_cross_validate_batch(passes, folds, scored, model.variogram);
    std::vector<std::optional<std::pair<double, double>>> pairs(raw.size());
    DistributionRecords records(raw.size());
    std::vector<std::optional<TargetDistribution>> dist(raw.size());
    // Index i writes dist[i] alone and the table is only read, so the iterations need no lock.
    for_each_parallel(raw.size(), [&](std::size_t i) {
        if (raw[i]) dist[i] = summarize_multigaussian_target(table, raw[i]->result, {}, {});
    });
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!raw[i]) continue;
        pairs[i] = raw[i]->result.front();
        // dist[i] is filled under the same condition on raw[i], so dereferencing it here is valid.
        // Samples without an estimate keep a default record and an empty pair, which becomes NaN
        // in the pit.
        records[i] = PassResult<DistributionOutcome>{raw[i]->pass, {std::move(*dist[i]), {}}};
    }
    MultigaussianCrossValidation out;
    out.summary = collect_summary_columns(records, {}, {}, {});
    out.pit = gaussian_pit_values(pairs, scored);
    return out;
}

}  // namespace orvanta::estimation
