#pragma once

#include <Python.h>

namespace orvanta::py::coda {

// Adds the compositional-data functions in their fixed order.
void add_coda_functions(PyObject* module);

}  // namespace orvanta::py::coda
