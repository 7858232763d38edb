#pragma once

#include <span>
#include <vector>

#include "orvanta/core/point_set.hpp"

namespace orvanta::io {

// Refuses positions that are NaN or infinite as the PointSet constructor does: FileFormatError (Core)
// "coordinates must be finite".
void check_finite_coordinates(std::span<const core::Vec3> coords);

// The point set a file describes, refused as the constructor would refuse it: the coordinates first,
// then a table whose rows do not match (the core error, wrapped).
core::PointSet point_set_from_file(std::vector<core::Vec3> coords, core::AttributeTable attributes);

}  // namespace orvanta::io
