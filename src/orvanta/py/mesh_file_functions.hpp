#pragma once

#include <Python.h>

namespace orvanta::py {

// read_mesh and write_mesh.
void register_mesh_file_functions(PyObject* module);

}  // namespace orvanta::py
