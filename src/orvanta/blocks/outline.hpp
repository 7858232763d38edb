#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// The outline of one group of points as rings of 3-D points in the outline plane: convex, or concave
// when edges longer than `max_edge` are opened, then offset by `buffer` (0 for none). `plane` is
// (azimuth, dip) in degrees; none is the plan view. Throws BlocksError Outline.
std::vector<std::vector<core::Vec3>> build_outline(std::span<const core::Vec3> points, std::optional<double> max_edge,
                                                   double buffer, std::optional<std::array<double, 2>> plane);

}  // namespace orvanta::blocks
