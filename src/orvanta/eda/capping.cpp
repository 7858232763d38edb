/*
 * Limits high values to a cap per domain, fits such caps by rule and reports what capping changes.
 * Fitting runs from fit_domain_caps through cap_by_rule, where two of the rules bisect on the same
 * row calculation that fills the capping table. Applying runs through cap_values_by_domain, which
 * checks its input, caps a copy and compares statistics before and after. Sums of weights are
 * taken over a power of two so that large weights do not overflow them. Functions here share no
 * state beyond their arguments.
 */
#include "orvanta/eda/capping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "orvanta/base/error.hpp"
#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/transforms/support.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void capping_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// The table rows of kept (non-NaN) values and their weights.
std::vector<CappingTableRow> table_of_kept(const std::vector<double>& kept, const std::vector<double>& weights,
                                           std::span<const double> caps) {
    const std::span<const double> w(weights);
    double uncapped_mean = 0;
    try {
        uncapped_mean = transforms::weighted_mean_variance(kept, w).first;
    } catch (const transforms::TransformError& e) {
        throw EdaError::transform(e);
    }
    // The fraction is a ratio of sums of weights, taken over the power of two that brings the largest
    // near 1: a sum of weights near the top of the float range would overflow.
    const int e = scale_exponent(weights);
    double total = 0;
    for (double x : weights) total += std::ldexp(x, -e);
    std::vector<CappingTableRow> rows;
    rows.reserve(caps.size());
    // One buffer serves all caps, since each pass overwrites every slot.
    std::vector<double> capped(kept.size());
    for (double c : caps) {
        double above = 0;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Both comparisons are false for a NaN cap, so the value stays as it is and adds
            // nothing to the fraction above.
            capped[i] = c < kept[i] ? c : kept[i];
            if (kept[i] > c) above += std::ldexp(weights[i], -e);
        }
        double mean = 0, variance = 0;
        try {
            std::tie(mean, variance) = transforms::weighted_mean_variance(capped, w);
        } catch (const transforms::TransformError& e) {
            throw EdaError::transform(e);
        }
        // Capping 1, 2, 3, 4 at 3 with equal weights lowers the mean from 2.5 to 2.25: the
        // fraction is 1/4 and the metal removed 1 - 2.25 / 2.5 = 0.1. The last figure is the
        // standard deviation over the capped mean.
        rows.push_back({c, above / total, 1.0 - mean / uncapped_mean, mean, std::sqrt(variance) / mean});
    }
    return rows;
}

// Evaluates one trial cap. The uncapped mean is computed again on each call, so every bisection
// step passes over all the kept values.
CappingTableRow row_at(const std::vector<double>& kept, const std::vector<double>& weights, double cap) {
    const double caps[] = {cap};
    return table_of_kept(kept, weights, caps).front();
}

// Halves [lo, hi] until it cannot be split in binary64; `move_lo(row)` says which end moves.
template <class MoveLo>
void bisect(const std::vector<double>& kept, const std::vector<double>& weights, double& lo, double& hi,
            MoveLo&& move_lo) {
    while (true) {
        const double mid = (lo + hi) * 0.5;
        // Once lo and hi are neighbouring doubles, the midpoint rounds onto one of them and the
        // search ends. Equal ends stop here too, before a row is computed.
        if (mid <= lo || mid >= hi) return;
        if (move_lo(row_at(kept, weights, mid)))
            lo = mid;
        else
            hi = mid;
    }
}

}  // namespace

std::vector<double> apply_domain_caps(std::span<const double> values, std::span<const std::uint32_t> codes,
                                      std::span<const double> caps) {
    const std::size_t n = std::min(values.size(), codes.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A missing cap counts as an internal fault here, so callers that take codes and caps from
        // a user must check them first, as cap_values_by_domain does.
        if (codes[i] >= caps.size()) throw InternalFault("apply_domain_caps: a code without a cap");
        const double c = caps[codes[i]];
        out[i] = c < values[i] ? c : values[i];
    }
    return out;
}

std::vector<CappingTableRow> capping_table(std::span<const double> values, OptWeights weights,
                                           std::optional<std::span<const double>> caps) {
    const auto [kept, kept_weights] = collect_valid_pairs(values, weights);
    static constexpr double kDefault[] = {0.9, 0.95, 0.975, 0.99, 0.995, 0.999};
    std::vector<double> chosen;
    if (caps)
        chosen.assign(caps->begin(), caps->end());
    else
        chosen = weighted_quantiles(kept, kept_weights, kDefault);
    return table_of_kept(kept, kept_weights, chosen);
}

double cap_by_rule(std::span<const double> values, OptWeights weights, CapRule rule) {
    const auto [kept, kept_weights] = collect_valid_pairs(values, weights);
    // Dereferencing these iterators needs at least one kept value. The smallest and largest kept
    // values bracket the search for both bisecting rules.
    const auto [lo_it, hi_it] = std::minmax_element(kept.begin(), kept.end());
    double lo = *lo_it, hi = *hi_it;
    const char* parameter_message = "metal_removed must be in [0, 1) and cv > 0";
    switch (rule.kind) {
        case CapRule::Kind::Quantile: {
            const double p[] = {rule.parameter};
            return weighted_quantiles(kept, kept_weights, p).front();
        }
        case CapRule::Kind::MetalRemoved: {
            const double f = rule.parameter;
            // Written as a negated range test so that NaN is refused as well.
            if (!(f >= 0.0 && f < 1.0)) capping_fail(parameter_message);
            // With a positive mean, a higher cap removes less metal. hi starts at the largest
            // value, where nothing is removed, and moves only to caps that remove at most f, so
            // returning hi keeps within the target. For 1, 2, 3, 4, 20 and f = 0.2, the total of
            // 30 must fall to 24, which puts the cap near 14.
            bisect(kept, kept_weights, lo, hi, [f](const CappingTableRow& r) { return !(f >= r.metal_removed); });
            return hi;
        }
        case CapRule::Kind::Cv: {
            const double t = rule.parameter;
            if (!(t > 0.0)) capping_fail(parameter_message);
            // At the largest value nothing is capped, so this row holds the cv of the data itself;
            // a target at or above it needs no capping.
            if (t >= row_at(kept, kept_weights, hi).cv) return hi;
            // The ends play the opposite part to the metal rule: lo moves only to caps whose cv
            // does not exceed t, so lo is the end to return.
            bisect(kept, kept_weights, lo, hi, [t](const CappingTableRow& r) { return !(r.cv > t); });
            return lo;
        }
    }
    throw InternalFault("cap_by_rule: unknown rule");
}

std::vector<double> fit_domain_caps(std::span<const double> values, std::span<const std::uint32_t> codes,
                                    OptWeights weights, CapRule rule) {
    check_values_and_weights(codes.size(), values, weights);
    std::size_t domains = 0;
    // Widening before adding 1 keeps the largest 32-bit code from wrapping to zero.
    for (std::uint32_t c : codes) domains = std::max<std::size_t>(domains, std::size_t{c} + 1);
    const CodeGroups groups = group_by_code(codes);

    std::vector<double> caps(domains, std::numeric_limits<double>::infinity());
    std::vector<double> v, w;
    for (std::size_t g = 0; g < groups.codes.size(); ++g) {
        v.clear();
        w.clear();
        bool any_number = false;
        // Group g owns the slice of order from start[g] up to start[g + 1], and each entry there
        // is a position in the input.
        for (std::size_t j = groups.start[g]; j < groups.start[g + 1]; ++j) {
            const std::size_t i = groups.order[j];
            v.push_back(values[i]);
            if (weights) w.push_back((*weights)[i]);
            any_number = any_number || !std::isnan(values[i]);
        }
        // A domain of NaN values keeps its infinite cap and never reaches cap_by_rule, so the
        // rule's parameter is not checked for it.
        if (!any_number) continue;
        caps[groups.codes[g]] = cap_by_rule(v, weights ? OptWeights(std::span<const double>(w)) : std::nullopt, rule);
    }
    return caps;
}

std::vector<CappingReportRow> cap_values_by_domain(std::span<const double> values,
                                                   std::span<const std::uint32_t> codes, OptWeights weights,
                                                   std::span<const double> caps) {
    check_values_and_weights(codes.size(), values, weights);
    // The caps and codes are checked before apply_domain_caps runs, so a bad code is reported as
    // invalid input and not as an internal fault.
    for (double c : caps)
        if (std::isnan(c)) capping_fail("caps must not be NaN");
    for (std::uint32_t c : codes)
        if (c >= caps.size())
            capping_fail("expected a cap for each of " + std::to_string(caps.size()) + " categories");
    const std::vector<double> capped = apply_domain_caps(values, codes, caps);
    const auto before = describe_by_category(values, codes, weights, {});
    // Rows are matched by position further down. Both calls get the same codes and weights, and
    // capping leaves NaN values as NaN.
    const auto after = describe_by_category(capped, codes, weights, {});

    // n_capped and metal removed per code, and over all values.
    std::vector<std::size_t> count(caps.size(), 0);
    std::vector<double> removed(caps.size(), 0.0);
    std::size_t count_all = 0;
    double removed_all = 0;
    // Summed over weights scaled by a power of two, and scaled back as totals.
    const int e = weights ? scale_exponent(*weights) : 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // False for NaN, so only values that capping really lowered get past this line.
        if (!(values[i] > capped[i])) continue;
        const double amount = (values[i] - capped[i]) * (weights ? std::ldexp((*weights)[i], -e) : 1.0);
        // Counts samples regardless of weight: a capped sample of weight zero adds one here and
        // nothing to the metal.
        ++count[codes[i]];
        removed[codes[i]] += amount;
        ++count_all;
        removed_all += amount;
    }
    std::vector<CappingReportRow> rows;
    rows.reserve(before.size());
    for (std::size_t r = 0; r < before.size(); ++r) {
        CappingReportRow row;
        row.category = before[r].category;
        row.before = before[r].stats;
        row.after = after[r].stats;
        if (row.category) {
            row.cap = caps[*row.category];
            row.n_capped = count[*row.category];
            row.metal_removed = std::ldexp(removed[*row.category], e);
        } else {
            // The row over all values has no single cap, so NaN stands in its place.
            row.cap = std::numeric_limits<double>::quiet_NaN();
            row.n_capped = count_all;
            row.metal_removed = std::ldexp(removed_all, e);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void check_metal_removed(std::span<const CappingReportRow> rows) {
    for (const CappingReportRow& row : rows)
        if (std::isinf(row.metal_removed)) capping_fail("the metal removed overflows the float range");
}

}  // namespace orvanta::eda
