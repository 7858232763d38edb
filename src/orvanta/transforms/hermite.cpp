/*
 * Models a variable as a function of a standard Gaussian, expanded in normalized Hermite
 * polynomials. Fitting sorts the samples, gives each one an interval on the Gaussian axis and
 * integrates over those intervals to get the coefficients. set_hermite_range then finds where the
 * expansion increases, and the conversions in both directions work within that range. Block
 * support, variance and cutoff recovery all derive from the same coefficients.
 */
#include "orvanta/transforms/hermite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::transforms {
namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kInf = std::numeric_limits<double>::infinity();

double density(double y) { return std::exp(-y * y / 2.0) / kSqrt2Pi; }

}  // namespace

// Returns n + 1 values, degrees 0 to n, by a three-term recurrence. The sign convention has degree
// 1 equal to -y, so an increasing function has a negative first coefficient. For y = 2, degree 2
// gives 4/√2 - √(1/2) ≈ 2.121, which is (y² - 1)/√2.
std::vector<double> normalized_hermite_polynomials(double y, std::size_t n) {
    std::vector<double> h(n + 1);
    h[0] = 1.0;
    if (n >= 1) h[1] = -y;
    for (std::size_t k = 1; k < n; ++k) {
        const double kk = static_cast<double>(k);
        h[k + 1] = (-y * h[k]) / std::sqrt(kk + 1.0) - std::sqrt(kk / (kk + 1.0)) * h[k - 1];
    }
    return h;
}

double hermite_times_density(double y, std::size_t n) {
    // At infinity the density is zero but the polynomial is not finite, and their product would be
    // NaN; the limit is 0.
    if (std::isinf(y)) return 0.0;
    return normalized_hermite_polynomials(y, n)[n] * density(y);
}

// Coefficients of the function that is 1 above y and 0 below. Integrating degree n times the
// density from y upwards leaves just the lower end, hence the minus sign.
double indicator_hermite_coefficient(double y, std::size_t n) {
    if (n == 0) return 1.0 - standard_normal_cdf(y);
    return -hermite_times_density(y, n - 1) / std::sqrt(static_cast<double>(n));
}

double hermite_expansion_value(std::span<const double> c, double y) {
    if (c.empty()) return 0.0;
    auto h = normalized_hermite_polynomials(y, c.size() - 1);
    double sum = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) sum += c[i] * h[i];
    return sum;
}

// Uses the rule that the derivative of degree i is -√i times degree i - 1; the constant term drops
// out.
double hermite_expansion_derivative(std::span<const double> c, double y) {
    if (c.size() < 2) return 0.0;
    auto h = normalized_hermite_polynomials(y, c.size() - 1);
    double sum = 0.0;
    for (std::size_t i = 1; i < c.size(); ++i) sum += std::sqrt(static_cast<double>(i)) * c[i] * h[i - 1];
    return -sum;
}

// Walks outwards from 0 in steps of 0.01 while the slope is positive, up to ±4. For coefficients
// {0, -1} the expansion is y itself, so both ranges become -4 to 4. If the slope at 0 is not
// positive, the range collapses to that point. It must run again whenever the coefficients change.
void set_hermite_range(HermiteAnamorphosis& a) {
    auto positive = [&](double t) {
        const double d = hermite_expansion_derivative(a.coefficients, t);
        // A NaN slope counts as positive, so it does not stop the walk.
        return d > 0.0 || std::isnan(d);
    };
    double lo = 0.0;
    while (positive(lo)) {
        lo -= 0.01;
        if (!(lo > -4.0)) {
            lo = -4.0;
            break;
        }
    }
    double hi = 0.0;
    while (positive(hi)) {
        hi += 0.01;
        if (!(hi < 4.0)) {
            hi = 4.0;
            break;
        }
    }
    a.y_min = lo;
    a.y_max = hi;
    a.z_min = hermite_expansion_value(a.coefficients, lo);
    a.z_max = hermite_expansion_value(a.coefficients, hi);
}

HermiteAnamorphosis block_anamorphosis(const HermiteAnamorphosis& point, double r) {
    HermiteAnamorphosis b;
    b.coefficients = point.coefficients;
    double power = 1.0;
    // Coefficient l is scaled by r to the power l: r = 0.5 gives factors 1, 0.5, 0.25. The mean,
    // coefficient 0, stays as it is.
    for (double& c : b.coefficients) {
        c *= power;
        power *= r;
    }
    set_hermite_range(b);
    return b;
}

HermiteAnamorphosis fit_hermite_anamorphosis(std::span<const double> values,
                                             std::optional<std::span<const double>> weights, std::size_t degree) {
    const std::size_t n = values.size();
    if (n == 0) throw TransformError::insufficient_data("no values");
    if (degree == 0) throw TransformError::invalid_parameters("degree must be ≥ 1");
    if (weights && weights->size() != n) throw TransformError::invalid_parameters("weights length mismatch");
    for (double v : values)
        if (std::isnan(v)) throw TransformError::invalid_parameters("values must be finite");

    const std::vector<std::uint32_t> order = stable_order(values);
    const std::vector<double> w = normalized_weights(n, weights);

    std::vector<double> y(n + 1);
    y[0] = -kInf;
    double cum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        cum += w[order[k]];
        y[k + 1] = cum >= 0.999999999999999 ? kInf : standard_normal_quantile(std::min(cum, 0.999999999999));
    }
    // Rounding may leave the weight total just below 1; forcing the last bound to infinity makes
    // the intervals cover the whole axis.
    y[n] = kInf;

    HermiteAnamorphosis a;
    a.coefficients.assign(degree + 1, 0.0);
    // H(l−1)·g at each bracket end, carried from one sample to the next.
    auto hg = [&](double t) {
        std::vector<double> out(degree, 0.0);
        if (std::isinf(t)) return out;
        auto h = normalized_hermite_polynomials(t, degree - 1);
        const double g = density(t);
        for (std::size_t l = 0; l < degree; ++l) out[l] = h[l] * g;
        return out;
    };
    std::vector<double> at_a = hg(y[0]);
    double cdf_a = standard_normal_cdf(y[0]);
    // Sample k is constant over y[k] to y[k + 1], so each integral is a difference of end values.
    // Values 1 and 3 at weight 0.5 meet at y = 0, giving a mean of 2 and a first coefficient of (1
    // - 3) · 0.3989 ≈ -0.798.
    for (std::size_t k = 0; k < n; ++k) {
        const double z = values[order[k]];
        std::vector<double> at_b = hg(y[k + 1]);
        const double cdf_b = standard_normal_cdf(y[k + 1]);
        a.coefficients[0] += z * (cdf_b - cdf_a);
        for (std::size_t l = 1; l <= degree; ++l)
            a.coefficients[l] += z * (at_b[l - 1] - at_a[l - 1]) / std::sqrt(static_cast<double>(l));
        at_a = std::move(at_b);
        cdf_a = cdf_b;
    }

    set_hermite_range(a);
    return a;
}

double hermite_value_from_gaussian(const HermiteAnamorphosis& a, double y) {
    // std::clamp needs y_min ≤ y_max, which set_hermite_range provides.
    if (!std::isnan(y)) y = std::clamp(y, a.y_min, a.y_max);
    return hermite_expansion_value(a.coefficients, y);
}

double hermite_gaussian_from_value(const HermiteAnamorphosis& a, double z) {
    return hermite_gaussian_from_value_with_width(a, z).first;
}

std::pair<double, double> hermite_gaussian_from_value_with_width(const HermiteAnamorphosis& a, double z) {
    const double lo = std::fmin(a.z_min, a.z_max);
    const double hi = std::fmax(a.z_min, a.z_max);
    if (!std::isnan(z)) z = std::fmin(std::fmax(z, lo), hi);
    double lower = a.y_min, upper = a.y_max;
    // Bisection relies on the expansion increasing over the range. The widest fitted range, 8,
    // falls below 1e-10 after 37 halvings; the final width is returned as the uncertainty.
    for (int it = 0; it < 100; ++it) {
        const double mid = (upper + lower) * 0.5;
        if (z > hermite_expansion_value(a.coefficients, mid))
            lower = mid;
        else
            upper = mid;
        if (upper - lower < 1e-10) break;
    }
    return {(lower + upper) * 0.5, upper - lower};
}

// The polynomials are orthonormal under the Gaussian density, so the variance is the sum of
// squares without the mean term.
double hermite_variance(const HermiteAnamorphosis& a) noexcept {
    double sum = 0.0;
    for (std::size_t i = 1; i < a.coefficients.size(); ++i) sum += a.coefficients[i] * a.coefficients[i];
    return sum;
}

// With coefficients {2, -0.798} and cutoff 2, y is 0: tonnage 0.5, metal 1 + 0.318 = 1.318, mean
// grade 2.64, benefit 0.318.
CutoffRecovery hermite_recovery_at_cutoff(const HermiteAnamorphosis& a, double x) {
    double y;
    if (x <= a.z_min)
        y = -kInf;
    else if (x >= a.z_max)
        y = kInf;
    else
        y = hermite_gaussian_from_value(a, x);
    const double t = 1.0 - standard_normal_cdf(y);
    double tail = 0.0;
    if (!std::isinf(y) && !a.coefficients.empty()) {
        auto h = normalized_hermite_polynomials(y, a.coefficients.size() - 1);
        const double g = density(y);
        for (std::size_t i = 1; i < a.coefficients.size(); ++i)
            tail += a.coefficients[i] * (h[i - 1] * g) / std::sqrt(static_cast<double>(i));
    }
    const double q = (a.coefficients.empty() ? 0.0 : a.coefficients[0]) * t - tail;
    CutoffRecovery r;
    r.cutoff = x;
    r.tonnage = t;
    r.metal = q;
    // Almost no tonnage makes the ratio meaningless, so the mean grade becomes NaN.
    r.mean_grade = t > 1e-12 ? q / t : std::numeric_limits<double>::quiet_NaN();
    r.benefit = q - x * t;
    return r;
}

std::vector<CutoffRecovery> hermite_grade_tonnage(const HermiteAnamorphosis& a, std::span<const double> cutoffs) {
    std::vector<CutoffRecovery> out;
    out.reserve(cutoffs.size());
    for (double x : cutoffs) out.push_back(hermite_recovery_at_cutoff(a, x));
    return out;
}

}  // namespace orvanta::transforms
