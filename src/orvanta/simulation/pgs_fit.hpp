#pragma once

// Indicator semivariograms implied by a truncation rule and its latent variograms, and the fit of the
// latent ranges to experimental indicator semivariograms.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/simulation/truncation.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::simulation {

// Φ2(a, b; ρ) of the standard bivariate normal, by Simpson's rule over the correlation angle.
double bivariate_normal_cdf(double a, double b, double rho);

std::vector<double> implied_indicator_semivariograms(std::span<const Region> regions,
                                                     std::span<const double> correlations,
                                                     std::size_t n_facies);
std::vector<double> latent_correlations_at_lag(std::span<const variogram::Variogram> variograms, double h);
variogram::Variogram scale_variogram_ranges(const variogram::Variogram& v, double factor);

struct IndicatorExperimental {
    std::vector<double> lags;
    std::vector<double> values;
    std::vector<std::uint64_t> pairs;
};

std::vector<variogram::Variogram> fit_plurigaussian_variograms(
    std::span<const Region> regions, std::span<const variogram::Variogram> variograms,
    std::span<const std::optional<IndicatorExperimental>> experimental);

}  // namespace orvanta::simulation
