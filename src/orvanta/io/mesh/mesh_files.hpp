#pragma once

// Triangulated surfaces in the common mesh file formats, chosen by the file name's extension. Readers
// take the whole content in memory (binary PLY data are read a piece at a time) and return a finished
// mesh; writers return the whole content, which the dispatch writes in one piece (PLY and MSH go to the
// file a piece at a time). Every failure is a FileFormatError.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/array.hpp"
#include "orvanta/core/mesh.hpp"

namespace orvanta::io {

enum class MeshFormat { Obj, Stl, Dxf, Ply, Off, Msh };
enum class DxfEntity { ThreeDFace, Polyface };

// Mesh (InvalidInput) "{path}: mesh files must be .obj, .stl, .dxf, .ply, .off or .msh".
MeshFormat mesh_format_from_path(const std::string& path);
core::Mesh read_mesh_file(const std::string& path);
// Settles every refusal before the first byte: a refused mesh leaves an existing file untouched.
void write_mesh_file(const std::string& path, const core::Mesh& mesh, bool ascii, DxfEntity entity);

// The face column `name` as text, one per triangle, nullable; nothing when the column is absent.
std::optional<std::vector<std::optional<std::string>>> face_text_column(const core::Mesh& mesh, std::string_view name);
// Triangles from loose corners (three per triangle), welded where the 24 coordinate bytes agree.
core::Mesh mesh_from_corners(std::vector<core::Vec3> corners);
// Appends the fan (i0, ik, ik+1) of one polygon face.
void fan_triangles(const std::vector<std::uint32_t>& face, std::vector<core::Triangle>& triangles);

core::Mesh read_obj_file(std::string_view text);
std::string write_obj_file(const core::Mesh& mesh);
core::Mesh read_stl_file(std::string_view bytes);
std::string write_stl_file(const core::Mesh& mesh, bool ascii);
core::Mesh read_off_file(std::string_view text);
std::string write_off_file(const core::Mesh& mesh);
core::Mesh read_ply_file(std::string_view bytes);
std::string write_ply_file(const core::Mesh& mesh, bool ascii);
core::Mesh read_msh_file(std::string_view bytes);
std::string write_msh_file(const core::Mesh& mesh, bool ascii);

// Refuses (Mesh "column \"{}\" holds a line break") a name that would add lines to a text file.
void check_single_line(std::string_view text, std::string_view column);
// Throws the given format's error when `bytes` more cannot be held: sizes read from files are checked
// with this before anything is allocated on their strength.
void check_mesh_memory(std::uint64_t count, std::uint64_t bytes_each, std::string_view what);

}  // namespace orvanta::io
