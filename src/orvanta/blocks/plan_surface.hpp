#pragma once

#include <span>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// Elevation of each point above the surface at its plan position (the highest sheet where the surface
// overlaps itself), negative below; NaN outside the surface in plan or for a NaN coordinate. Throws
// the SurfaceGrid error "mesh has no triangles".
std::vector<double> vertical_distance_to_surface(const core::Mesh& mesh, std::span<const core::Vec3> points);

}  // namespace orvanta::blocks
