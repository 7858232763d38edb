#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/core/local_grid.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// The x, y, z of every station of every desurveyed hole, hole by hole, when `obj` is a Drillholes;
// none otherwise. Defined with the Drillholes class, which sits above the containers.
std::optional<std::vector<core::Vec3>> drillhole_station_points(PyObject* obj);

// A new Drillholes moved through the grid when `obj` is one (after the grid's CRS check); none
// otherwise.
std::optional<Ref> move_drillholes_through_grid(PyObject* obj, const core::LocalGrid& grid, bool forward);

}  // namespace orvanta::py
