#pragma once

#include <Python.h>

namespace orvanta::py::dh {

PyMethodDef* check_drillholes_function();

}  // namespace orvanta::py::dh
