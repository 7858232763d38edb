#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/blocks/mesh_tree.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// Elevation of a triangulated surface at plan positions, through a plan bucket grid over the
// triangles with a non-zero plan area. Where the surface overlaps itself in plan the highest sheet wins.
class SurfaceGrid {
public:
    // Throws BlocksError InvalidMesh "mesh has no triangles".
    explicit SurfaceGrid(const core::Mesh& mesh);

    // None outside the plan bounds (inclusive) or where no kept triangle covers (x, y).
    std::optional<double> elevation_at(double x, double y) const noexcept;

    std::uint32_t buckets_per_axis() const noexcept { return m_; }
    const Vec3& min() const noexcept { return min_; }
    const Vec3& max() const noexcept { return max_; }
    std::size_t triangle_count() const noexcept { return triangles_.size(); }

private:
    std::uint32_t index(double v, double lo, double width) const noexcept;

    std::vector<Corners> triangles_;
    std::vector<std::uint64_t> offsets_;  // bucket b holds entries_[offsets_[b] .. offsets_[b + 1])
    std::vector<std::uint32_t> entries_;
    std::uint32_t m_ = 1;
    Vec3 min_{}, max_{};
    double dx_ = 0, dy_ = 0;
};

}  // namespace orvanta::blocks
