#pragma once

#include <span>
#include <string>

#include "orvanta/core/error.hpp"
#include "orvanta/core/grid.hpp"

namespace orvanta::core {

// The text every container's constructor refuses a NaN or infinite coordinate with.
inline constexpr const char* kCoordinatesMustBeFinite = "coordinates must be finite";

// Whether every x, y and z is a number other than an infinity. Stretches are checked in parallel;
// which point fails is not reported, so the verdict is the same in any order.
bool coordinates_finite(std::span<const Vec3> points);

// Throws `error(kCoordinatesMustBeFinite)` unless `coordinates_finite`. The conversions call it on
// their results: a factor past the largest double, or a point outside a projection's domain, leaves
// coordinates that no container may hold.
void require_finite_coordinates(std::span<const Vec3> points, CoreError (*error)(std::string));

}  // namespace orvanta::core
