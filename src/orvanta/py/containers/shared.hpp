#pragma once

#include <Python.h>

#include "orvanta/py/args/coordinates.hpp"

namespace orvanta::py {

// The points a container stands for when it is given as coordinates: a PointSet's points, a
// BlockModel's row centroids. False when the object is neither.
bool container_points(PyObject* obj, Points& out);

}  // namespace orvanta::py
