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

namespace orvanta::io {

// The core constructor and column additions, their refusals as FileFormatError (Core).
core::Mesh make_mesh(std::vector<core::Vec3> vertices, std::vector<core::Triangle> triangles);
core::Mesh add_vertex_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values);
core::Mesh add_face_column(const core::Mesh& mesh, std::string_view name, columnar::ArrayPtr values);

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
