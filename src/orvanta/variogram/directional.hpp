#pragma once

// One anisotropic model fitted jointly to experimental variograms along several directions.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/variogram/fit.hpp"

namespace orvanta::variogram {

struct AnisotropyBounds {
    std::optional<Bound> azimuth, dip, rake, ratio1, ratio2;
};

// Azimuth and dip of each experimental variogram's direction, in degrees.
struct DirectionAngles {
    double azimuth = 0.0;
    double dip = 0.0;
};

// One optional bound per parameter: azimuth, dip, rake, ratio1, ratio2, then the major-axis ranges.
using ParameterBounds = std::vector<std::optional<Bound>>;

struct PooledVariogram {
    ExperimentalVariogram ev;
    std::vector<std::size_t> direction;  // direction index of every pooled lag
};

FitResult fit_directional(std::span<const ExperimentalVariogram> evs,
                          std::span<const DirectionAngles> directions, const FitOptions& options,
                          const AnisotropyBounds& anisotropy, Weighting weighting);
ParameterBounds directional_fit_bounds(std::span<const DirectionAngles> directions,
                                       const AnisotropyBounds& anisotropy, const FitOptions& options,
                                       double largest_lag);
std::array<double, 3> direction_unit_vector(const DirectionAngles& d) noexcept;
// |diag(1, 1/x3, 1/x4) · R(x0, x1, x2) · u| for each unit vector.
std::vector<double> direction_distance_factors(std::span<const double> x,
                                               std::span<const std::array<double, 3>> units);
std::pair<double, Variogram> directional_objective(std::span<const double> x,
                                                   std::span<const std::array<double, 3>> units,
                                                   const PooledVariogram& pooled, const FitOptions& options,
                                                   std::span<const Bound> linear, Weighting weighting);
// Brings every bounded entry into its bound (a fixed bound sets it).
void apply_parameter_bounds(std::vector<double>& x, const ParameterBounds& bounds);
struct DirectionalSearch {
    std::vector<double> x;
    double objective = 0.0;
};
// Compass search over angles (additive steps), ratios and ranges (relative steps).
DirectionalSearch refine_directional_parameters(
    std::vector<double> x, const ParameterBounds& bounds,
    const std::function<double(std::span<const double>)>& objective);
Anisotropy finish_anisotropy(std::span<const double> x, const ParameterBounds& bounds,
                             const std::optional<Bound>& caller_ratio1,
                             const std::optional<Bound>& caller_ratio2);

// The factor s by which the isotropic model's lags stretch best onto one direction's variogram.
double direction_scale(const Variogram& isotropic, const ExperimentalVariogram& ev, Weighting weighting);

// Cap on the stage-2 scale refinement steps, which otherwise walk as long as the score improves.
inline constexpr int kMaxScaleSteps = 2000;

}  // namespace orvanta::variogram
