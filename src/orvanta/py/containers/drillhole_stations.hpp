#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "orvanta/core/grid.hpp"

namespace orvanta::py {

// The x, y, z of every station of every desurveyed hole, hole by hole, when `obj` is a Drillholes;
// none otherwise. Defined with the Drillholes class, which sits above the containers.
std::optional<std::vector<core::Vec3>> drillhole_station_points(PyObject* obj);

}  // namespace orvanta::py
