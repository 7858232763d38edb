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

// A plane triangulation before its new points are welded: the welded index of each triangulation
// vertex taken from the input, the positions of the vertices the triangulation made, in order,
// and the kept triangles in triangulation vertex numbers.
struct PlaneTriangles {
    std::vector<std::uint32_t> welded;
    std::vector<Vec3> made;
    std::vector<std::array<std::uint32_t, 3>> kept;
};

// The part of retriangulate_in_plane that only reads the welder, so that many faces can be
// triangulated at once; weld_plane_triangles then finishes them one by one in order.
PlaneTriangles triangulate_in_plane(const Vec3& origin, const PlaneFrame& frame,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> constraints,
                                    std::span<const std::uint32_t> free_points, const VertexWelder& welder,
                                    bool even_odd);
std::vector<core::Triangle> weld_plane_triangles(PlaneTriangles&& t, VertexWelder& welder);

// Fills the region bounded by the constraint segments with triangles facing along N. With even_odd
// a face is inside when an odd number of constraints separates it from the outside; otherwise every
// face enclosed by constraints is kept. Points the triangulation creates are welded into `welder`.
// Throws BlocksError InvalidMesh "triangulation failed: TooSmall|TooLarge|NAN".
std::vector<core::Triangle> retriangulate_in_plane(const Vec3& origin, const PlaneFrame& frame,
                                                   std::span<const std::pair<std::uint32_t, std::uint32_t>> constraints,
                                                   std::span<const std::uint32_t> free_points, VertexWelder& welder,
                                                   bool even_odd);

}  // namespace orvanta::blocks
