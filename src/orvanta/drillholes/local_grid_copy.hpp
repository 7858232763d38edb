#pragma once

#include <optional>
#include <string>

#include "orvanta/core/local_grid.hpp"
#include "orvanta/drillholes/holes.hpp"

namespace orvanta::drillholes {

// The holes with every station moved through the grid (depths kept exactly), the interval table
// shared, the length unit kept and `crs` as the new CRS. Refuses a station moved past the float range
// (CoreError::crs "coordinates must be finite"); the caller compares CRSs.
Drillholes apply_to_drillholes(const Drillholes& holes, const core::LocalGrid& grid, bool forward,
                               std::optional<std::string> crs);

}  // namespace orvanta::drillholes
