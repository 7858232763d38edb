#pragma once

#include <Python.h>

namespace orvanta::py::estim {

// Adds the estimation functions and classes in their fixed order.
void add_estimation_api(PyObject* module);
// Cokriging, then DisjunctiveKriging.
void add_cokriging_disjunctive_api(PyObject* module);
// LocalAnisotropy, then local_variogram_parameters.
void add_local_anisotropy_api(PyObject* module);

}  // namespace orvanta::py::estim
