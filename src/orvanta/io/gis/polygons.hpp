#pragma once

// Closed parts of one feature grouped into polygons by their nesting in plan (x and y only).

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/core/point_set.hpp"

namespace orvanta::io {

using core::Vec3;

// Rings of one polygon, each closed by repeating its first vertex: the exterior (counter-clockwise)
// first, then its holes (clockwise).
using Polygon = std::vector<std::vector<Vec3>>;

// Even-odd test of the plan point (x, y) against a ring closed implicitly; an empty ring holds nothing.
bool point_in_ring(std::span<const Vec3> ring, double x, double y) noexcept;

// Per part, how many of the other parts hold its first vertex.
std::vector<std::uint64_t> ring_depths(std::span<const std::span<const Vec3>> parts);

// Parts of even depth are exteriors, in part order; a part one level deeper whose first vertex lies in
// an exterior is one of its holes. A part of odd depth that is the hole of no exterior (rings that
// overlap without nesting) becomes an exterior of its own rather than being lost.
std::vector<Polygon> assemble_polygons(std::span<const std::span<const Vec3>> parts);

// Twice the signed plan area, counter-clockwise positive, summed in edge order from -0.0.
double twice_signed_area(std::span<const Vec3> ring) noexcept;

}  // namespace orvanta::io
