#include "orvanta/estimation/disjunctive.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/estimation/dense.hpp"
#include "orvanta/estimation/variants.hpp"

namespace orvanta::estimation {

namespace {

// H_0 .. H_order at y, normalised.
void hermite_into(double y, std::uint64_t order, std::vector<double>& h) {
    h.assign(order + 1, 0.0);
    h[0] = 1;
    if (order >= 1) h[1] = -y;
    for (std::uint64_t k = 1; k < order; ++k) {
        const double kd = static_cast<double>(k);
        h[k + 1] = -(y * h[k]) / std::sqrt(kd + 1) - std::sqrt(kd / (kd + 1)) * h[k - 1];
    }
}

}  // namespace

std::vector<std::vector<double>> hermite_values_at_samples(std::span<const GaussianSample> samples,
                                                           std::uint64_t order) {
    std::vector<std::vector<double>> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) hermite_into(samples[i].gaussian, order, out[i]);
    return out;
}

Expected<std::vector<double>> krige_hermite_factors(const Point3& target, std::span<const GaussianSample> samples,
                                                    const Variogram& variogram, std::uint64_t order) {
    const std::size_t m = samples.size();
    if (m == 0) return EstimationError::insufficient_data("no samples");
    double sill = variogram.nugget();
    for (const auto& s : variogram.structures()) sill += s.sill;
    if (!(sill > 0)) return EstimationError::invalid_parameters("Gaussian variogram sill \u2264 0");
    if (auto e = dense_size_error(m, "disjunctive kriging system")) return std::move(*e);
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
        const int power = static_cast<int>(std::min<std::uint64_t>(k, 1u << 30));
        DenseMatrix a(m);
        std::vector<double> b(m);
        for (std::size_t i = 0; i < m * m; ++i) a.a[i] = std::pow(r[i], power);
        for (std::size_t i = 0; i < m; ++i) b[i] = std::pow(r0[i], power);
        LuFactors lu;
        if (!lu.factor(std::move(a)))
            return EstimationError::singular_system("DK factor " + std::to_string(k) + " singular");
        lu.solve(b);
        double f = 0;
        for (std::size_t i = 0; i < m; ++i) f += b[i] * h[i][k];
        factors.push_back(f);
    }
    return factors;
}

double dk_probability_above_cutoff(std::span<const double> factors, std::size_t n_used, double yc) {
    const std::size_t n = std::min(n_used, factors.size());
    if (n == 0) return 0.0;
    double p = (1 - standard_normal_cdf(yc)) * factors[0];
    if (std::isfinite(yc) && n > 1) {
        std::vector<double> h;
        hermite_into(yc, n - 1, h);
        const double g = std::exp(-yc * yc / 2) / 2.5066282746310002;
        for (std::size_t k = 1; k < n; ++k) p += -h[k - 1] * g / std::sqrt(static_cast<double>(k)) * factors[k];
    }
    return std::isnan(p) ? p : std::clamp(p, 0.0, 1.0);
}

}  // namespace orvanta::estimation
