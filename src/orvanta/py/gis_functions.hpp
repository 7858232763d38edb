#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds the shapefile and GeoJSON functions.
void register_gis_functions(PyObject* module);

}  // namespace orvanta::py
