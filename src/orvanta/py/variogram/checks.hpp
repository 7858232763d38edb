#pragma once

// The checks of the Structure and Variogram constructors, with their texts, also run on every model
// read from a stored form. They need no Python class, so readers outside the variogram classes use
// them alone.

#include <optional>

#include "orvanta/variogram/model.hpp"

namespace orvanta::py {

// InvalidInput "rotation must be finite" for an angle that is not.
void check_anisotropy_angles(const std::optional<variogram::Anisotropy>& anisotropy);
// One structure's numbers, and its range alone (for a structure whose sill is a matrix).
void check_structure_numbers(double sill, double range);
void check_structure_range(double range);
void check_nugget(double nugget);
// Everything above on a whole model, and its shapes' own parameters.
void check_stored_variogram(const variogram::Variogram& variogram);

}  // namespace orvanta::py
