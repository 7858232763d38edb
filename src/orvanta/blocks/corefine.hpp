#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvanta/blocks/welder.hpp"

namespace orvanta::blocks {

// Records, for every face of A and of B, the segments along which the other surface cuts it (welded
// endpoints) and the other mesh's faces lying in its plane. Pairs are visited in A's then B's face
// order, which fixes the numbering of the crossing vertices.
void find_intersections(CorefineMesh& a, CorefineMesh& b, VertexWelder& welder, double tolerance);

// The part of the triangle on the other triangle's plane (signs: orientation of each corner against
// that plane), ordered along `direction`.
std::pair<Vec3, Vec3> line_interval(const std::array<Vec3, 3>& corners, const std::array<double, 3>& signs,
                                    const Vec3& direction);

// The part of segment p-q inside a triangle of the same plane, or nothing (a single point is nothing).
std::optional<std::pair<Vec3, Vec3>> clip_edge_to_triangle(const Vec3& p, const Vec3& q,
                                                           const std::array<Vec3, 3>& triangle);

struct Piece {
    std::uint32_t face;
    core::Triangle corners;
};

// Each mesh's faces cut along their segments, with the split points on shared edges used by both
// faces; faces whose corners welded together give nothing. The points made are welded as if A were
// done, then B. Throws the re-triangulation's error (A's first failing face, then B's).
std::array<std::vector<Piece>, 2> split_faces(const CorefineMesh& a, const CorefineMesh& b, VertexWelder& welder);

}  // namespace orvanta::blocks
