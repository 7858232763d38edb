#pragma once

// Disjunctive kriging: simple kriging of each Hermite factor of the Gaussian values with the
// correlogram raised to the factor's order.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/estimation/krige.hpp"
#include "orvanta/transforms/hermite.hpp"

namespace orvanta::estimation {

struct GaussianSample {
    Point3 point{};
    double gaussian = 0;
};

// The factors are kriged with the correlogram, the covariance over the sill: a model without a
// finite, positive sill (a power structure) has none.
void check_disjunctive_variogram(const Variogram& variogram);
// A NaN cutoff would compare with nothing and read as a proportion.
void check_disjunctive_cutoff(double cutoff);

// Per sample, the normalised Hermite polynomials H_0 .. H_order at its Gaussian value.
std::vector<std::vector<double>> hermite_values_at_samples(std::span<const GaussianSample> samples,
                                                           std::uint64_t order);
// The kriged factors H*_0 = 1, H*_1 .. H*_order at the target.
Expected<std::vector<double>> krige_hermite_factors(const Point3& target, std::span<const GaussianSample> samples,
                                                    const Variogram& variogram, std::uint64_t order);
// The Gaussian value of a grade cutoff under the anamorphosis: -inf at or below its value range, +inf
// at or above it.
double gaussian_cutoff_of(const transforms::HermiteAnamorphosis& anamorphosis, double cutoff);
// P(grade > cutoff) from the first `n_used` factors; clipped to [0, 1], NaN passing through.
double dk_probability_above_cutoff(const transforms::HermiteAnamorphosis& anamorphosis,
                                   std::span<const double> factors, std::size_t n_used, double cutoff);

}  // namespace orvanta::estimation
