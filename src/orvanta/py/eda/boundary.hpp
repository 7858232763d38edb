#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// `soft_boundary`: a domain's statistics with and without the nearby samples of other domains.
void add_soft_boundary_function(PyObject* module);

}  // namespace orvanta::py::eda
