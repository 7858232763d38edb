#pragma once

// Disjunctive kriging: simple kriging of each Hermite factor of the Gaussian values with the
// correlogram raised to the factor's order.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/estimation/krige.hpp"

namespace orvanta::estimation {

struct GaussianSample {
    Point3 point{};
    double gaussian = 0;
};

// Per sample, the normalised Hermite polynomials H_0 .. H_order at its Gaussian value.
std::vector<std::vector<double>> hermite_values_at_samples(std::span<const GaussianSample> samples,
                                                           std::uint64_t order);
// The kriged factors H*_0 = 1, H*_1 .. H*_order at the target.
Expected<std::vector<double>> krige_hermite_factors(const Point3& target, std::span<const GaussianSample> samples,
                                                    const Variogram& variogram, std::uint64_t order);
// P(grade > cutoff) from the first `n_used` factors, the cutoff given by its Gaussian value (-inf at or
// below the anamorphosis's value range, +inf at or above it); clipped to [0, 1].
double dk_probability_above_cutoff(std::span<const double> factors, std::size_t n_used, double gaussian_cutoff);

}  // namespace orvanta::estimation
