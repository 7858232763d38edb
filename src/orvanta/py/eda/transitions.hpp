#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// `transition_matrix`: along-hole category transitions.
void add_transition_matrix_function(PyObject* module);

}  // namespace orvanta::py::eda
