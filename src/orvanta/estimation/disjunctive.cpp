/*
 * Estimates the distribution of a grade at a target by kriging Hermite polynomials of the Gaussian
 * values one order at a time. Covariances are turned into correlations once, and each order raises
 * them to its own power and solves a separate system. The resulting factors then weight the
 * Hermite coefficients of an indicator, giving the probability of exceeding a cutoff. The cutoff
 * is first carried to the Gaussian scale through the anamorphosis.
 */
#include "orvanta/estimation/disjunctive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/estimation/dense.hpp"
#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation {

void check_disjunctive_variogram(const Variogram& variogram) {
    const double sill = variogram.total_sill();
    // Written as a negation so that a NaN sill is refused too.
    if (!variogram.has_finite_sill() || !std::isfinite(sill) || !(sill > 0.0))
        throw EstimationError::invalid_parameters("the variogram needs a finite, positive sill");
}

void check_disjunctive_cutoff(double cutoff) {
    if (std::isnan(cutoff)) throw EstimationError::invalid_parameters("cutoff must not be NaN");
}

std::vector<std::vector<double>> hermite_values_at_samples(std::span<const GaussianSample> samples,
                                                           std::uint64_t order) {
    std::vector<std::vector<double>> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = transforms::normalized_hermite_polynomials(samples[i].gaussian, static_cast<std::size_t>(order));
    return out;
}

// The weights at order k solve R^k w = r0^k with powers taken entry by entry, and the factor is
// the weighted sum of the samples' H_k values. One singular order fails the whole call.
Expected<std::vector<double>> krige_hermite_factors(const Point3& target, std::span<const GaussianSample> samples,
                                                    const Variogram& variogram, std::uint64_t order) {
    const std::size_t m = samples.size();
    if (m == 0) return EstimationError::insufficient_data("no samples");
    double sill = variogram.nugget();
    for (const auto& s : variogram.structures()) sill += s.sill;
    if (!(sill > 0)) return EstimationError::invalid_parameters("Gaussian variogram sill \u2264 0");
    if (auto e = dense_size_error(m, "disjunctive kriging system")) return std::move(*e);
    // Correlations are kept apart from the working matrix, since factoring overwrites its input
    // and every order starts from them again.
    std::vector<double> r(m * m), r0(m);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j)
            r[i * m + j] = variogram.covariance_between_points(samples[i].point, samples[j].point) / sill;
        r0[i] = variogram.covariance_between_points(samples[i].point, target) / sill;
    }
    const auto h = hermite_values_at_samples(samples, order);
    std::vector<double> factors{1.0};
    factors.reserve(order + 1);
    for (std::uint64_t k = 1; k <= order; ++k) {
        // The cap keeps the conversion to int within range.
        const int power = static_cast<int>(std::min<std::uint64_t>(k, 1u << 30));
        DenseMatrix a(m);
        std::vector<double> b(m);
        // A correlation of 0.5 becomes 0.25 at order 2 and 0.125 at order 3, so higher factors
        // fade faster with distance.
        for (std::size_t i = 0; i < m * m; ++i) a.a[i] = std::pow(r[i], power);
        for (std::size_t i = 0; i < m; ++i) b[i] = std::pow(r0[i], power);
        LuFactors lu;
        if (!lu.factor(std::move(a)))
            return EstimationError::singular_system("DK factor " + std::to_string(k) + " singular");
        lu.solve(b);
        double f = 0;
        // No mean term is added, because Hermite polynomials of order 1 and above have zero mean
        // under the Gaussian law.
        for (std::size_t i = 0; i < m; ++i) f += b[i] * h[i][k];
        factors.push_back(f);
    }
    return factors;
}

double gaussian_cutoff_of(const transforms::HermiteAnamorphosis& a, double cutoff) {
    if (cutoff <= a.z_min) return -std::numeric_limits<double>::infinity();
    if (cutoff >= a.z_max) return std::numeric_limits<double>::infinity();
    return transforms::hermite_gaussian_from_value(a, cutoff);
}

// Sums coefficient times factor up to the shorter of `n_used` and the list, so asking for too many
// factors is harmless.
double dk_probability_above_cutoff(const transforms::HermiteAnamorphosis& anamorphosis,
                                   std::span<const double> factors, std::size_t n_used, double cutoff) {
    const std::size_t n = std::min(n_used, factors.size());
    if (n == 0) return 0.0;
    const double yc = gaussian_cutoff_of(anamorphosis, cutoff);
    double p = transforms::indicator_hermite_coefficient(yc, 0) * factors[0];
    for (std::size_t k = 1; k < n; ++k) p += transforms::indicator_hermite_coefficient(yc, k) * factors[k];
    // A truncated series can stray slightly outside the range of a probability, hence the clamp.
    return std::isnan(p) ? p : std::clamp(p, 0.0, 1.0);
}

}  // namespace orvanta::estimation
