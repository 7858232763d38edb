#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// `domains` and the read-only `Domains` class of its results.
void add_domains_function(PyObject* module);
void add_class_domains(PyObject* module);

}  // namespace orvanta::py::eda
