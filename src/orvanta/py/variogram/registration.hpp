#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds the variogram classes and functions to the module, in their fixed order.
void register_variogram_area(PyObject* module);

}  // namespace orvanta::py
