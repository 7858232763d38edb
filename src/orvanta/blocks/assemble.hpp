#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// The source mesh and row a result vertex or face comes from; absent for a new row. Twelve bytes with
// its flag: a boolean's results hold one per vertex and per face.
struct RowSource {
    std::uint32_t source = 0;
    std::uint32_t row = 0;
};
using RowOrigin = std::optional<RowSource>;

// A mesh of the vertices the triangles use (in their working order) with the attribute rows of their
// origins; vertices beyond the end of `vertex_origins` and absent origins get nulls. No CRS or unit.
core::Mesh assemble_result_mesh(const std::vector<core::Vec3>& vertices, std::vector<core::Triangle> triangles,
                                std::span<const core::Mesh* const> sources, std::span<const RowOrigin> vertex_origins,
                                std::span<const RowOrigin> face_origins);

// One row per origin, every column of every table (first occurrence of a name sets its place and field).
core::AttributeTable carry_attribute_table(std::span<const core::AttributeTable* const> tables,
                                           std::span<const RowOrigin> origins);

// A result that ought to be a solid: passes when empty or closed, else InvalidMesh naming `name`.
void check_result_closed(const core::Mesh& mesh, std::string_view name);

}  // namespace orvanta::blocks
