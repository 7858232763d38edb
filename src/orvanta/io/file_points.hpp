#pragma once

#include <span>
#include <vector>

#include "orvanta/core/point_set.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

// Refuses positions that are NaN or infinite as the containers' constructors do: FileFormatError
// "coordinates must be finite", of kind Core (the text alone) unless a writer names its format. The
// writers call it before they touch the file, since their readers refuse such positions.
void check_finite_coordinates(std::span<const core::Vec3> coords,
                              FileFormatError::Kind kind = FileFormatError::Kind::Core);

// The point set a file describes, refused as the constructor would refuse it: the coordinates first,
// then a table whose rows do not match (the core error, wrapped).
core::PointSet point_set_from_file(std::vector<core::Vec3> coords, core::AttributeTable attributes);

}  // namespace orvanta::io
