// PLY: read in ASCII and both binary byte orders, written in ASCII or binary little-endian.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

enum class PlyType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

int width(PlyType t) {
    switch (t) {
        case PlyType::Int8:
        case PlyType::UInt8: return 1;
        case PlyType::Int16:
        case PlyType::UInt16: return 2;
        case PlyType::Int32:
        case PlyType::UInt32:
        case PlyType::Float32: return 4;
        case PlyType::Float64: return 8;
    }
    return 8;
}

PlyType parse_ply_type(std::string_view name) {
    if (name == "char" || name == "int8") return PlyType::Int8;
    if (name == "uchar" || name == "uint8") return PlyType::UInt8;
    if (name == "short" || name == "int16") return PlyType::Int16;
    if (name == "ushort" || name == "uint16") return PlyType::UInt16;
    if (name == "int" || name == "int32") return PlyType::Int32;
    if (name == "uint" || name == "uint32") return PlyType::UInt32;
    if (name == "float" || name == "float32") return PlyType::Float32;
    if (name == "double" || name == "float64") return PlyType::Float64;
    throw FileFormatError::mesh("unknown PLY type `" + std::string(name) + "`");
}

struct PlyProperty {
    std::string name;
    PlyType type;
    bool list = false;
    PlyType count_type = PlyType::UInt8;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

enum class Encoding { Ascii, Little, Big };

class PlyData {
public:
    PlyData(std::string_view data, Encoding encoding) : data_(data), encoding_(encoding) {}

    double read(PlyType type) {
        if (encoding_ == Encoding::Ascii) return read_text();
        const auto w = static_cast<std::size_t>(width(type));
        if (data_.size() - pos_ < w) throw FileFormatError::mesh("PLY data ends early");
        unsigned char b[8];
        std::memcpy(b, data_.data() + pos_, w);
        pos_ += w;
        if (encoding_ == Encoding::Big)
            for (std::size_t i = 0; i < w / 2; ++i) std::swap(b[i], b[w - 1 - i]);
        switch (type) {
            case PlyType::Int8: return static_cast<std::int8_t>(b[0]);
            case PlyType::UInt8: return b[0];
            case PlyType::Int16: return load<std::int16_t>(b);
            case PlyType::UInt16: return load<std::uint16_t>(b);
            case PlyType::Int32: return load<std::int32_t>(b);
            case PlyType::UInt32: return load<std::uint32_t>(b);
            case PlyType::Float32: return load<float>(b);
            case PlyType::Float64: return load<double>(b);
        }
        return 0;
    }

private:
    template <class T>
    static double load(const unsigned char* b) {
        T v;
        std::memcpy(&v, b, sizeof v);
        return static_cast<double>(v);
    }

    double read_text() {
        while (pos_ < data_.size() && is_ascii_space(data_[pos_])) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < data_.size() && !is_ascii_space(data_[pos_])) ++pos_;
        double v;
        if (pos_ == start || !parse_float_text(data_.substr(start, pos_ - start), v))
            throw FileFormatError::mesh("PLY data ends early or holds a non-number");
        return v;
    }

    std::string_view data_;
    Encoding encoding_;
    std::size_t pos_ = 0;
};

std::uint64_t to_count(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// A face index: refused when negative or not a number, where reading it as vertex 0 would silently
// reshape the surface.
std::uint32_t to_index(double v) {
    if (!(v >= 0)) throw FileFormatError::mesh("PLY face index is negative or not a number");
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

struct Header {
    std::vector<PlyElement> elements;
    std::string format;
};

Header parse_header(std::string_view text) {
    Header h;
    std::size_t pos = 0;
    bool first = true;
    std::vector<std::string_view> tokens;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (trim_space(line) != "ply") throw FileFormatError::mesh("not a PLY file");
            first = false;
            continue;
        }
        split_space(line, tokens, 6);
        if (tokens.size() == 5 && tokens[0] == "property" && tokens[1] == "list") {
            PlyProperty p;
            p.type = parse_ply_type(tokens[3]);
            p.count_type = parse_ply_type(tokens[2]);
            p.list = true;
            p.name = tokens[4];
            if (h.elements.empty()) throw FileFormatError::mesh("PLY property before any element");
            h.elements.back().properties.push_back(std::move(p));
        } else if (tokens.size() == 3 && tokens[0] == "property") {
            PlyProperty p;
            p.type = parse_ply_type(tokens[1]);
            p.name = tokens[2];
            if (h.elements.empty()) throw FileFormatError::mesh("PLY property before any element");
            h.elements.back().properties.push_back(std::move(p));
        } else if (tokens.size() == 3 && tokens[0] == "element") {
            PlyElement e;
            e.name = tokens[1];
            if (!parse_unsigned(tokens[2], e.count)) throw FileFormatError::mesh("bad PLY element count");
            h.elements.push_back(std::move(e));
        } else if (tokens.size() == 3 && tokens[0] == "format") {
            h.format = tokens[1];
        }
    }
    if (first) throw FileFormatError::mesh("not a PLY file");
    return h;
}

}  // namespace

namespace {

// What the data give, before the mesh is built from it.
struct PlyParts {
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles;
    std::vector<std::string> vertex_names, face_names;
    std::vector<std::vector<double>> vertex_columns, face_columns;
};

PlyParts parse_ply(std::string_view bytes) {
    const std::size_t at = bytes.size() < 10 ? std::string_view::npos : bytes.find("end_header");
    if (at == std::string_view::npos) throw FileFormatError::mesh("no PLY header");
    const std::string_view header_text = bytes.substr(0, at);
    if (!valid_utf8(header_text)) throw FileFormatError::mesh("PLY header is not text");
    const std::size_t lf = bytes.find('\n', at);
    const std::string_view data = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    const Header header = parse_header(header_text);
    Encoding encoding;
    if (header.format == "ascii") encoding = Encoding::Ascii;
    else if (header.format == "binary_little_endian") encoding = Encoding::Little;
    else if (header.format == "binary_big_endian") encoding = Encoding::Big;
    else throw FileFormatError::mesh("unknown PLY format `" + header.format + "`");
    if (encoding == Encoding::Ascii && !valid_utf8(data)) throw FileFormatError::mesh("ASCII PLY data is not text");

    PlyData reader(data, encoding);
    PlyParts parts;
    auto& [vertices, triangles, vertex_names, face_names, vertex_columns, face_columns] = parts;
    std::vector<std::uint32_t> face;
    std::vector<double> values;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const PlyElement& element : header.elements) {
        const bool is_vertex = element.name == "vertex";
        const bool is_face = element.name == "face";
        std::vector<std::string> names;
        for (const PlyProperty& p : element.properties)
            if (!p.list && !(is_vertex && (p.name == "x" || p.name == "y" || p.name == "z"))) names.push_back(p.name);
        std::vector<std::vector<double>> columns(names.size());
        if (element.properties.empty()) {
            // Rows without properties take no bytes: walking a count from the header row by row could
            // run for ever. A vertex row would have no position, which the mesh refuses at once.
            if (is_vertex && element.count > 0) (void)make_mesh({{nan, nan, nan}}, {});
        } else {
            // Room for the rows the data can still hold, never more: a count in the header alone sizes
            // nothing, and growing by doubling would hold both copies at the end.
            std::uint64_t row_bytes = 0;
            for (const PlyProperty& p : element.properties)
                row_bytes += encoding == Encoding::Ascii ? 2 : static_cast<std::uint64_t>(width(p.list ? p.count_type : p.type));
            std::uint64_t rows = std::min<std::uint64_t>(element.count, data.size() / row_bytes);
            // Short of memory, storage grows with the rows actually read and may still fit.
            const auto available = core::available_memory_bytes();
            if (available && rows * (sizeof(core::Vec3) + 8 * columns.size()) > *available / 2) rows = 0;
            if (is_vertex) vertices.reserve(vertices.size() + rows);
            if (is_face) triangles.reserve(triangles.size() + rows);
            for (auto& c : columns) c.reserve(rows);
            for (std::uint64_t row = 0; row < element.count; ++row) {
                core::Vec3 position{nan, nan, nan};
                values.clear();
                bool has_face = false;
                for (const PlyProperty& p : element.properties) {
                    if (!p.list) {
                        const double v = reader.read(p.type);
                        if (is_vertex && p.name.size() == 1 && p.name[0] >= 'x' && p.name[0] <= 'z')
                            position[static_cast<std::size_t>(p.name[0] - 'x')] = v;
                        else values.push_back(v);
                        continue;
                    }
                    const std::uint64_t n = to_count(reader.read(p.count_type));
                    const bool used = is_face && (p.name == "vertex_indices" || p.name == "vertex_index");
                    if (used) {
                        face.clear();
                        has_face = true;
                    }
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const double v = reader.read(p.type);
                        if (used) face.push_back(to_index(v));
                    }
                }
                std::size_t repeat = 0;
                if (is_vertex) {
                    vertices.push_back(position);
                    repeat = 1;
                } else if (is_face && has_face) {
                    const std::size_t before = triangles.size();
                    fan_triangles(face, triangles);
                    repeat = triangles.size() - before;
                }
                // A face's values are repeated on each of its triangles: a long face list in a few bytes
                // with many properties would ask for far more than the file holds, so growth is checked.
                if (!columns.empty() && columns[0].size() + repeat > columns[0].capacity()) {
                    const std::uint64_t size = columns[0].size();
                    check_mesh_memory((size + std::max<std::uint64_t>(size, repeat)) * columns.size(), sizeof(double),
                                      "PLY face values");
                }
                for (std::size_t c = 0; c < columns.size(); ++c) columns[c].insert(columns[c].end(), repeat, values[c]);
            }
        }
        if (is_vertex) vertex_names = std::move(names), vertex_columns = std::move(columns);
        if (is_face) face_names = std::move(names), face_columns = std::move(columns);
    }
    return parts;
}

core::Mesh build_ply(PlyParts&& parts) {
    auto& [vertices, triangles, vertex_names, face_names, vertex_columns, face_columns] = parts;
    core::Mesh mesh = make_mesh(std::move(vertices), std::move(triangles));
    NamedColumns vertex, face;
    for (std::size_t c = 0; c < vertex_names.size(); ++c)
        vertex.emplace_back(vertex_names[c], columnar::make_float64_array_nan_null(std::move(vertex_columns[c])));
    for (std::size_t c = 0; c < face_names.size(); ++c)
        face.emplace_back(face_names[c], columnar::make_float64_array_nan_null(std::move(face_columns[c])));
    return add_columns(std::move(mesh), vertex, face);
}

}  // namespace

core::Mesh read_ply_file(std::string_view bytes) { return build_ply(parse_ply(bytes)); }

core::Mesh read_ply_file_owned(std::string bytes) {
    PlyParts parts = parse_ply(bytes);
    // The file's bytes are done with before the mesh is built, which needs as much again.
    bytes = std::string();
    return build_ply(std::move(parts));
}

namespace {

enum class OutType { Int, Float, Double, UChar };

struct PlyColumn {
    std::string name;
    OutType type;
    NumericColumn column;
};

std::vector<PlyColumn> ply_properties_from_table(const core::AttributeTable& table,
                                                 std::initializer_list<std::string_view> leave_out) {
    std::vector<PlyColumn> out;
    std::vector<std::string_view> pieces;
    for (NumericColumn& c : numeric_columns(table)) {
        split_space(c.name, pieces, c.name.size());
        std::string name;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) name += '_';
            name += pieces[i];
        }
        bool skip = false;
        for (std::string_view l : leave_out) skip = skip || name == l;
        if (skip) continue;
        // A header line without a name is not a property line to a reader: every later value would shift.
        if (name.empty()) throw FileFormatError::mesh("column " + quoted_text(c.name) + " has no PLY property name");
        using columnar::TypeId;
        OutType type = OutType::Double;
        switch (c.type) {
            case TypeId::Int8:
            case TypeId::Int16:
            case TypeId::Int32:
            case TypeId::UInt8:
            case TypeId::UInt16: type = c.has_nulls ? OutType::Double : OutType::Int; break;
            case TypeId::Float32: type = OutType::Float; break;
            default: break;
        }
        out.push_back({std::move(name), type, std::move(c)});
    }
    return out;
}

const char* type_name(OutType t) {
    switch (t) {
        case OutType::Int: return "int";
        case OutType::Float: return "float";
        case OutType::Double: return "double";
        case OutType::UChar: return "uchar";
    }
    return "double";
}

template <class T>
T saturate(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    if (v <= lo) return static_cast<T>(lo);
    if (v >= hi) return static_cast<T>(hi);
    return static_cast<T>(v);
}

void write_ply_value(std::string& out, bool ascii, OutType type, double v) {
    if (ascii) {
        append_plain(out, v);
        out += ' ';
        return;
    }
    switch (type) {
        case OutType::Double: put_le(out, v); break;
        case OutType::Float: put_le(out, static_cast<float>(v)); break;
        case OutType::Int: put_le(out, saturate<std::int32_t>(v, -2147483648.0, 2147483647.0)); break;
        case OutType::UChar: put_le(out, saturate<std::uint8_t>(v, 0.0, 255.0)); break;
    }
}

void end_record(std::string& out, bool ascii) {
    if (ascii) out.back() = '\n';
}

}  // namespace

std::string write_ply_file(const core::Mesh& mesh, bool ascii) {
    // Indices are declared "int": a larger mesh cannot be addressed, and clipping would corrupt it.
    if (mesh.vertices().size() > 2147483647u)
        throw FileFormatError::mesh("PLY files hold at most 2147483647 vertices");
    const auto vprops = ply_properties_from_table(mesh.vertex_attributes(), {"x", "y", "z"});
    const auto fprops = ply_properties_from_table(mesh.face_attributes(), {"vertex_indices"});
    std::string out = "ply\nformat ";
    out += ascii ? "ascii" : "binary_little_endian";
    out += " 1.0\ncomment orvanta\nelement vertex ";
    append_uint(out, mesh.vertices().size());
    out += "\nproperty double x\nproperty double y\nproperty double z\n";
    for (const PlyColumn& p : vprops) out += std::string("property ") + type_name(p.type) + " " + p.name + "\n";
    out += "element face ";
    append_uint(out, mesh.triangles().size());
    out += "\nproperty list uchar int vertex_indices\n";
    for (const PlyColumn& p : fprops) out += std::string("property ") + type_name(p.type) + " " + p.name + "\n";
    out += "end_header\n";
    if (!ascii)
        out.reserve(out.size() + mesh.vertices().size() * (24 + 8 * vprops.size()) +
                    mesh.triangles().size() * (13 + 8 * fprops.size()));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < mesh.vertices().size(); ++i) {
        const core::Vec3& v = mesh.vertices()[i];
        for (double c : v) write_ply_value(out, ascii, OutType::Double, c);
        const auto r = static_cast<std::int64_t>(i);
        for (const PlyColumn& p : vprops) write_ply_value(out, ascii, p.type, p.column.valid(r) ? p.column.at(r) : nan);
        end_record(out, ascii);
    }
    for (std::size_t i = 0; i < mesh.triangles().size(); ++i) {
        write_ply_value(out, ascii, OutType::UChar, 3);
        for (std::uint32_t k : mesh.triangles()[i]) write_ply_value(out, ascii, OutType::Int, k);
        const auto r = static_cast<std::int64_t>(i);
        for (const PlyColumn& p : fprops) write_ply_value(out, ascii, p.type, p.column.valid(r) ? p.column.at(r) : nan);
        end_record(out, ascii);
    }
    return out;
}

}  // namespace orvanta::io
