/*
 * Reads and writes triangle meshes in six file formats, picking the format from the path's
 * extension and handing the work to that format's own functions. Reading checks the file's size
 * against the free memory first, then passes on either the open file or its whole contents.
 * Writing checks the coordinates before any output is opened. The remaining functions are shared
 * steps for building meshes, splitting polygons, checking sizes and attaching or extracting
 * columns. Errors of the core and columnar layers are rethrown as FileFormatError, so callers have
 * one type to handle.
 */
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/dxf/dxf.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "orvanta/base/text.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {

// ASCII letters match in either case, and only the part after the last dot counts: a/site.OBJ is
// Obj, while site.obj.gz is refused.
MeshFormat mesh_format_from_path(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    std::string_view ext;
    // A dot at the very start makes a hidden name, not an extension, so a file called just .obj is
    // refused.
    if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);
    // Every accepted extension has three letters, so any other length goes straight to the error
    // and the fixed buffer below is always filled.
    if (ext.size() == 3) {
        char lower[3];
        for (int i = 0; i < 3; ++i) {
            const char c = ext[static_cast<std::size_t>(i)];
            lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const std::string_view e(lower, 3);
        if (e == "obj") return MeshFormat::Obj;
        if (e == "stl") return MeshFormat::Stl;
        if (e == "dxf") return MeshFormat::Dxf;
        if (e == "ply") return MeshFormat::Ply;
        if (e == "off") return MeshFormat::Off;
        if (e == "msh") return MeshFormat::Msh;
    }
    throw FileFormatError::mesh(path + ": mesh files must be .obj, .stl, .dxf, .ply, .off or .msh");
}

namespace {

// Not enough memory is the file's size (or what its contents grow into) against the free memory,
// refused as every size checked against it is, not as a fault of the disk.
[[noreturn]] void throw_file_too_large() {
    throw FileFormatError::mesh("file too large for the available memory");
}

// The size is compared before anything is read, so an oversized file fails at once. When the
// system gives no figure for free memory the check is skipped, and a failed allocation in
// read_mesh_file is the fallback.
InputFile open_whole(const std::string& path) {
    InputFile file(path);
    const std::uint64_t size = file.size();
    if (const auto available = core::available_memory_bytes(); available && size > *available)
        throw_file_too_large();
    return file;
}

// The returned view points into the caller's string, which must outlive its use.
std::string_view checked_text(const std::string& bytes) {
    if (!valid_utf8(bytes)) throw FileFormatError::io_text("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

// The format is settled before the file is opened, so an unknown extension is reported even for a
// path that does not exist.
core::Mesh read_mesh_file(const std::string& path) {
    const MeshFormat format = mesh_format_from_path(path);
    try {
        InputFile file = open_whole(path);
        // These two readers take the open file itself instead of a string holding all of it.
        if (format == MeshFormat::Ply) return read_ply_input(file);
        if (format == MeshFormat::Msh) return read_msh_input(file);
        std::string bytes = file.read_all();
        switch (format) {
            // OBJ and OFF are read as text and must be valid UTF-8. STL and DXF get the raw bytes,
            // since an STL file may be binary.
            case MeshFormat::Obj: return read_obj_file(checked_text(bytes));
            case MeshFormat::Stl: return read_stl_file(bytes);
            case MeshFormat::Dxf: return read_dxf_file(bytes);
            case MeshFormat::Ply: break;
            case MeshFormat::Off: return read_off_file(checked_text(bytes));
            case MeshFormat::Msh: return read_msh_file(bytes);
        }
    } catch (const std::bad_alloc&) {
        // A file that fits in memory may still grow past it once parsed, so a failed allocation
        // gets the same message as the size check.
        throw_file_too_large();
    } catch (const std::length_error&) {
        // Containers throw this when asked for more elements than they can ever hold, which is the
        // same condition for the caller.
        throw_file_too_large();
    }
    throw FileFormatError::mesh(path + ": mesh files must be .obj, .stl, .dxf, .ply, .off or .msh");
}

// The ascii flag matters to PLY, MSH and STL, and the entity to DXF alone; the other formats
// ignore them.
void write_mesh_file(const std::string& path, const core::Mesh& mesh, bool ascii, DxfEntity entity) {
    const MeshFormat format = mesh_format_from_path(path);
    check_finite_coordinates(mesh.vertices(), FileFormatError::Kind::Mesh);
    if (format == MeshFormat::Ply) return write_ply_path(path, mesh, ascii);
    if (format == MeshFormat::Msh) return write_msh_path(path, mesh, ascii);
    std::string content;
    switch (format) {
        case MeshFormat::Obj: content = write_obj_file(mesh); break;
        case MeshFormat::Stl: content = write_stl_file(mesh, ascii); break;
        case MeshFormat::Dxf: content = write_dxf_file(mesh, entity); break;
        case MeshFormat::Off: content = write_off_file(mesh); break;
        case MeshFormat::Ply:
        case MeshFormat::Msh: break;
    }
    // The content is complete before the output is opened, so a format function that throws leaves
    // the path untouched. The file is put in place by the commit, which must follow the write.
    OutputFile out(path, 0);
    out.write(content);
    out.commit();
}

// The two levels of optional differ: an empty result means the mesh has no such face column, while
// an empty element means that face's value is null. Columns of other types are cast to text first.
std::optional<std::vector<std::optional<std::string>>> face_text_column(const core::Mesh& mesh, std::string_view name) {
    const columnar::ArrayPtr column = mesh.face_attributes().column_by_name(name);
    if (!column) return std::nullopt;
    columnar::ArrayPtr text;
    try {
        text = columnar::is_string_like(column->type.id) ? column : columnar::cast(column, columnar::utf8());
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    std::vector<std::optional<std::string>> out;
    out.reserve(static_cast<std::size_t>(text->length));
    for (std::int64_t i = 0; i < text->length; ++i) {
        if (text->is_null(i)) out.emplace_back();
        else out.emplace_back(std::string(text->bytes_value(i)));
    }
    return out;
}

core::Mesh mesh_from_corners(std::vector<core::Vec3> corners) {
    // Integer division drops an unfinished last triangle: 8 corners give 8 / 3 * 3 = 6, so two
    // triangles are built.
    const std::size_t n = corners.size() / 3 * 3;
    return weld_corners(n, [&](std::size_t i) { return corners[i]; });
}

// Every triangle shares the face's first vertex and keeps the winding order: 4 7 9 2 becomes 4 7 9
// and 4 9 2. The fan covers the polygon properly when it is convex. Fewer than three indices add
// nothing, and comparing k + 1 with the size avoids the unsigned wraparound that size - 1 would
// have on an empty face.
void fan_triangles(const std::vector<std::uint32_t>& face, std::vector<core::Triangle>& triangles) {
    for (std::size_t k = 1; k + 1 < face.size(); ++k) triangles.push_back({face[0], face[k], face[k + 1]});
}

// A carriage return alone is refused as well as a line feed.
void check_single_line(std::string_view text, std::string_view column) {
    if (text.find_first_of("\r\n") != std::string_view::npos)
        throw FileFormatError::mesh("column " + quoted_text(column) + " holds a line break");
}

void throw_too_many_vertices() { throw FileFormatError::mesh("more vertices than a mesh can index"); }

// Meant to run before the allocation it guards. The limit is the smaller of physical and free
// memory, or physical memory alone when the free amount is unknown.
void check_mesh_memory(std::uint64_t count, std::uint64_t bytes_each, std::string_view what) {
    std::uint64_t bytes = 0;
    std::uint64_t limit = core::physical_memory_bytes();
    if (const auto available = core::available_memory_bytes(); available && *available < limit) limit = *available;
    // A product that overflows counts as too large. Without that test, 2^62 items of 24 bytes
    // would wrap to 0 and pass.
    if (__builtin_mul_overflow(count, bytes_each, &bytes) || bytes > limit)
        throw FileFormatError::mesh(std::string(what) + " too large for the available memory");
}

core::Mesh make_mesh(std::vector<core::Vec3> vertices, std::vector<core::Triangle> triangles) {
    // Lists grown while reading carry up to twice their size; the mesh keeps them for its lifetime.
    vertices.shrink_to_fit();
    triangles.shrink_to_fit();
    try {
        return core::Mesh::make(std::move(vertices), std::move(triangles));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

// The given mesh stays as it is and a new one is returned. For several columns add_columns does
// the work in one step.
core::Mesh add_vertex_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values) {
    try {
        return mesh.with_vertex_column(name, std::move(values));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

core::Mesh add_face_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values) {
    try {
        return mesh.with_face_column(name, std::move(values));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

namespace {

// Base columns keep their order, an added column of the same name takes the old one's place, and
// new names go to the end: a, b with b, c added gives a, b, c with the new b. If a name is added
// twice, the later values win.
core::AttributeTable table_with(const core::AttributeTable& base, const NamedColumns& added) {
    NamedColumns all;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < base.num_columns(); ++i) {
        at.emplace(base.field(i).name, all.size());
        all.emplace_back(base.field(i).name, base.column(i));
    }
    const auto rows = static_cast<std::uint64_t>(base.num_rows());
    for (const auto& [name, values] : added) {
        // Added columns must match the base row for row, so the length is checked before any is
        // merged.
        if (static_cast<std::uint64_t>(values->length) != rows)
            throw FileFormatError(
                core::CoreError::length_mismatch(rows, static_cast<std::uint64_t>(values->length)));
        // The position offered is the one the column gets if it is appended next, so the map and
        // the list stay in step.
        const auto [it, fresh] = at.try_emplace(name, all.size());
        if (fresh) all.emplace_back(name, values);
        else all[it->second].second = values;
    }
    try {
        return columnar::RecordBatch::from_columns(all, base.schema()->metadata);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

// Both tables are built while the mesh is still whole, because the last step moves from it. They
// are then set in a single call, and a side with nothing to add keeps its present table.
core::Mesh add_columns(core::Mesh mesh, const NamedColumns& vertex, const NamedColumns& face) {
    if (vertex.empty() && face.empty()) return mesh;
    core::AttributeTable vertex_table = vertex.empty() ? mesh.vertex_attributes() : table_with(mesh.vertex_attributes(), vertex);
    core::AttributeTable face_table = face.empty() ? mesh.face_attributes() : table_with(mesh.face_attributes(), face);
    try {
        return std::move(mesh).with_attributes(std::move(vertex_table), std::move(face_table));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

// Columns that are not numeric are skipped without an error. The others are converted to float64
// but keep their original type and whether they had nulls, which the converted values alone would
// not tell.
std::vector<NumericColumn> numeric_columns(const core::AttributeTable& table) {
    std::vector<NumericColumn> out;
    for (std::size_t i = 0; i < table.num_columns(); ++i) {
        const columnar::ArrayPtr& column = table.column(i);
        if (!columnar::is_numeric(column->type.id)) continue;
        NumericColumn c;
        c.name = table.field(i).name;
        c.type = column->type.id;
        c.has_nulls = column->null_count > 0;
        try {
            c.values = columnar::cast(column, columnar::float64());
        } catch (const columnar::ArrowError& e) {
            throw FileFormatError(e);
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace orvanta::io
