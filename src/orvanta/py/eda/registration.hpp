#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// Adds the exploratory-analysis functions and classes in their fixed order.
void add_eda_api(PyObject* module);

}  // namespace orvanta::py::eda
