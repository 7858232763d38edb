#pragma once

#include <Python.h>

namespace orvanta::py {

// Makes a built-in function bound to the module from its record and adds it under its `__name__`.
void add_module_function(PyObject* module, PyMethodDef* def);

}  // namespace orvanta::py
