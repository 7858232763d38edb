#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::py {

// A mesh from flat vertex coordinates and flat triangle indices, three at a time (a trailing partial
// group is dropped); the mesh's own checks apply.
core::Mesh mesh_from_flat_arrays(const std::vector<double>& vertices, const std::vector<std::uint32_t>& triangles);

void add_block_shell_function(PyObject* module);
void add_grid_surface_function(PyObject* module);

}  // namespace orvanta::py
