/*
 * Estimates, for each target or sample, the probability of every category, and condenses such
 * probabilities into a most likely category or an entropy. Samples carry their category as a
 * whole-number code, and the weighted shares of those codes are worked out first because both
 * prediction and cross-validation need them. Results are stored by category first and target
 * second, with NaN where a target got no estimate. Prediction writes each outcome into its row as
 * it arrives, while cross-validation gathers records, corrects them and then fills the same
 * layout. Invalid input is reported by throwing.
 */
#include "orvanta/estimation/categorical.hpp"

#include <cmath>
#include <limits>

#include "orvanta/base/scaling.hpp"
#include "orvanta/estimation/multigaussian.hpp"
#include "orvanta/estimation/pass_driver.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kCategoricalNaN = std::numeric_limits<double>::quiet_NaN();

// Probability columns and correction of n targets, NaN until a target's row is set.
CategoricalKrigingResult columns_of(std::size_t n, std::uint64_t k, std::vector<double> proportions) {
    CategoricalKrigingResult out;
    out.probabilities.assign(k, std::vector<double>(n, kCategoricalNaN));
    out.correction.assign(n, kCategoricalNaN);
    out.proportions = std::move(proportions);
    return out;
}

// Spreads one target's probabilities across the category columns. The loop stops at the shorter of
// the two lengths, so a category the outcome does not cover stays NaN.
void set_row(CategoricalKrigingResult& out, std::size_t i, const CategoricalOutcome& o) {
    for (std::size_t c = 0; c < out.probabilities.size() && c < o.probabilities.size(); ++c)
        out.probabilities[c][i] = o.probabilities[c];
    out.correction[i] = o.correction;
}

// Records line up with rows by index, and an empty record leaves its row NaN.
CategoricalKrigingResult collect(const CategoricalRecords& records, std::uint64_t k, std::vector<double> proportions) {
    CategoricalKrigingResult out = columns_of(records.size(), k, std::move(proportions));
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i]) set_row(out, i, records[i]->result);
    return out;
}

}  // namespace

// A single variogram is accepted for any number of categories; otherwise the count has to match
// exactly.
void validate_categorical(const CategoricalIndicator& m) {
    if (m.categories == 0) throw EstimationError::invalid_parameters("need at least one category");
    if (m.variograms.size() != 1 && m.variograms.size() != m.categories)
        throw EstimationError::invalid_parameters("need one variogram, or one per category");
}

// Returns shares indexed by category code that add up to 1, apart from rounding. Without weights
// each sample counts once, so codes 0, 0, 1, 2 give 0.5, 0.25, 0.25. A category with no samples
// keeps a share of 0.
std::vector<double> category_proportions(const CategoricalIndicator& m, std::span<const SampleRecord> samples,
                                         std::optional<std::span<const double>> weights) {
    validate_categorical(m);
    if (samples.empty()) throw EstimationError::insufficient_data("no samples");
    if (weights) {
        if (weights->size() != samples.size()) throw EstimationError::invalid_parameters("need one weight per sample");
        double sum = 0;
        bool ok = true;
        for (double w : *weights) {
            ok = ok && std::isfinite(w) && w >= 0;
            sum += w;
        }
        // Each weight is tested by itself because the sum may overflow to infinity with valid
        // weights, which is still accepted here. This sum only shows that some weight is positive;
        // the shares use the scaled total below.
        if (!ok || !(sum > 0))
            throw EstimationError::invalid_parameters("weights must be finite, >= 0 and not all 0");
    }
    std::vector<double> acc(m.categories, 0.0);
    const double k = static_cast<double>(m.categories);
    // Proportions are shares of the total, taken over the power of two that brings the largest weight
    // near 1, which changes no bit of them: a total past the float range would make them NaN.
    const int e = weights ? scale_exponent(*weights) : 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double code = samples[i].value;
        // The test is written as a negated condition so that a NaN code fails it too. With 3
        // categories, 0, 1 and 2 pass while 3, 1.5 and -1 are refused. It has to come before the
        // cast, which is undefined for values out of range and would index outside acc.
        if (!(code >= 0 && code < k && std::floor(code) == code))
            throw EstimationError::invalid_parameters("category codes must be integers in 0..categories");
        acc[static_cast<std::size_t>(code)] += weights ? std::ldexp((*weights)[i], -e) : 1.0;
    }
    double total = 0;
    for (double a : acc) total += a;
    for (double& a : acc) a /= total;
    return acc;
}

// Runs the search passes over the selected targets and returns one row per target, in the order of
// targets rather than the order of the run. Targets that are not selected keep their NaN rows.
CategoricalKrigingResult predict_categorical(const CategoricalIndicator& model, std::span<const SampleRecord> samples,
                                             std::optional<std::span<const double>> weights,
                                             std::span<const Point3> targets,
                                             const std::vector<std::optional<std::uint32_t>>* target_domains,
                                             std::span<const Search> passes, const LocalAnisotropy* field,
                                             bool with_diagnostics) {
    refuse_clamped_high_grades(passes, "categorical kriging");
    std::vector<double> proportions = category_proportions(model, samples, weights);
    if (target_domains && target_domains->size() != targets.size())
        throw EstimationError::invalid_parameters("need one domain per target");
    // Stays empty when no domains are given; a null pointer is then passed on instead, so that an
    // empty list is not taken for a selection.
    std::vector<bool> marked;
    if (target_domains)
        for (const auto& d : *target_domains) marked.push_back(d.has_value());
    const std::vector<std::uint64_t> order = select_targets(targets.size(), target_domains ? &marked : nullptr);
    const VariantTargets run{passes, order, targets, target_domains, field, samples, median_variogram(model.variograms)};
    const CategoricalContext context{model, proportions};
    // Each target's outcome goes straight into its row: the run holds a chunk of outcomes at a time.
    CategoricalKrigingResult out = columns_of(targets.size(), model.categories, std::move(proportions));
    // Sized for all targets, not just the selected ones, so that diagnostics share the row index
    // of the probabilities.
    if (with_diagnostics) out.diagnostics.emplace(targets.size());
    categorical_predict_each(run, context, [&](std::size_t k, std::uint64_t p, CategoricalOutcome&& o) {
        // The callback counts along the selection, so its index must be mapped back to a target.
        // If order is 2, 5, then k = 1 belongs in row 5.
        const std::size_t i = order[k];
        set_row(out, i, o);
        if (out.diagnostics) out.diagnostics->set(i, p, o, passes);
    });
    return out;
}

// Estimates the samples from one another and returns one row per sample. The proportions come from
// the full sample set and are not recomputed for each fold.
CategoricalKrigingResult cross_validate_categorical(const CategoricalIndicator& model,
                                                    std::span<const SampleRecord> samples,
                                                    std::optional<std::span<const double>> weights,
                                                    std::span<const Search> passes,
                                                    std::optional<std::uint64_t> folds) {
    refuse_clamped_high_grades(passes, "categorical kriging");
    std::vector<double> proportions = category_proportions(model, samples, weights);
    const auto raw = categorical_cross_validate_batch(passes, folds, samples, model, proportions);
    CategoricalRecords records(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!raw[i]) continue;
        CategoricalOutcome o;
        for (double x : raw[i]->result) o.n_order_violations += !(x >= 0 && x <= 1);
        // Raw estimates are made per category and need not form a valid distribution, so they are
        // corrected here with the overall proportions at hand. Those must stay intact until the
        // loop ends, and are handed over to the result only afterwards.
        auto [p, correction] = correct_category_probabilities(raw[i]->result, proportions);
        o.probabilities = std::move(p);
        o.correction = correction;
        records[i] = PassResult<CategoricalOutcome>{raw[i]->pass, std::move(o)};
    }
    return collect(records, model.categories, std::move(proportions));
}

// Returns category codes as doubles so that NaN can mark a target without any usable probability.
// Each column must hold at least n values.
std::vector<double> most_likely_category(const std::vector<std::vector<double>>& columns, std::size_t n) {
    std::vector<double> out(n, kCategoricalNaN);
    for (std::size_t i = 0; i < n; ++i) {
        double best = kCategoricalNaN;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const double p = columns[c][i];
            // Comparisons with NaN are false, so the first real number has to be taken by a
            // separate test. After that only a strictly larger value wins, which gives ties to the
            // lowest code: NaN, 0.4, 0.4 yields 1.
            if (std::isnan(best) ? !std::isnan(p) : p > best) {
                best = p;
                out[i] = static_cast<double>(c);
            }
        }
    }
    return out;
}

// Measures how undecided each target is, scaled by the largest entropy possible for this number of
// categories. Probabilities 0.5 and 0.5 give 1, 0.9 and 0.1 give about 0.47, and a certain
// category gives 0.
std::vector<double> category_entropy(const std::vector<std::vector<double>>& columns, std::size_t n) {
    std::vector<double> out(n);
    const double k = static_cast<double>(columns.size());
    // The logarithm of 1 is 0, so a single category would divide 0 by 0; a divisor of 1 makes its
    // entropy 0.
    const double divisor = columns.size() < 2 ? 1.0 : std::log(k);
    for (std::size_t i = 0; i < n; ++i) {
        double h = 0;
        bool nan = false;
        for (const auto& col : columns) {
            const double p = col[i];
            if (std::isnan(p)) nan = true;
            // A zero probability adds nothing in the limit, but computing it would multiply 0 by
            // minus infinity and give NaN.
            if (p > 0) h -= p * std::log(p);
        }
        // One missing probability voids the whole target, since a sum over the remaining
        // categories would look like a valid but lower entropy.
        out[i] = nan ? kCategoricalNaN : h / divisor;
    }
    return out;
}

}  // namespace orvanta::estimation
