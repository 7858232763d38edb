// Wavefront OBJ: "v", "f" and "g" lines; everything else is passed over.

#include "orvanta/columnar/builder.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {

// Converts a mesh to Wavefront OBJ text and back. The writer puts out the vertices, then an "f"
// line per triangle, with a "g" line where the group name changes. The reader goes line by line
// through Tokens, resolves face corners with face_reference, splits polygons into triangles and
// keeps a group index beside each triangle. The mesh is built first, and a "group" face column is
// added only if a "g" line was met. OBJ counts vertices from 1 and the mesh from 0, so both
// directions shift by one.
std::string write_obj_file(const core::Mesh& mesh) {
    const auto groups = face_text_column(mesh, "group");
    if (groups)
        for (const auto& g : *groups)
            if (g) check_single_line(*g, "group");
    std::string out;
    out.reserve(mesh.vertices().size() * 32 + mesh.triangles().size() * 24);
    for (const core::Vec3& v : mesh.vertices()) {
        out += "v ";
        append_plain(out, v[0]);
        out += ' ';
        append_plain(out, v[1]);
        out += ' ';
        append_plain(out, v[2]);
        out += '\n';
    }
    const std::string* last = nullptr;
    static const std::string kDefault = "default";
    for (std::size_t i = 0; i < mesh.triangles().size(); ++i) {
        if (groups) {
            // A null group is written as "default", so reading the text back gives that name and
            // not a null.
            const std::string& name = (*groups)[i] ? *(*groups)[i] : kDefault;
            // `last` points at a string in `groups` or at the static default, both of which
            // outlive the loop. Groups A, A, B, A give three "g" lines.
            if (!last || *last != name) {
                out += "g ";
                out += name;
                out += '\n';
                last = &name;
            }
        }
        const core::Triangle& t = mesh.triangles()[i];
        out += "f ";
        // Widened before adding 1, so that index 4294967295 becomes 4294967296 and does not wrap
        // to 0.
        append_uint(out, std::uint64_t{t[0]} + 1);
        out += ' ';
        append_uint(out, std::uint64_t{t[1]} + 1);
        out += ' ';
        append_uint(out, std::uint64_t{t[2]} + 1);
        out += '\n';
    }
    return out;
}

namespace {

// Tokens of one line at runs of Unicode white space.
class Tokens {
public:
    explicit Tokens(std::string_view line) : s_(line) {}
    bool next(std::string_view& token) {
        std::size_t k;
        while (i_ < s_.size() && (k = space_at(s_, i_)) != 0) i_ += k;
        if (i_ >= s_.size()) return false;
        const std::size_t start = i_;
        while (i_ < s_.size() && space_at(s_, i_) == 0) ++i_;
        token = s_.substr(start, i_ - start);
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Takes the part of a corner before its first slash, "7" in "7/1/3", or the whole token without
// one. Positive numbers count from 1, negative ones back from the `read` vertices so far: with 4
// read, "-1" gives 3, while "-5" gives -1 and is refused, as is 0. A positive index is not
// compared with `read`, so it may name a vertex that comes later.
bool face_reference(std::string_view token, std::size_t read, std::uint32_t& index) {
    const std::size_t slash = token.find('/');
    std::int64_t v;
    if (!parse_signed(token.substr(0, slash), v) || v == 0) return false;
    std::int64_t i;
    if (v > 0) i = v - 1;
    else i = static_cast<std::int64_t>(read) + v;
    if (i < 0 || i > static_cast<std::int64_t>(UINT32_MAX)) return false;
    index = static_cast<std::uint32_t>(i);
    return true;
}

}  // namespace

core::Mesh read_obj_file(std::string_view text) {
    // A byte-order mark would hide the first line's keyword and shift every later index.
    text = strip_bom(text);
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles;
    std::vector<std::int64_t> triangle_group;  // index into `names`, -1 before the first "g"
    std::vector<std::string> names;
    bool any_group = false;
    std::int64_t group = -1;
    std::vector<std::uint32_t> face;
    std::uint64_t line_number = 0;
    std::size_t pos = 0;
    // After a final line feed `pos` equals the size, which yields one empty last line; the break
    // below drops it.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (last && line.empty()) break;
        Tokens tokens(line);
        std::string_view key;
        // Keywords are one character long, so "vn", "vt" and "usemtl" lines are skipped here.
        if (!tokens.next(key) || key.size() != 1) continue;
        std::string_view tok;
        if (key[0] == 'v') {
            core::Vec3 v;
            // Numbers after the third, such as a weight, are ignored.
            for (double& c : v)
                if (!tokens.next(tok) || !parse_float_text(tok, c))
                    throw FileFormatError::line(line_number, "vertex needs three numbers");
            vertices.push_back(v);
        } else if (key[0] == 'f') {
            face.clear();
            while (tokens.next(tok)) {
                std::uint32_t index;
                if (!face_reference(tok, vertices.size(), index))
                    throw FileFormatError::line(line_number, "face needs three or more vertex indices");
                face.push_back(index);
            }
            if (face.size() < 3) throw FileFormatError::line(line_number, "face needs three or more vertex indices");
            fan_triangles(face, triangles);
            // Only new entries are filled: all triangles this polygon added take the current
            // group, and earlier ones keep theirs.
            triangle_group.resize(triangles.size(), group);
        } else if (key[0] == 'g') {
            std::string name;
            while (tokens.next(tok)) {
                if (!name.empty()) name += ' ';
                name += tok;
            }
            if (name.empty()) name = "default";
            any_group = true;
            // Compared with the latest name only: A, A, B, A stores A, B, A.
            if (names.empty() || names.back() != name) names.push_back(std::move(name));
            group = static_cast<std::int64_t>(names.size()) - 1;
        }
    }
    core::Mesh mesh = make_mesh(std::move(vertices), std::move(triangles));
    if (!any_group) return mesh;
    columnar::StringBuilder column;
    for (std::int64_t g : triangle_group) {
        if (g < 0) column.append_null();
        else column.append(names[static_cast<std::size_t>(g)]);
    }
    return add_face_column(mesh, "group", column.finish());
}

}  // namespace orvanta::io
