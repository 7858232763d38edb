#pragma once

#include <span>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// The closed surface of the convex hull of the points, wound outward; vertices are the points used,
// in ascending input order. Throws BlocksError InvalidMesh.
core::Mesh build_convex_hull(std::span<const core::Vec3> points);

}  // namespace orvanta::blocks
