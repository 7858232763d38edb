#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

using core::Vec3;
// min x, y, z, max x, y, z.
using Box = std::array<double, 6>;
using Corners = std::array<Vec3, 3>;

// Per-axis bounds of each triangle; NaN corner values are ignored (an all-NaN axis gives +inf, -inf).
Box triangle_bounding_box(const Corners& triangle);
std::vector<Box> triangle_bounding_boxes(const std::vector<Corners>& triangles);

// Most entries a plan bucket grid over `triangles` triangles may hold. A triangle is listed in every
// bucket its plan box covers, which for fans of long triangles grows with the square of the count; the
// grids halve their bucket count until they fit, which keeps every answer.
inline std::uint64_t plan_grid_entry_budget(std::size_t triangles) {
    return 32 * static_cast<std::uint64_t>(triangles) + (std::uint64_t{1} << 20);
}

// Squared distance from p to the nearest point of triangle (a, b, c).
double point_triangle_distance_squared(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) noexcept;

// Bounding-box tree over a mesh's triangles for exact nearest-surface distances.
class MeshDistanceTree {
public:
    struct Node {
        Box box;
        std::uint32_t first;
        std::uint32_t count;  // 0 for an inner node, whose children are first and first + 1
    };

    // Throws BlocksError InvalidMesh "mesh has no triangles".
    explicit MeshDistanceTree(const core::Mesh& mesh);

    // Unsigned distance to the nearest triangle; safe from many threads at once.
    double distance(const Vec3& p) const;

    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    const std::vector<std::uint32_t>& permutation() const noexcept { return permutation_; }
    double scale() const noexcept { return scale_; }

private:
    std::vector<Corners> triangles_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> permutation_;
    double scale_ = 1.0;
};

}  // namespace orvanta::blocks
