/*
 * Maps positive samples through the Box–Cox power transform, undoes it, and picks an exponent from
 * a list. The fit runs the forward transform once per candidate and scores each result by its
 * absolute skewness, so the forward checks on empty and non-positive input also guard the fit.
 * Both directions switch to the logarithm or exponential at the same exponent cutoff, which keeps
 * them a matched pair.
 */
#include "orvanta/transforms/box_cox.hpp"

#include <cmath>
#include <limits>

#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

std::vector<double> box_cox_transform(std::span<const double> values, double lambda) {
    if (values.empty()) throw TransformError::insufficient_data("no values");
    for (double x : values)
        if (x <= 0.0) throw TransformError::invalid_parameters("Box–Cox requires strictly positive values");
    std::vector<double> y(values.size());
    const bool log = std::fabs(lambda) < 1e-9;
    for (std::size_t i = 0; i < values.size(); ++i)
        y[i] = log ? std::log(values[i]) : (std::pow(values[i], lambda) - 1.0) / lambda;
    return y;
}

double fit_box_cox(std::span<const double> values, std::span<const double> candidates) {
    if (candidates.empty()) throw TransformError::invalid_parameters("no candidate lambdas");
    double best = std::numeric_limits<double>::infinity();
    double chosen = candidates[0];
    for (double lambda : candidates) {
        const std::vector<double> y = box_cox_transform(values, lambda);
        const double n = static_cast<double>(y.size());
        double s = 0.0;
        if (y.size() >= 2) {
            double sum = 0.0;
            for (double v : y) sum += v;
            const double mean = sum / n;
            double m2 = 0.0, m3 = 0.0;
            for (double v : y) {
                const double d = v - mean;
                m2 += d * d;
                m3 += d * d * d;
            }
            m2 /= n;
            // An exactly zero spread leaves the score at 0, so a flat or single-value input ties
            // everywhere and keeps the first candidate.
            if (m2 != 0.0) s = std::fabs((m3 / n) / std::pow(std::sqrt(m2), 3));
        }
        // A NaN score fails this test and fmin ignores it, so it can neither win nor spoil the
        // running best.
        if (s < best) chosen = lambda;
        best = std::fmin(best, s);
    }
    return chosen;
}

std::vector<double> box_cox_inverse(std::span<const double> values, double lambda) {
    std::vector<double> x(values.size());
    const bool log = std::fabs(lambda) < 1e-9;
    for (std::size_t i = 0; i < values.size(); ++i)
        x[i] = log ? std::exp(values[i]) : std::pow(std::fmax(lambda * values[i] + 1.0, 0.0), 1.0 / lambda);
    return x;
}

std::vector<double> box_cox_candidates() {
    std::vector<double> c;
    c.reserve(41);
    // Dividing whole numbers avoids accumulated rounding: i = 0 gives exactly 0, the logarithm
    // case.
    for (int i = -20; i <= 20; ++i) c.push_back(i / 10.0);
    return c;
}

}  // namespace orvanta::transforms
