/*
 * Gives the module setup access to the method definitions of the free drill-hole functions.
 */
#pragma once

#include <Python.h>

namespace orvanta::py::dh {

PyMethodDef* planned_drillholes_function();
PyMethodDef* snap_to_surface_function();
PyMethodDef* merge_intervals_function();
PyMethodDef* check_drillholes_function();
PyMethodDef* fix_drillholes_function();

}  // namespace orvanta::py::dh
