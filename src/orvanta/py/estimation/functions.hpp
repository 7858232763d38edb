#pragma once

#include <Python.h>

namespace orvanta::py::estim {

// The module functions of the estimation area.
PyMethodDef* hole_distance_function();
PyMethodDef* compare_function();
PyMethodDef* neighborhood_stats_function();

}  // namespace orvanta::py::estim
