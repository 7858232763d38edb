#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds read_vtk and write_vtk.
void register_vtk_functions(PyObject* module);

}  // namespace orvanta::py
