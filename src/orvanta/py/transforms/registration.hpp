#pragma once

#include <Python.h>

namespace orvanta::py {

// The transform classes, then the transform functions.
void register_transform_api(PyObject* module);

}  // namespace orvanta::py
