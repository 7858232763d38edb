#pragma once

#include <Python.h>

namespace orvanta::py {

// smooth_classes, remove_small_units, contact_distance, buffer_domains, in that order.
void add_block_class_functions(PyObject* module);

}  // namespace orvanta::py
