#pragma once

// Local variogram parameters from moving-window fits: per node, the rotation within the variogram's
// major/semi-major plane, the semi-major ratio and the range scale that best fit the window's
// experimental semivariances.

#include <cstdint>
#include <span>

#include "orvanta/estimation/local_anisotropy.hpp"

namespace orvanta::estimation {

struct LocalVariogramSettings {
    double window = 0;
    double lag = 0;
    double max_lag = 0;
    std::uint64_t sectors = 8;
    std::uint64_t min_pairs = 100;
};

// A field at the nodes. Throws EstimationError::InvalidParameters.
// Lag classes of a window's pairs: max(1, ceil(max_lag / lag)), saturating; a pair's class is
// floor(distance / lag), the last class taking the pairs at max_lag.
std::uint64_t local_lag_count(double max_lag, double lag);
std::uint64_t local_lag_index(double distance, double lag, std::uint64_t n_lags);

LocalAnisotropy fit_local_variogram_parameters(std::span<const Point3> coords, std::span<const double> values,
                                               std::span<const Point3> nodes, const Variogram& variogram,
                                               const LocalAnisotropy* anisotropy,
                                               const LocalVariogramSettings& settings);

}  // namespace orvanta::estimation
