#pragma once

#include <span>
#include <vector>

#include "orvanta/core/polylines.hpp"

namespace orvanta::blocks {

using core::Vec2;
using core::Vec3;
// Plan vertices, closing implicitly from the last back to the first.
using Ring = std::vector<Vec2>;

// Even-odd inside test; a ring of fewer than 3 vertices holds nothing.
bool ring_contains(std::span<const Vec2> ring, double x, double y) noexcept;
// Plan distance to the ring's boundary; throws InvalidMesh "polygon needs ≥ 2 vertices".
double ring_distance(double x, double y, std::span<const Vec2> ring);
// Negative inside a ring of 3 or more vertices.
double signed_ring_distance(double x, double y, std::span<const Vec2> ring);

std::vector<bool> collect_points_in_ring(std::span<const Vec3> points, std::span<const Vec2> ring);
std::vector<double> collect_polygon_distances(std::span<const Vec3> points, std::span<const Vec2> ring, bool signed_);

}  // namespace orvanta::blocks
