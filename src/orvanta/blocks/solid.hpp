#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/blocks/mesh_tree.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/core/unset_allocator.hpp"

namespace orvanta::blocks {

using Counts = std::array<std::uint64_t, 3>;

// Counts with 0 taken as 1; more than 2^32 samples per block is refused ("discretization too fine")
// before a product could wrap.
Counts checked_sample_counts(Counts counts);

// Inside tests of a closed mesh: a vertical ray through a plan grid of buckets when the mesh is
// consistently oriented, the solid-angle sum otherwise and wherever the ray grazes the surface.
class Solid {
public:
    // Throws BlocksError InvalidMesh "mesh is not closed; this needs a solid".
    static Solid from_mesh(const core::Mesh& mesh);

    bool contains(const Vec3& p) const;
    // Whether the box touches the box of at least one triangle (closed intervals).
    bool overlaps_box(const Box& box) const;
    // Share of the axis-aligned block centre +- |size| / 2 inside, sampled on counts points.
    double box_proportion(const Vec3& centre, const Vec3& size, Counts counts) const;
    // Share of each row's true block inside, in row order, sampled along the grid's own axes. A model
    // whose results cannot be held is refused (BlocksError, Core: "too many cells").
    std::vector<double> block_model_proportions(const core::BlockModel& model, Counts counts) const;

    const Box& bounds() const noexcept { return bounds_; }
    bool has_plan_grid() const noexcept { return grid_cells_ > 0; }
    std::uint32_t grid_cells() const noexcept { return grid_cells_; }

private:
    Solid() = default;
    bool in_bounds(const Box& box) const noexcept;
    bool solid_angle_inside(const Vec3& p) const noexcept;
    std::uint32_t cell(double v) const noexcept;

    // The mesh's vertices and corner indices, a third of the memory of every triangle's corners. A
    // triangle's box is worked out from its corners when asked: a query reads the corners of most
    // triangles it looks at anyway.
    std::vector<Vec3> vertices_;
    std::vector<core::Triangle> triangles_;
    Corners corners(std::size_t t) const noexcept {
        const core::Triangle& i = triangles_[t];
        return {vertices_[i[0]], vertices_[i[1]], vertices_[i[2]]};
    }
    std::span<const std::uint32_t> bucket(std::size_t cell) const noexcept {
        return {bucket_items_.data() + bucket_start_[cell], bucket_items_.data() + bucket_start_[cell + 1]};
    }

    std::vector<std::uint64_t> bucket_start_;  // cell c lists bucket_items_[start[c], start[c + 1])
    std::vector<std::uint32_t, core::UnsetAllocator<std::uint32_t>> bucket_items_;
    double ox_ = 0, oy_ = 0, dx_ = 0, dy_ = 0, eps_ = 0, scale_ = 1;
    std::uint32_t grid_cells_ = 0;  // F; 0 when there is no plan grid
    Box bounds_{};
};

// Generalized winding number of p against any mesh; -0.0 without triangles.
double mesh_winding_number(const core::Mesh& mesh, const Vec3& p) noexcept;

// World box of the eight corners of an extent box of a parent cell.
Box extent_world_box(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const core::Extent& extent);
// The world point at fractions f of an extent box of a parent cell.
Vec3 extent_point(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const core::Extent& extent,
                  const Vec3& f);

}  // namespace orvanta::blocks
