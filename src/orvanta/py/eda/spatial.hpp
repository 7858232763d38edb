#pragma once

// The exploratory-analysis functions over sample locations: pairs, profiles, duplicates and
// relations between values.

#include <Python.h>

namespace orvanta::py::eda {

PyMethodDef* pairs_function();
PyMethodDef* paired_bias_function();
PyMethodDef* duplicates_function();
PyMethodDef* swath_function();
PyMethodDef* contact_function();
PyMethodDef* h_scatter_function();
PyMethodDef* correlation_function();

}  // namespace orvanta::py::eda
