#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// `uncertainty_curve` and `required_spacing`, the two halves of a drill-spacing study.
void add_uncertainty_curve_function(PyObject* module);
void add_required_spacing_function(PyObject* module);

}  // namespace orvanta::py::eda
