#pragma once

#include <Python.h>

namespace orvanta::py::dh {

PyMethodDef* merge_intervals_function();
PyMethodDef* check_drillholes_function();
PyMethodDef* fix_drillholes_function();

}  // namespace orvanta::py::dh
