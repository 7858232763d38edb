/*
 * Turns a finished simulation summary into read-outs: quantiles of tonnage, metal and grade per
 * cutoff, ratios of spread to mean, and a row-by-row comparison with known values. The
 * grade-tonnage path runs through sample_quantile, which drops NaN before sorting, so a
 * realization without tonnes leaves the grade column but still counts in the other two. The check
 * against a truth builds on relative_error_per_target, so the quantile levels its confidence calls
 * for must already be in the summary. Unusable arguments throw invalid-parameter errors, while a
 * ratio over zero becomes NaN.
 */
#include "orvanta/simulation/validation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/number_text.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SimulationError validation_invalid(std::string m) {
    return SimulationError::invalid_parameters(std::move(m));
}

// Index of the requested quantile level within 1e-9 of `level`.
std::optional<std::size_t> level_index(const std::vector<double>& levels, double level) {
    // The tolerance is needed because levels are computed: (1 - 0.9) / 2 gives
    // 0.04999999999999999, which must still find a stored 0.05.
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (std::fabs(levels[i] - level) < 1e-9) return i;
    return std::nullopt;
}

}  // namespace

double sample_quantile(std::span<const double> values, double p) {
    std::vector<double> s;
    s.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) s.push_back(v);
    // NaN is gone, so < is the total order but for the signs of zero.
    std::sort(s.begin(), s.end(), [](double a, double b) {
        // Plain < treats -0.0 and 0.0 as equal, so the unstable sort could leave them in either
        // order; putting -0.0 first makes the result independent of the input order.
        if (a == b) return std::signbit(a) && !std::signbit(b);
        return a < b;
    });
    return sorted_sample_quantile(s, std::clamp(p, 0.0, 1.0));
}

std::vector<GradeTonnageRow> summary_grade_tonnage_curves(const TonnageMeta& meta,
                                                          std::span<const double> probabilities) {
    // The negated form also rejects NaN, for which both comparisons are false.
    for (double p : probabilities)
        if (!(p >= 0 && p <= 1)) throw validation_invalid("probabilities must be in [0, 1]");
    std::vector<GradeTonnageRow> out;
    // Rows come out by group, then cutoff, then probability in the order given; a group or cutoff
    // that lacks tonnage or metal is left out.
    for (std::size_t g = 0; g < meta.groups.size() && g < meta.tonnage.size() && g < meta.metal.size(); ++g)
        for (std::size_t c = 0;
             c < meta.cutoffs.size() && c < meta.tonnage[g].size() && c < meta.metal[g].size(); ++c) {
            const auto& t = meta.tonnage[g][c];
            const auto& m = meta.metal[g][c];
            const std::size_t n = std::min(t.size(), m.size());
            const std::span<const double> tonnes(t.data(), n), metal(m.data(), n);
            std::vector<double> grade(n);
            // Grade is formed per realization before its quantile is taken, since a ratio of
            // quantiles differs: tonnes 10, 0, 30 with metal 20, 0, 30 give grades 2, NaN, 1 and a
            // median of 1.5, while median metal over median tonnes is 2.
            for (std::size_t r = 0; r < n; ++r) grade[r] = tonnes[r] > 0 ? metal[r] / tonnes[r] : kNaN;
            for (double p : probabilities)
                out.push_back({meta.groups[g], meta.cutoffs[c], p, sample_quantile(tonnes, p),
                               sample_quantile(metal, p), sample_quantile(grade, p)});
        }
    return out;
}

std::vector<double> coefficient_of_variation(std::span<const double> mean, std::span<const double> variance) {
    std::vector<double> out(std::min(mean.size(), variance.size()));
    // A negative mean gives a negative ratio; only an exactly zero mean gives NaN.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = mean[i] == 0 ? kNaN : std::sqrt(variance[i]) / mean[i];
    return out;
}

// Half the width of the central confidence interval, relative to the chosen centre. At confidence
// 0.9, quantiles 3 and 7 around a mean of 4 give (7 - 3) / (2 * 4) = 0.5.
std::vector<double> relative_error_per_target(const ContinuousSummaryData& s, double confidence,
                                              ErrorCenter center) {
    if (!(confidence > 0 && confidence < 1)) throw validation_invalid("confidence must be in (0, 1)");
    // The order matters: the lookups below take entry 0 as the lower bound and entry 1 as the
    // upper.
    std::vector<double> needed{(1 - confidence) / 2, (1 + confidence) / 2};
    if (center == ErrorCenter::Median) needed.push_back(0.5);
    // All absent levels are gathered first, so one error names everything to add.
    std::string missing;
    for (double level : needed)
        if (!level_index(s.quantiles, level)) {
            if (!missing.empty()) missing += ", ";
            missing += plain_number(std::round(level * 1e9) / 1e9);
        }
    if (!missing.empty())
        throw validation_invalid("relative error at confidence " + plain_number(confidence) +
                                 " needs quantiles " + missing + "; add them to quantiles=");
    // Dereferencing the lookups relies on the throw above, which has ruled out an absent level.
    const auto& lo = s.quantile_values[*level_index(s.quantiles, needed[0])];
    const auto& hi = s.quantile_values[*level_index(s.quantiles, needed[1])];
    const std::vector<double>* median =
        center == ErrorCenter::Median ? &s.quantile_values[*level_index(s.quantiles, 0.5)] : nullptr;
    std::vector<double> out(s.mean.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double c = median ? (*median)[i] : s.mean[i];
        out[i] = c == 0 ? kNaN : (hi[i] - lo[i]) / (2 * c);
    }
    return out;
}

SummaryValidation validate_summary_against_truth(
    const ContinuousSummaryData& s, std::span<const double> truth, double confidence,
    std::optional<std::pair<double, double>> cutoff_probability) {
    const std::size_t rows = s.mean.size();
    if (truth.size() != rows)
        throw validation_invalid(std::to_string(truth.size()) + " truth values for " + std::to_string(rows) +
                                 " rows");
    // This also validates the confidence and the stored quantiles before any result is built.
    const std::vector<double> max_error = relative_error_per_target(s, confidence, ErrorCenter::Mean);
    SummaryValidation v;
    v.truth.assign(truth.begin(), truth.end());
    v.mean = s.mean;
    v.error.resize(rows);
    v.covered.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // The error is relative to the truth, but coverage is relative to the mean, to match
        // max_error. Mean 2 and truth 2.5 give an error of -0.2 and a deviation of 0.25.
        v.error[i] = truth[i] == 0 ? kNaN : (s.mean[i] - truth[i]) / truth[i];
        // The bound is negative when the mean is, hence its absolute value. A zero mean makes it
        // NaN, the comparison fails, and the row counts as not covered.
        v.covered[i] = std::fabs((truth[i] - s.mean[i]) / s.mean[i]) <= std::fabs(max_error[i]);
    }
    if (cutoff_probability) {
        const auto [cutoff, probability] = *cutoff_probability;
        if (!(probability >= 0 && probability <= 1))
            throw validation_invalid("probability must be in [0, 1]");
        // A NaN cutoff matches none, and the advice to add it would be refused by simulate.
        if (std::isnan(cutoff)) throw validation_invalid("cutoff must not be NaN");
        std::optional<std::size_t> at;
        // The tolerance is relative above magnitude 1 and 1e-9 below it, so a cutoff near 0 can
        // still match. The first match wins.
        for (std::size_t c = 0; c < s.cutoffs.size() && !at; ++c)
            if (std::fabs(s.cutoffs[c] - cutoff) <= std::max(std::fabs(cutoff), 1.0) * 1e-9) at = c;
        if (!at)
            throw validation_invalid("validate at cutoff " + plain_number(cutoff) +
                                     " needs its probability above; add " + plain_number(cutoff) +
                                     " to cutoffs= in simulate");
        const auto& above = s.probability_above[*at];
        v.type_1.emplace(rows);
        v.type_2.emplace(rows);
        // A row whose probability equals the threshold counts as ore. Truth is compared with the
        // cutoff passed in, not with the stored one it matched, and a NaN truth sets neither flag.
        for (std::size_t i = 0; i < rows; ++i) {
            const bool ore = above[i] >= probability;
            (*v.type_1)[i] = ore && truth[i] < cutoff;
            (*v.type_2)[i] = !ore && truth[i] >= cutoff;
        }
    }
    return v;
}

}  // namespace orvanta::simulation
