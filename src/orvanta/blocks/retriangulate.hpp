#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/blocks/welder.hpp"

namespace orvanta::blocks {

// U and V span the plane and U x V = N, so counter-clockwise in (U, V) faces along N.
struct PlaneFrame {
    Vec3 u, v, n;
};

// The frame of a plane with unit normal n: U from the axis least aligned with n.
PlaneFrame plane_frame(const Vec3& n);

// Fills the region bounded by the constraint segments with triangles facing along N. With even_odd
// a face is inside when an odd number of constraints separates it from the outside; otherwise every
// face enclosed by constraints is kept. Points the triangulation creates are welded into `welder`.
// Throws BlocksError InvalidMesh "triangulation failed: TooSmall|TooLarge|NAN".
std::vector<core::Triangle> retriangulate_in_plane(const Vec3& origin, const PlaneFrame& frame,
                                                   std::span<const std::pair<std::uint32_t, std::uint32_t>> constraints,
                                                   std::span<const std::uint32_t> free_points, VertexWelder& welder,
                                                   bool even_odd);

}  // namespace orvanta::blocks
