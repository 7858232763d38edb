#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds the shapefile and GeoJSON functions.
void register_gis_functions(PyObject* module);

// Adds the GeoPackage geometry blob functions; they follow the VTK functions.
void register_geometry_blob_functions(PyObject* module);

}  // namespace orvanta::py
