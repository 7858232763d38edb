#pragma once

#include <Python.h>

namespace orvanta::py {

// One registration step per area, called by the module's execution step in a fixed order; each adds
// its classes and functions (appending their names to `__all__`) and throws on the first failure.
// The order is the order of `__all__`, which the Python package re-exports.
void register_all(PyObject* module);

}  // namespace orvanta::py
