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
LocalAnisotropy fit_local_variogram_parameters(std::span<const Point3> coords, std::span<const double> values,
                                               std::span<const Point3> nodes, const Variogram& variogram,
                                               const LocalAnisotropy* anisotropy,
                                               const LocalVariogramSettings& settings);

}  // namespace orvanta::estimation
