#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "orvanta/blocks/corefine.hpp"
#include "orvanta/blocks/solid.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

enum class BooleanOp : std::uint8_t { Merge = 0, Overlap = 1, Subtract = 2 };
enum class PieceClass : std::uint8_t { Inside = 0, Outside = 1, CoplanarSame = 2, CoplanarOpposite = 3 };

// Union, intersection or difference of two closed meshes, with the attribute rows of the faces and
// vertices each result row came from. Points closer than 1e-9 of the size weld; a failed attempt is
// tried once more with a weld distance 1000 times larger, and the first attempt's error is the one
// reported. Each closed shell of an input is wound outward first (a cavity inward), so a solid
// given with the other winding means the same solid; a one-sided shell is refused. Throws BlocksError.
// `solids`, when given, are the inside tests already built from the two inputs.
core::Mesh mesh_boolean(const core::Mesh& first, const core::Mesh& second, BooleanOp op,
                        const std::array<const Solid*, 2>& solids = {nullptr, nullptr});
core::Mesh boolean_at_tolerance(const core::Mesh& first, const core::Mesh& second, BooleanOp op, double tolerance,
                                const std::array<const Solid*, 2>& solids = {nullptr, nullptr});

PieceClass classify_piece(const Piece& piece, const CorefineMesh& own, const CorefineMesh& other,
                          const VertexWelder& welder, const Solid& other_solid);

// The part of the mesh behind the plane through `origin` (the normal points away from it); a closed
// mesh is capped and stays closed. Throws BlocksError.
core::Mesh cut_mesh(const core::Mesh& mesh, const Vec3& origin, const Vec3& normal);

}  // namespace orvanta::blocks
