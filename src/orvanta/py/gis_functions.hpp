#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds read_geojson and write_geojson.
void register_gis_functions(PyObject* module);

}  // namespace orvanta::py
