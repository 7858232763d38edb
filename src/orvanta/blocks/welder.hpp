#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

using core::Vec3;

// One shared vertex table: a point within the tolerance of an existing vertex takes that vertex's
// index (the lowest such index), any other point becomes a new vertex. Positions never move.
class VertexWelder {
public:
    explicit VertexWelder(double tolerance) : tolerance_(tolerance) {}
    // Over vertices that are never welded to; only points inserted later weld, to each other.
    VertexWelder(std::vector<Vec3> existing, double tolerance) : vertices_(std::move(existing)), tolerance_(tolerance) {}

    std::uint32_t insert(const Vec3& p);

    const std::vector<Vec3>& vertices() const noexcept { return vertices_; }
    const Vec3& position(std::uint32_t i) const noexcept { return vertices_[i]; }
    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(vertices_.size()); }
    double tolerance() const noexcept { return tolerance_; }
    std::vector<Vec3> take_vertices() && { return std::move(vertices_); }

    using Key = std::array<std::int64_t, 3>;
    // floor(c / tolerance) per axis, saturated to the 64-bit range; NaN gives 0.
    Key key_of(const Vec3& p) const noexcept;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    std::vector<Vec3> vertices_;
    std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> cells_;
    double tolerance_;
};

// One input mesh of a boolean, welded: its faces through the shared table, and per face the
// crossing segments and the other mesh's faces found in its plane.
struct CorefineMesh {
    std::vector<std::uint32_t> vertex_map;
    std::vector<core::Triangle> faces;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> segments;
    std::vector<std::vector<std::uint32_t>> coplanar;
};

// Inserts the mesh's vertices in order and remaps its faces; nothing is dropped.
CorefineMesh weld_mesh(const core::Mesh& mesh, VertexWelder& welder);

}  // namespace orvanta::blocks
