#pragma once

// Shared pieces of the mesh format readers and writers (not for use outside io/mesh).

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/types.hpp"
#include "orvanta/core/mesh.hpp"
#include "orvanta/io/file.hpp"

namespace orvanta::io {

// The core constructor and column additions, their refusals as FileFormatError (Core).
core::Mesh make_mesh(std::vector<core::Vec3> vertices, std::vector<core::Triangle> triangles);
[[noreturn]] void throw_too_many_vertices();
// read_ply_file from a file just opened, its binary data read a piece at a time.
core::Mesh read_ply_input(InputFile& file);
// read_msh_file from a file just opened, read whole into memory that is not cleared first.
core::Mesh read_msh_input(InputFile& file);
void check_mesh_memory(std::uint64_t count, std::uint64_t bytes_each, std::string_view what);
// write_ply_file and write_msh_file straight to the file, a piece at a time; a refused mesh leaves
// no file behind.
void write_ply_path(const std::string& path, const core::Mesh& mesh, bool ascii);
void write_msh_path(const std::string& path, const core::Mesh& mesh, bool ascii);

// Bytes on their way out: gathered in `buf` and handed to the file a piece at a time, or gathered
// whole when there is no file.
class ByteSink {
public:
    explicit ByteSink(OutputFile* file) : file_(file) {
        if (file_) buf.reserve(kPiece + (1 << 16));
    }
    // Called between records: hands the bytes over once there are enough of them.
    void spill() {
        if (file_ && buf.size() >= kPiece) {
            file_->write(buf);
            buf.clear();
        }
    }
    // Bytes already laid out in memory, handed to the file as they are.
    void raw(std::string_view bytes) {
        if (!file_) {
            buf.append(bytes);
            return;
        }
        file_->write(buf);
        buf.clear();
        file_->write(bytes);
    }
    void finish() {
        if (file_) file_->write(buf);
        buf.clear();
    }

    std::string buf;
    static constexpr std::size_t kPiece = 1 << 20;

private:
    OutputFile* file_;
};

core::Mesh add_vertex_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values);
core::Mesh add_face_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values);
// The same as adding each column in turn (a repeated name replaces the earlier values in their place,
// a length that differs is the core's mismatch), but each table is built once, so a file with very many
// columns costs time in proportion to them.
using NamedColumns = std::vector<std::pair<std::string, columnar::ArrayPtr>>;
core::Mesh add_columns(core::Mesh mesh, const NamedColumns& vertex, const NamedColumns& face);

// The welding of mesh_from_corners over corners produced on demand (`corner(i)` for i below n, n a
// multiple of three), so a reader need not hold them all at once. Open addressing over vertex numbers
// keyed by the coordinates' bytes: bit-exact, so 0.0 and -0.0 stay apart.
template <class Corner>
core::Mesh weld_corners(std::size_t n, Corner&& corner) {
    std::size_t slots = 16;
    while (slots < n + n / 2) slots <<= 1;
    check_mesh_memory(slots, sizeof(std::uint32_t), "STL facet count");
    std::vector<std::uint32_t> table(slots, UINT32_MAX);
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles(n / 3);
    for (std::size_t i = 0; i < n; ++i) {
        const core::Vec3 p = corner(i);
        std::uint64_t b[3];
        std::memcpy(b, p.data(), sizeof b);
        std::uint64_t h = b[0] * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ b[1]) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 31) ^ b[2]) * 0x94D049BB133111EBull;
        h ^= h >> 32;
        std::size_t slot = static_cast<std::size_t>(h) & (slots - 1);
        for (;;) {
            const std::uint32_t v = table[slot];
            if (v == UINT32_MAX) {
                if (vertices.size() >= UINT32_MAX) throw_too_many_vertices();
                table[slot] = static_cast<std::uint32_t>(vertices.size());
                triangles[i / 3][i % 3] = table[slot];
                vertices.push_back(p);
                break;
            }
            if (std::memcmp(&vertices[v], b, sizeof b) == 0) {
                triangles[i / 3][i % 3] = v;
                break;
            }
            slot = (slot + 1) & (slots - 1);
        }
    }
    table = {};
    return make_mesh(std::move(vertices), std::move(triangles));
}

// A numeric attribute column as 64-bit floats, with what its writer needs to know of the original.
struct NumericColumn {
    std::string name;
    columnar::TypeId type;
    bool has_nulls = false;
    columnar::ArrayPtr values;  // Float64
    bool valid(std::int64_t i) const noexcept { return values->is_valid(i); }
    double at(std::int64_t i) const noexcept { return values->values<double>()[i]; }
};
// Every numeric column of the table in order (others skipped); a failed cast is an Arrow error.
std::vector<NumericColumn> numeric_columns(const core::AttributeTable& table);

// The plain number form without a string per value: the shortest round-trip text is already plain
// when it has no exponent and, for a whole number, no more digits than every integer of that size
// needs (larger ones print exact digits past the shortest). The rest takes the shared helper.
template <class T>
inline void append_plain_of(std::string& out, T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t digits = text.size() - (text[0] == '-');
    const bool exact_whole = digits <= (sizeof(T) == 4 ? 7u : 15u);
    if (text.find_first_of("ein") == std::string_view::npos && (exact_whole || text.find('.') != std::string_view::npos)) {
        out.append(text);
        return;
    }
    if constexpr (sizeof(T) == 4) out += plain_number_f32(v);
    else out += plain_number(v);
}
inline void append_plain(std::string& out, double v) { append_plain_of(out, v); }
inline void append_plain32(std::string& out, float v) { append_plain_of(out, v); }
inline void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
inline void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class T>
inline void put_le(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Unsigned decimal: an optional '+' then digits only, in range.
inline bool parse_unsigned(std::string_view s, std::uint64_t& out, std::uint64_t max = UINT64_MAX) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out <= max;
}

// Signed decimal: an optional '+' or '-' then digits only, in range.
inline bool parse_signed(std::string_view s, std::int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    std::uint64_t magnitude;
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (negative) {
        if (magnitude > std::uint64_t{1} << 63) return false;
        out = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// The five separator bytes of the binary-friendly formats (no vertical tab).
inline bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline std::string_view strip_bom(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
}

}  // namespace orvanta::io
