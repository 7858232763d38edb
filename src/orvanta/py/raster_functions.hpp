#pragma once

#include <Python.h>

namespace orvanta::py {

// Adds read_geotiff, write_geotiff, read_jpeg, write_jpeg, read_segy and write_segy; they follow the
// geometry blob functions.
void register_raster_functions(PyObject* module);

}  // namespace orvanta::py
