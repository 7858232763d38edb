#pragma once

#include <span>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// A surface through every point whose triangles are the Delaunay triangulation of the points' plan
// positions; repeated positions stay as unused vertices. Throws BlocksError InvalidMesh, or the core
// error of the mesh.
core::Mesh build_plan_surface(std::span<const core::Vec3> points);

// Each point's z minus the estimate from its triangulation neighbours with the point left out: the
// elevation of their own plan surface, or, for a point outside it, a weighted plane fit or mean. NaN
// where there is no answer. Failures as build_plan_surface.
std::vector<double> plan_surface_residuals(std::span<const core::Vec3> points);

// Elevation of each point above the surface at its plan position (the highest sheet where the surface
// overlaps itself), negative below; NaN outside the surface in plan or for a NaN coordinate. Throws
// the SurfaceGrid error "mesh has no triangles".
std::vector<double> vertical_distance_to_surface(const core::Mesh& mesh, std::span<const core::Vec3> points);

}  // namespace orvanta::blocks
