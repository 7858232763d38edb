#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// Triangulated surface from one elevation per row (absent: a hole) of a regular or masked model with
// one layer: a vertex at each block's plan centre, two triangles per four neighbours, one per three.
// Carries the model's CRS and length unit. Throws BlocksError.
core::Mesh build_grid_surface(const core::BlockModel& model, std::span<const std::optional<double>> elevations);

using Axes = std::array<core::Vec3, 3>;

// The grid's local axes in world coordinates, checked to form a right-handed rotation (1e-6).
Axes check_grid_orientation(const Axes& axes);

struct ShellLimits {
    std::uint64_t max_cells = 400'000'000;
    std::uint64_t max_faces = 4'000'000;
};

// Flat vertex triples, triangle index triples, and per-vertex values when values were given.
struct ShellArrays {
    std::vector<double> vertices;
    std::vector<std::uint32_t> triangles;
    std::vector<double> values;
};

// The exposed faces of boxes of `cell_size` centred on the centroids, laid on a lattice in the frame
// of `axes`; each face is a quad of its own four vertices wound outward. Throws BlocksError.
ShellArrays build_block_shell(std::span<const core::Vec3> centroids, const core::Vec3& cell_size,
                              std::optional<std::span<const double>> values, const ShellLimits& limits,
                              const Axes& axes);

}  // namespace orvanta::blocks
