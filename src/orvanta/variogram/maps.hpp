#pragma once

// Variogram maps (γ by direction in a plane) and variogram volumes (γ on a cube of lag vectors,
// with the principal axes of continuity), both read from one table of pairs binned by direction.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/variogram/experimental.hpp"
#include "orvanta/variogram/fit.hpp"

namespace orvanta::variogram {

inline constexpr std::size_t kDirectionCells = 1600;
// Largest number of lag classes of the direction table (16 stripes each hold 1,600 cells per class).
inline constexpr std::uint64_t kMaxDirectionLags = 256;
inline constexpr std::uint64_t kMaxVolumeHalfExtent = 25;
inline constexpr std::uint64_t kMinVolumeDirections = 9;

struct MapParameters {
    Model model;
    double max_lag = 0.0;
    double lag_width = 0.0;
    double tolerance = 0.0;
    std::uint64_t angle_steps = 0;
    Weighting weighting = Weighting::Count;
    VariogramEstimator estimator = VariogramEstimator::Matheron;
};

struct DirectionBins {
    double lag_width = 0.0;
    std::uint64_t n_lags = 0;
    std::vector<std::array<double, 3>> cells;
    std::vector<LagSums> sums;  // entry k + K · c
    std::vector<std::uint64_t> counts;
};

struct VariogramMapGrid {
    std::vector<double> lags;
    std::vector<double> angles;
    std::vector<double> gammas;  // row s, column k at s · K + k
    std::vector<std::uint64_t> counts;
    std::vector<std::optional<double>> ranges;
    friend bool operator==(const VariogramMapGrid&, const VariogramMapGrid&) = default;
};

struct DirectionRead {
    std::vector<double> gammas;
    std::vector<std::uint64_t> counts;
};

VariogramMapGrid compute_variogram_map(std::span<const Point3> points, std::span<const double> values,
                                       const std::array<double, 3>& u, const std::array<double, 3>& v,
                                       const MapParameters& params);
DirectionBins bin_pairs_by_direction(std::span<const Point3> points, std::span<const double> values,
                                     double max_lag, double lag_width);
DirectionRead read_direction(const DirectionBins& bins, const std::array<double, 3>& d, double c_tol,
                             VariogramEstimator estimator, double variance, double scale);
std::optional<ExperimentalVariogram> direction_fit_input(std::span<const double> centres,
                                                         std::span<const double> gammas,
                                                         std::span<const std::uint64_t> counts);

struct VolumeParameters {
    Model model;
    double max_lag = 0.0;
    double lag_width = 0.0;
    double tolerance = 0.0;
    std::uint64_t directions = 0;
    Weighting weighting = Weighting::Count;
    VariogramEstimator estimator = VariogramEstimator::Matheron;
};

struct VariogramVolumeGrid {
    std::vector<double> lags;
    std::vector<double> gammas;  // flat index (ix · V + iy) · V + iz
    std::vector<std::uint64_t> counts;
    std::vector<std::array<double, 2>> directions;  // (azimuth, dip)
    std::vector<std::optional<double>> direction_ranges;
    std::array<double, 3> rotation{};  // azimuth, dip, rake
    std::array<double, 3> ranges{};    // major, semi-major, minor
};

struct EllipsoidFit {
    double azimuth, dip, rake, major, semi, minor;
};

VariogramVolumeGrid compute_variogram_volume(std::span<const Point3> points, std::span<const double> values,
                                             const VolumeParameters& params);
std::vector<std::array<double, 3>> half_sphere_directions(std::size_t m);
std::optional<double> half_sill_lag(const ExperimentalVariogram& fit_input, double nugget, double threshold);
EllipsoidFit fit_range_ellipsoid(std::span<const std::array<double, 3>> directions,
                                 std::span<const std::optional<double>> ranges);
Variogram fit_structure_or_fail(const std::optional<ExperimentalVariogram>& input, const Model& model,
                                Weighting weighting);

}  // namespace orvanta::variogram
