// STL, binary and ASCII: loose facets, welded back into shared vertices on reading.

#include <charconv>
#include <cmath>

#include "orvanta/io/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

std::array<float, 3> facet_normal(const std::array<core::Vec3, 3>& c) {
    const double ux = c[1][0] - c[0][0], uy = c[1][1] - c[0][1], uz = c[1][2] - c[0][2];
    const double wx = c[2][0] - c[0][0], wy = c[2][1] - c[0][1], wz = c[2][2] - c[0][2];
    double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
    const double s = nx * nx + ny * ny + nz * nz;
    if (s > 0) {
        const double r = std::sqrt(s);
        nx /= r, ny /= r, nz /= r;
    }
    return {static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz)};
}

void append_triple32(std::string& out, float a, float b, float c) {
    append_plain32(out, a);
    out += ' ';
    append_plain32(out, b);
    out += ' ';
    append_plain32(out, c);
    out += '\n';
}

[[noreturn]] void not_stl() { throw FileFormatError::mesh("not a binary or ASCII STL file"); }

// A 32-bit decimal: the float nearest the text (beyond range: infinite).
bool parse_float32(std::string_view tok, double& out) {
    double d;
    if (!parse_float_text(tok, d)) return false;
    // Rounding through double first could round twice; parse as float directly where it is a number.
    float f;
    std::string_view body = tok;
    const bool negative = !body.empty() && body[0] == '-';
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    auto r = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
        out = negative ? -static_cast<double>(f) : static_cast<double>(f);
    } else {
        out = static_cast<double>(static_cast<float>(d));
    }
    return true;
}

// The last line that is not blank is `endsolid`, perhaps with a name after it: a file cut anywhere
// before that line would otherwise read as a smaller mesh.
// A file written without line breaks ends with `endfacet endsolid` on its one line.
bool ends_with_endsolid(std::string_view text) {
    text = trim_space(text);
    const std::size_t cut = text.find_last_of("\r\n");
    const std::string_view last = cut == std::string_view::npos ? text : trim_space(text.substr(cut + 1));
    if (first_word(last) == "endsolid") return true;
    for (std::size_t at = last.rfind(" endsolid"); at != std::string_view::npos && at > 0;
         at = last.rfind(" endsolid", at - 1)) {
        const std::size_t end = at + 9;
        if (end < last.size() && last[end] != ' ' && last[end] != '\t') continue;
        const std::string_view before = trim_space(last.substr(0, at));
        return before.ends_with(" endfacet") || before.ends_with("\tendfacet");
    }
    return false;
}

// The text without what may follow the last line: white space, and the NUL and Ctrl-Z bytes that
// tools pad a file with to a block size or to mark a DOS end of file.
std::string_view without_end_padding(std::string_view text) {
    for (;;) {
        while (!text.empty() && (text.back() == '\0' || text.back() == '\x1a')) text.remove_suffix(1);
        const std::string_view trimmed = trim_space(text);
        if (trimmed.size() == text.size()) return text;
        text = trimmed;
    }
}

// Why an ASCII STL text (without its end padding) that does not end with endsolid is refused: bytes
// after the line of its last endsolid are named as such, unless they open a solid of their own
// that the file cuts short.
[[noreturn]] void refuse_stl_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t cut = text.find_last_of("\r\n", end - 1);
        const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
        const std::string_view line = text.substr(start, end - start);
        if (line.find("endsolid") != std::string_view::npos && ends_with_endsolid(line)) {
            if (first_word(trim_space(text.substr(end))).substr(0, 5) != "solid")
                throw FileFormatError::mesh("data after endsolid");
            break;
        }
        if (cut == std::string_view::npos) break;
        end = cut;
    }
    throw FileFormatError::mesh("ASCII STL ends before endsolid");
}

}  // namespace

std::string write_stl_file(const core::Mesh& mesh, bool ascii) {
    const std::size_t n = mesh.triangles().size();
    std::string out;
    if (!ascii) {
        out.reserve(84 + 50 * n);
        out.append("orvanta");
        out.append(73, '\0');
        put_le(out, static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = mesh.triangle_corners(i);
            const auto normal = facet_normal(c);
            char record[50];
            std::memcpy(record, normal.data(), 12);
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a) {
                    const float f = static_cast<float>(c[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)]);
                    std::memcpy(record + 12 + 12 * k + 4 * a, &f, 4);
                }
            record[48] = record[49] = 0;
            out.append(record, 50);
        }
        return out;
    }
    out.reserve(32 + 200 * n);
    out += "solid orvanta\n";
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = mesh.triangle_corners(i);
        const auto normal = facet_normal(c);
        out += "facet normal ";
        append_triple32(out, normal[0], normal[1], normal[2]);
        out += "outer loop\n";
        for (const core::Vec3& p : c) {
            out += "vertex ";
            append_triple32(out, static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
        }
        out += "endloop\nendfacet\n";
    }
    out += "endsolid orvanta\n";
    return out;
}

core::Mesh read_stl_file(std::string_view bytes) {
    if (bytes.size() >= 84) {
        std::uint32_t count;
        std::memcpy(&count, bytes.data() + 80, 4);
        if (bytes.size() == 84 + 50 * std::uint64_t{count}) {
            const char* records = bytes.data() + 84;
            // Corners are taken from the records as they are welded: no copy of them all is held.
            return weld_corners(std::size_t{count} * 3, [records](std::size_t i) {
                float xyz[3];
                std::memcpy(xyz, records + (i / 3) * 50 + 12 + 12 * (i % 3), 12);
                return core::Vec3{xyz[0], xyz[1], xyz[2]};
            });
        }
    }
    if (!valid_utf8(bytes)) not_stl();
    std::size_t i = 0, k;
    while (i < bytes.size() && (k = space_at(bytes, i)) != 0) i += k;
    if (bytes.substr(i, 5) != "solid") not_stl();
    if (const std::string_view text = without_end_padding(bytes); !ends_with_endsolid(text))
        refuse_stl_end(text);
    std::vector<core::Vec3> corners;
    auto next = [&](std::string_view& tok) {
        while (i < bytes.size() && (k = space_at(bytes, i)) != 0) i += k;
        if (i >= bytes.size()) return false;
        const std::size_t start = i;
        while (i < bytes.size() && space_at(bytes, i) == 0) ++i;
        tok = bytes.substr(start, i - start);
        return true;
    };
    std::string_view tok;
    while (next(tok)) {
        if (tok != "vertex") continue;
        core::Vec3 v;
        for (double& c : v)
            if (!next(tok) || !parse_float32(tok, c)) not_stl();
        corners.push_back(v);
    }
    if (corners.size() % 3 != 0) not_stl();
    return mesh_from_corners(std::move(corners));
}

}  // namespace orvanta::io
