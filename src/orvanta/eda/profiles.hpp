#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/eda/pairs.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// One entry per non-empty bin, in ascending bin order. `tonnage` and `metal` are empty for contacts.
struct BinnedMeans {
    std::vector<double> center;
    std::vector<double> mean;
    std::vector<std::uint64_t> n;
    std::vector<double> tonnage;
    std::vector<double> metal;
};

// A horizontal azimuth in degrees clockwise from north (+y), or a coordinate axis (0 x, 1 y, 2 z).
struct SwathDirection {
    enum class Kind { Azimuth, Axis } kind;
    double azimuth = 0;
    std::uint32_t axis = 0;
};

// Weighted mean, tonnage (weight x density) and metal per slice [k w, (k + 1) w) along the direction.
BinnedMeans swath_means(std::span<const Point3> points, std::span<const double> values, OptWeights weights,
                        OptWeights densities, double width, const SwathDirection& direction);

// Plain mean of values against the signed distance to the nearest sample of the other domain in the
// same hole, negative inside.
BinnedMeans contact_profile(std::span<const Point3> points, std::span<const double> values,
                            std::span<const std::int32_t> domains, std::span<const std::uint32_t> holes,
                            std::int32_t inside, std::int32_t outside, double max_distance, double bin);

// Float to integer by truncation: NaN gives 0, out-of-range values the nearest end of the range.
std::int64_t saturating_index(double v);

}  // namespace orvanta::eda
