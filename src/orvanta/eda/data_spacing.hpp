#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvanta/variogram/model.hpp"

namespace orvanta::eda {

// Plan form: mean over the ranks n of the side of a square holding n samples in the disc reaching
// midway between the n-th and (n + 1)-th nearest sample in plan.
struct PlanSpacing {
    std::vector<std::uint64_t> ranks;
};
// Volume form: the grid spacing of composites of length c that would put as many composites in the
// search ellipsoid as are there, sqrt(V / (n c)).
struct VolumeSpacing {
    std::optional<variogram::Anisotropy> anisotropy;
    double radius = 0;
    double composite_length = 0;
};
using SpacingForm = std::variant<PlanSpacing, VolumeSpacing>;

// Volume of the search ellipsoid: 4/3 pi radius^3 times the product of the axis factors.
double search_volume(const std::optional<variogram::Anisotropy>& anisotropy, double radius);

// One spacing per target (n (x, y, z) triples each), NaN where none can be given. Hole codes, one per
// data location, make the plan form count holes instead of samples.
std::vector<double> equivalent_data_spacing(std::span<const double> data_xyz, std::span<const double> target_xyz,
                                            const SpacingForm& form,
                                            std::optional<std::span<const std::uint32_t>> holes);

}  // namespace orvanta::eda
