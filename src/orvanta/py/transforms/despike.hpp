/*
 * Declares the method-table entry that exposes despike to Python.
 */
#pragma once

#include <Python.h>

namespace orvanta::py::tf {

extern PyMethodDef despike_function;

}  // namespace orvanta::py::tf
