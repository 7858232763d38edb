#pragma once

// DXF drawings of triangle meshes: a small group-code layer of our own (ASCII and binary reading, an
// R2000 ASCII writer) and the mesh reader and writer on top of it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/mesh.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"

namespace orvanta::io {

struct DxfPair {
    std::int32_t code;
    std::string value;
};

// The group-code pairs of an ASCII or binary drawing, text values in UTF-8: drawings before R2007
// decode by their $DWGCODEPAGE, later ones are UTF-8 already. Throws FileFormatError (Mesh).
std::vector<DxfPair> read_dxf_pairs(std::string_view bytes);

// Triangles of 3DFACE, polyface POLYLINE and (ASCII only) MESH entities, welded, with the face column
// `layer`.
core::Mesh read_dxf_file(std::string_view bytes);

// An R2000 ASCII drawing with CR LF line ends: 3DFACE entities, or polyface meshes of at most 32767
// vertices and faces each. Layers come from the face column `layer` ("0" without one).
std::string write_dxf_file(const core::Mesh& mesh, DxfEntity entity);

}  // namespace orvanta::io
