#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/transforms/decluster.hpp"

namespace orvanta::transforms {

// Breaks ties among sample values: ties are ordered by the rank of their neighbourhoods at each
// radius (smallest first), then by seeded draws, and spread over offsets below 1e-4 of the gap to the
// neighbouring distinct value.
std::vector<std::vector<double>> despike_values(std::span<const Point3> coords,
                                                std::span<const std::vector<double>> variables,
                                                std::span<const double> radii, std::uint64_t seed);
// 1, 2, 4 and 8 times the median nearest-neighbour distance, or nothing when there is none.
std::vector<double> default_despike_radii(std::span<const Point3> coords);

}  // namespace orvanta::transforms
