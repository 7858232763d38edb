/*
 * Turns the cumulative probabilities estimated at a set of thresholds into a full distribution for
 * one target and reads its mean, variance, exceedance figures and quantiles. The model is meant to
 * be validated first; then the samples are sorted once into prefix sums that serve many targets.
 * For each target, summarize_distribution repairs the raw probabilities, cuts them into classes
 * between thresholds and adds up the classes' moments weighted by mass. Classes may refer to index
 * ranges in the sorted samples, so the global distribution they were built from has to be passed
 * to every later call on them.
 */
#include "orvanta/estimation/indicator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/numeric.hpp"

namespace orvanta::estimation {

namespace {

constexpr double kIndicatorNaN = std::numeric_limits<double>::quiet_NaN();
// Used as a cutoff, it makes class_partial_moment cover the whole class.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

EstimationError invalid(const char* message) { return EstimationError::invalid_parameters(message); }

// Catches classes of zero width, such as the first one when no sample or tail lies below the first
// threshold; the power formulas would divide by that width. Global classes are exempt because they
// take their values from the samples, not from the bounds.
bool is_point_mass(const DistributionClass& c) {
    return c.shape.kind != ClassShape::Kind::Global && !(c.lower < c.upper);
}

// Positive for each Global class that build_distribution_classes makes, which is why the moment
// formulas can divide by it.
double global_weight(const DistributionClass& c, const GlobalDistribution& g) {
    return g.cum_weight[c.shape.end] - g.cum_weight[c.shape.start];
}

}  // namespace

void validate_multiple_indicator(const MultipleIndicator& m) {
    const auto& t = m.thresholds;
    if (t.empty() || std::any_of(t.begin(), t.end(), [](double v) { return !std::isfinite(v); }))
        throw invalid("need at least one finite threshold");
    // Written as a negated comparison, so equal neighbours are rejected too. Class building and
    // the prefix ranges rely on this order.
    for (std::size_t k = 1; k < t.size(); ++k)
        if (!(t[k] > t[k - 1])) throw invalid("thresholds must be strictly increasing");
    if (m.variograms.size() != 1 && m.variograms.size() != t.size())
        throw invalid("need one variogram, or one per threshold");
    if (m.tails && !(std::isfinite(m.tails->first) && std::isfinite(m.tails->second) && m.tails->first <= m.tails->second))
        throw invalid("tails must be finite with lower <= upper");
    if (m.upper_tail) {
        if (!(std::isfinite(m.upper_tail->exponent) && m.upper_tail->exponent > 0))
            throw invalid("the upper tail exponent must be > 0");
        // The hyperbolic formulas divide by the lower bound of the last class, which is this
        // threshold, and raise ratios of it to real powers.
        if (m.upper_tail->kind == UpperTail::Kind::Hyperbolic && !(t.back() > 0))
            throw invalid("a hyperbolic upper tail needs a last threshold > 0");
    }
}

// Expects thresholds already accepted by validate_multiple_indicator: it reads the first and last
// one unchecked and needs them ascending to form the class ranges.
GlobalDistribution build_global_distribution(std::span<const double> values,
                                             std::optional<std::span<const double>> weights,
                                             std::span<const double> thresholds, const MultipleIndicator& model) {
    const std::size_t n = values.size();
    if (n == 0) throw EstimationError::insufficient_data("no samples");
    if (weights && weights->size() != n) throw invalid("need one weight per sample");
    if (weights)
        for (double w : *weights)
            if (!(std::isfinite(w) && w >= 0)) throw invalid("weights must be finite and >= 0");
    // The distribution holds shares of the total, taken over the power of two that brings the largest
    // weight near 1, which changes no bit of them: a total past the float range would make every share 0.
    const int e = weights ? scale_exponent(*weights) : 0;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += weights ? std::ldexp((*weights)[i], -e) : 1.0;
    if (!(total > 0)) throw invalid("weights must not all be 0");

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal keys fall back to the sample index. std::sort is not stable, and without this the
    // order of tied samples, and with it the rounding of the prefix sums, could vary.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = transforms::total_key(values[a]), kb = transforms::total_key(values[b]);
        return ka < kb || (ka == kb && a < b);
    });
    GlobalDistribution g;
    g.sorted.reserve(n);
    // The extra leading zero lets the sum over [s, e) be read as cum[e] - cum[s], also for empty
    // ranges.
    g.cum_weight.assign(n + 1, 0.0);
    g.cum_value.assign(n + 1, 0.0);
    g.cum_square.assign(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = values[order[i]];
        const double w = (weights ? std::ldexp((*weights)[order[i]], -e) : 1.0) / total;
        g.sorted.push_back(z);
        g.cum_weight[i + 1] = g.cum_weight[i] + w;
        g.cum_value[i + 1] = g.cum_value[i] + w * z;
        g.cum_square[i + 1] = g.cum_square[i] + w * (z * z);
    }
    std::size_t previous = 0;
    for (double t : thresholds) {
        // upper_bound puts a value equal to a threshold into the class below it, in line with
        // P(value <= t). Samples {1, 2, 2, 5} with equal weights and thresholds {2, 4} give ranges
        // [0, 3), [3, 3), [3, 4) and a CDF of 0.75, 0.75.
        const std::size_t c = static_cast<std::size_t>(std::upper_bound(g.sorted.begin(), g.sorted.end(), t) -
                                                       g.sorted.begin());
        g.class_ranges.push_back({previous, c});
        g.global_cdf.push_back(g.cum_weight[c]);
        previous = c;
    }
    g.class_ranges.push_back({previous, n});
    // The outer bounds enclose both the samples and the thresholds, so no class has its lower
    // bound above its upper. Given tails can widen the range but not cut it.
    g.lower = std::min(g.sorted.front(), thresholds.front());
    g.upper = std::max(g.sorted.back(), thresholds.back());
    if (model.tails) {
        g.lower = std::min(g.lower, model.tails->first);
        g.upper = std::max(g.upper, model.tails->second);
    }
    return g;
}

// Both passes give non-decreasing sequences, so their mean is one too. Raw {0.2, 0.5, 0.4, 1.1} is
// clipped to {0.2, 0.5, 0.4, 1}; upward gives {0.2, 0.5, 0.5, 1}, downward {0.2, 0.4, 0.4, 1}, and
// the result is {0.2, 0.45, 0.45, 1} with a correction of 0.05 + 0.05 + 0.1 = 0.2.
std::pair<std::vector<double>, double> correct_order_relations(std::span<const double> raw) {
    const std::size_t n = raw.size();
    std::vector<double> up(n), down(n);
    // A NaN is kept here so that the passes can fill the gap from its neighbours. The correction
    // still becomes NaN, as it is measured against the raw value.
    for (std::size_t k = 0; k < n; ++k) up[k] = std::isnan(raw[k]) ? raw[k] : std::clamp(raw[k], 0.0, 1.0);
    down = up;
    // A NaN operand is passed over: the other one wins.
    auto larger = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
    auto smaller = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
    for (std::size_t k = 1; k < n; ++k) up[k] = larger(up[k], up[k - 1]);
    // The test happens before the decrement, so an unsigned index also works for zero or one
    // entry.
    for (std::size_t k = n; k-- > 1;) down[k - 1] = smaller(down[k - 1], down[k]);
    std::vector<double> out(n);
    double correction = 0;
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = (up[k] + down[k]) * 0.5;
        correction += std::abs(out[k] - raw[k]);
    }
    return {std::move(out), correction};
}

// n thresholds make n + 1 classes, with 0 and 1 as the implied CDF values at the ends: {0.3, 0.7}
// gives masses 0.3, 0.4 and 0.3. The masses come from the target, while the shape inside a class
// comes from the model or the samples.
std::vector<DistributionClass> build_distribution_classes(std::span<const double> cdf, const MultipleIndicator& m,
                                                          const GlobalDistribution& g) {
    const std::size_t n = m.thresholds.size();
    std::vector<DistributionClass> out(n + 1);
    for (std::size_t k = 0; k <= n; ++k) {
        DistributionClass& c = out[k];
        c.lower = k == 0 ? g.lower : m.thresholds[k - 1];
        c.upper = k < n ? m.thresholds[k] : g.upper;
        c.mass = (k < n ? cdf[k] : 1.0) - (k > 0 ? cdf[k - 1] : 0.0);
        const auto [start, end] = g.class_ranges[k];
        // A configured upper tail takes precedence in the last class, even when samples fall
        // there.
        if (k == n && m.upper_tail) {
            c.shape.kind = m.upper_tail->kind == UpperTail::Kind::Power ? ClassShape::Kind::Power
                                                                        : ClassShape::Kind::Hyperbolic;
            c.shape.exponent = m.upper_tail->exponent;
        } else if (m.interpolation == Interpolation::Linear || !(g.cum_weight[end] > g.cum_weight[start])) {
            // Exponent 1 is a uniform spread between the bounds. A class without sample weight
            // lands here as well, since a Global shape would divide by zero.
            c.shape.kind = ClassShape::Kind::Power;
            c.shape.exponent = 1;
        } else {
            c.shape.kind = ClassShape::Kind::Global;
            c.shape.start = start;
            c.shape.end = end;
        }
    }
    return out;
}

double class_partial_moment(const DistributionClass& c, const GlobalDistribution& g, double x, int k) {
    const double a = c.lower, b = c.upper;
    // The whole mass sits at the lower bound and counts only when strictly above x, as in the
    // other branches.
    if (is_point_mass(c)) return a > x ? std::pow(a, k) : 0.0;
    const double w = c.shape.exponent;
    switch (c.shape.kind) {
        case ClassShape::Kind::Power: {
            // Within the class the CDF is u^w with u = (z - a) / (b - a). Expanding (a + (b -
            // a)u)^k gives one integral per power of u. For a = 0, b = 10, w = 1, x = 4 and k = 1,
            // u is 0.4 and the moment is 10 * 1/2 * (1 - 0.16) = 4.2.
            const double u = std::clamp((x - a) / (b - a), 0.0, 1.0);
            static constexpr double kBinomial[3][3] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 1}};
            double m = 0;
            for (int j = 0; j <= k; ++j)
                m += kBinomial[k][j] * std::pow(a, k - j) * std::pow(b - a, j) * w / (j + w) * (1 - std::pow(u, j + w));
            return m;
        }
        case ClassShape::Kind::Hyperbolic: {
            // The density falls as z^(-w-1) between a and b, worked out in units of a.
            const double r = b / a;
            const double e = std::clamp(x, a, b) / a;
            // When k equals the exponent the power form becomes 0/0, and its limit, the logarithm,
            // takes over.
            const double f = std::abs(k - w) < 1e-12 ? std::log(r / e) : (std::pow(r, k - w) - std::pow(e, k - w)) / (k - w);
            return std::pow(a, k) * w / (1 - std::pow(r, -w)) * f;
        }
        case ClassShape::Kind::Global: {
            const std::size_t s = c.shape.start, end = c.shape.end;
            // Counts the class samples not above x; the sums then start just after them.
            const std::size_t d = static_cast<std::size_t>(
                std::upper_bound(g.sorted.begin() + static_cast<std::ptrdiff_t>(s),
                                 g.sorted.begin() + static_cast<std::ptrdiff_t>(end), x) -
                (g.sorted.begin() + static_cast<std::ptrdiff_t>(s)));
            const std::vector<double>& cum = k == 0 ? g.cum_weight : k == 1 ? g.cum_value : g.cum_square;
            return (cum[end] - cum[s + d]) / global_weight(c, g);
        }
    }
    return kIndicatorNaN;
}

// Inverts the within-class CDF for p in [0, 1]. The clamps keep rounding from pushing a result
// outside the class bounds.
double class_quantile(const DistributionClass& c, const GlobalDistribution& g, double p) {
    const double a = c.lower, b = c.upper;
    if (is_point_mass(c)) return a;
    const double w = c.shape.exponent;
    switch (c.shape.kind) {
        case ClassShape::Kind::Power:
            return std::clamp(a + (b - a) * std::pow(p, 1 / w), a, b);
        case ClassShape::Kind::Hyperbolic:
            return std::clamp(a * std::pow(1 - p * (1 - std::pow(a / b, w)), -1 / w), a, b);
        case ClassShape::Kind::Global: {
            const std::size_t s = c.shape.start, end = c.shape.end;
            // Moves p onto the scale of the global prefix sums, where the first sample whose
            // cumulative weight reaches the level is the answer.
            const double level = g.cum_weight[s] + p * global_weight(c, g);
            for (std::size_t i = s; i < end; ++i)
                if (g.cum_weight[i + 1] >= level) return g.sorted[i];
            // Reached when rounding leaves the level just above the last prefix sum.
            return g.sorted[end - 1];
        }
    }
    return kIndicatorNaN;
}

// Cuts by probability instead of by value, which differs for a sample that straddles p: only its
// share above the level counts. With two equally weighted samples 1 and 3 and p = 0.25, the result
// is 0.25 * 1 + 0.5 * 3 = 1.75, whereas a cut at a value would take the first sample whole or not
// at all.
double class_mean_above_probability(const DistributionClass& c, const GlobalDistribution& g, double p) {
    if (is_point_mass(c)) return c.lower * (1 - p);
    if (c.shape.kind != ClassShape::Kind::Global) return class_partial_moment(c, g, class_quantile(c, g, p), 1);
    const std::size_t s = c.shape.start, end = c.shape.end;
    const double level = g.cum_weight[s] + p * global_weight(c, g);
    for (std::size_t i = s; i < end; ++i)
        if (g.cum_weight[i + 1] > level)
            return ((g.cum_weight[i + 1] - level) * g.sorted[i] + g.cum_value[end] - g.cum_value[i + 1]) /
                   global_weight(c, g);
    // No sample extends past the level, as at p = 1, so nothing is left to average.
    return 0.0;
}

std::vector<double> probabilities_above(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                        std::span<const double> cutoffs) {
    std::vector<double> out;
    out.reserve(cutoffs.size());
    for (double x : cutoffs) {
        double p = 0;
        for (const DistributionClass& c : classes)
            if (c.mass > 0) p += c.mass * class_partial_moment(c, g, x, 0);
        out.push_back(p);
    }
    return out;
}

std::vector<double> means_above(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                std::span<const double> cutoffs) {
    const std::vector<double> above = probabilities_above(classes, g, cutoffs);
    std::vector<double> out;
    out.reserve(cutoffs.size());
    for (std::size_t i = 0; i < cutoffs.size(); ++i) {
        // A mean over an event without probability is undefined, so NaN is reported instead of
        // dividing by zero.
        if (!(above[i] > 0)) {
            out.push_back(kIndicatorNaN);
            continue;
        }
        double m = 0;
        for (const DistributionClass& c : classes)
            if (c.mass > 0) m += c.mass * class_partial_moment(c, g, cutoffs[i], 1);
        out.push_back(m / above[i]);
    }
    return out;
}

std::vector<double> distribution_quantiles(std::span<const DistributionClass> classes, const GlobalDistribution& g,
                                           std::span<const double> probabilities) {
    // Finds the last class with mass; the value classes.size() means there is none, and then
    // g.upper is returned for each probability.
    std::size_t last = classes.size();
    for (std::size_t k = 0; k < classes.size(); ++k)
        if (classes[k].mass > 0) last = k;
    std::vector<double> out;
    out.reserve(probabilities.size());
    for (double p : probabilities) {
        if (last == classes.size()) {
            out.push_back(g.upper);
            continue;
        }
        double cum = 0;
        for (std::size_t k = 0; k < classes.size(); ++k) {
            const double m = classes[k].mass;
            // The last class with mass takes whatever remains, since rounding can leave the summed
            // masses slightly below p.
            if (m > 0 && (cum + m >= p || k == last)) {
                // Rescales p to the class: with masses 0.3, 0.4 and 0.3, p = 0.5 falls in the
                // second class at (0.5 - 0.3) / 0.4 = 0.5.
                out.push_back(class_quantile(classes[k], g, std::clamp((p - cum) / m, 0.0, 1.0)));
                break;
            }
            cum += m;
        }
    }
    return out;
}

TargetDistribution summarize_distribution(std::span<const double> raw, const MultipleIndicator& model,
                                          const GlobalDistribution& g, std::span<const double> cutoffs,
                                          std::span<const double> quantiles) {
    TargetDistribution d;
    auto [cdf, correction] = correct_order_relations(raw);
    // Counts every threshold whose value changed, whether by clipping or by reordering; the
    // negated equality counts a NaN too.
    for (std::size_t k = 0; k < raw.size(); ++k) d.n_order_violations += !(cdf[k] == raw[k]);
    d.correction = correction;
    const auto classes = build_distribution_classes(cdf, model, g);
    double mean = 0, second = 0;
    for (const DistributionClass& c : classes)
        if (c.mass > 0) {
            mean += c.mass * class_partial_moment(c, g, kNegInf, 1);
            second += c.mass * class_partial_moment(c, g, kNegInf, 2);
        }
    d.mean = mean;
    const double var = second - mean * mean;
    // Rounding can make the difference of moments slightly negative for a nearly constant
    // distribution; that, and a NaN, become 0.
    d.variance = var > 0 ? var : 0.0;
    d.probability_above = probabilities_above(classes, g, cutoffs);
    d.mean_above = means_above(classes, g, cutoffs);
    d.quantile_values = distribution_quantiles(classes, g, quantiles);
    d.cdf = std::move(cdf);
    return d;
}

}  // namespace orvanta::estimation
