/*
 * Declares a CPython method-table entry; including it defines no storage.
 */
#pragma once

#include <Python.h>

namespace orvanta::py::tf {

extern PyMethodDef spatial_bootstrap_function;

}  // namespace orvanta::py::tf
