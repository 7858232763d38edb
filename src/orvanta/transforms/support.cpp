/*
 * Computes a mean and population variance, and two corrections that shrink the spread of values by
 * a variance factor f while holding the mean. Both corrections check f, then take their moments
 * from the weighted summary, so its refusals of empty input, mismatched lengths and bad weights
 * apply to them too. Results keep the input order.
 */
#include "orvanta/transforms/support.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {
namespace {

void check_factor(double f) {
    // Written as a negation so that NaN, which fails both comparisons, is refused as well.
    if (!(f >= 0.0 && f <= 1.0))
        throw TransformError::invalid_parameters("variance reduction factor must be in [0, 1], got " +
                                                 plain_number(f));
}

}  // namespace

std::pair<double, double> weighted_mean_variance(std::span<const double> values,
                                                 std::optional<std::span<const double>> weights) {
    const std::size_t n = values.size();
    if (n == 0) throw TransformError::insufficient_data("no values");
    // Values and weights are scaled by powers of two before summing, so that numbers near the top of
    // the range do not overflow their sums; the results are scaled back exactly.
    const int ev = scale_exponent(values);
    const PowerOfTwoScale sv(ev);
    if (!weights) {
        double sum = 0.0;
        for (double v : values) sum += sv(v);
        const double mean = sum / static_cast<double>(n);
        double ss = 0.0;
        for (double v : values) {
            const double d = sv(v) - mean;
            ss += d * d;
        }
        // The mean carries the value scale once and the squared deviations carry it twice, hence 2
        // * ev.
        return {std::ldexp(mean, ev), std::ldexp(ss / static_cast<double>(n), 2 * ev)};
    }
    const auto& w = *weights;
    if (w.size() != n) throw TransformError::invalid_parameters("weights length mismatch");
    for (double x : w)
        if (!(x >= 0.0)) throw TransformError::invalid_parameters("weights must be ≥ 0");
    const int ew = scale_exponent(w);
    const PowerOfTwoScale sw(ew);
    double W = 0.0;
    for (double x : w) W += sw(x);
    if (W <= 0.0) throw TransformError::invalid_parameters("weights sum ≤ 0");
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += sv(values[i]) * sw(w[i]);
    const double mean = s / W;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = sv(values[i]) - mean;
        ss += (sw(w[i]) * d) * d;
    }
    // The weight scale appears in both ss and W and cancels, so only the value scale is undone.
    return {std::ldexp(mean, ev), std::ldexp(ss / W, 2 * ev)};
}

std::vector<double> affine_support_correction(std::span<const double> values,
                                              std::optional<std::span<const double>> weights, double f) {
    check_factor(f);
    const auto [m, var] = weighted_mean_variance(values, weights);
    const double r = std::sqrt(f);
    std::vector<double> out(values.size());
    // Scaling deviations by sqrt(f) scales the variance by f. With m = 10 and f = 0.25, the value
    // 14 becomes 4 * 0.5 + 10 = 12.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - m) * r + m;
    return out;
}

std::vector<double> indirect_lognormal_support_correction(std::span<const double> values,
                                                          std::optional<std::span<const double>> weights, double f) {
    check_factor(f);
    const auto [m, v] = weighted_mean_variance(values, weights);
    bool negative = false;
    for (double z : values) negative |= z < 0.0;
    if (m <= 0.0 || negative)
        throw TransformError::invalid_parameters(
            "indirect lognormal correction requires non-negative values with a positive mean");
    const double c = v / (m * m);
    // Without spread there is nothing to reduce, and the ratio below would be 0 / 0.
    if (c <= 0.0) return {values.begin(), values.end()};
    // For a lognormal variable the log variance is log(1 + c), so this is the ratio of log
    // variances after and before. With c = 3 and f = 1/3 it is log 2 / log 4 = 0.5. With f = 0 the
    // exponent is 0 and every result ends up at the mean.
    double ratio = std::log(f * c + 1.0) / std::log(c + 1.0);
    if (std::isnan(ratio)) ratio = 0.0;
    const double q = std::sqrt(std::fmax(ratio, 0.0));
    std::vector<double> y(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) y[i] = std::pow(values[i], q);
    const double m2 = weighted_mean_variance(y, weights).first;
    if (m2 <= 0.0) throw TransformError::invalid_parameters("indirect lognormal correction collapsed the mean");
    // Raising to the power q moves the mean, so a common factor brings it back to m.
    const double scale = m / m2;
    for (double& x : y) x *= scale;
    return y;
}

}  // namespace orvanta::transforms
