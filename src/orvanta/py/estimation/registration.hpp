#pragma once

#include <Python.h>

namespace orvanta::py::estim {

// Adds the estimation functions and classes in their fixed order.
void add_estimation_api(PyObject* module);

}  // namespace orvanta::py::estim
