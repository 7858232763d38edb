// OFF: a header token ending in "OFF", counts, vertex lines and polygon face lines.

#include "orvanta/io/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

// Reads and writes OFF text. TokenLines hands out one line of tokens at a time, skipping blank and
// comment-only lines, and the reader pulls from it in a fixed order: header, counts, vertices,
// faces. The tokens are views into the input text, so that text must outlive them. The writer
// produces the same order with triangles only.
class TokenLines {
public:
    explicit TokenLines(std::string_view text) : text_(text) {}

    // The tokens of the next line that has any after its comment is cut; false at the end.
    bool next(std::vector<std::string_view>& tokens) {
        while (pos_ <= text_.size()) {
            std::size_t end = text_.find('\n', pos_);
            const bool last = end == std::string_view::npos;
            if (last) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            // Past the last line this exceeds the text size, so a further call returns false at
            // once.
            pos_ = end + 1;
            const std::size_t hash = line.find('#');
            if (hash != std::string_view::npos) line = line.substr(0, hash);
            split_space(line, tokens, line.size());
            if (!tokens.empty()) return true;
            if (last) break;
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

[[noreturn]] void malformed() { throw FileFormatError::mesh("malformed OFF file"); }

}  // namespace

core::Mesh read_off_file(std::string_view text) {
    TokenLines lines(strip_bom(text));
    std::vector<std::string_view> tokens;
    if (!lines.next(tokens)) malformed();
    const std::string_view head = tokens[0];
    // Only the ending is compared, so a prefixed header such as "COFF" is accepted too.
    if (head.size() < 3 || head.substr(head.size() - 3) != "OFF") throw FileFormatError::mesh("not an OFF file");
    // The counts may share the header's line, as in "OFF 8 6 12"; otherwise they are taken from
    // the next line with tokens.
    std::vector<std::string_view> counts(tokens.begin() + 1, tokens.end());
    if (counts.empty()) {
        if (!lines.next(tokens)) malformed();
        counts = tokens;
    }
    std::uint64_t nv, nf;
    // Only the vertex and face counts are required; a third number is not looked at.
    if (counts.size() < 2 || !parse_unsigned(counts[0], nv) || !parse_unsigned(counts[1], nf)) malformed();
    // Storage grows with the lines actually read: a false count ends at the end of the text.
    std::vector<core::Vec3> vertices;
    for (std::uint64_t i = 0; i < nv; ++i) {
        // Tokens after the three coordinates are ignored.
        if (!lines.next(tokens) || tokens.size() < 3) malformed();
        core::Vec3 v;
        for (std::size_t a = 0; a < 3; ++a)
            if (!parse_float_text(tokens[a], v[a])) malformed();
        vertices.push_back(v);
    }
    std::vector<core::Triangle> triangles;
    std::vector<std::uint32_t> face;
    for (std::uint64_t i = 0; i < nf; ++i) {
        std::uint64_t n;
        // The subtraction cannot wrap, since a successful next() leaves at least one token. "3 0 1
        // 2" has 4 tokens, enough for n = 3; anything after the n indices is ignored. The check
        // also keeps the loop below within the tokens.
        if (!lines.next(tokens) || !parse_unsigned(tokens[0], n) || tokens.size() - 1 < n) malformed();
        face.clear();
        for (std::uint64_t k = 1; k <= n; ++k) {
            std::uint64_t index;
            if (!parse_unsigned(tokens[k], index, UINT32_MAX)) malformed();
            face.push_back(static_cast<std::uint32_t>(index));
        }
        fan_triangles(face, triangles);
    }
    return make_mesh(std::move(vertices), std::move(triangles));
}

std::string write_off_file(const core::Mesh& mesh) {
    std::string out = "OFF\n";
    append_uint(out, mesh.vertices().size());
    out += ' ';
    append_uint(out, mesh.triangles().size());
    // The third number is the edge count, written as 0.
    out += " 0\n";
    for (const core::Vec3& v : mesh.vertices()) {
        append_plain(out, v[0]);
        out += ' ';
        append_plain(out, v[1]);
        out += ' ';
        append_plain(out, v[2]);
        out += '\n';
    }
    for (const core::Triangle& t : mesh.triangles()) {
        // Each face is a triangle, and OFF indices start at 0 like the mesh's own, so they go out
        // unshifted.
        out += "3 ";
        append_uint(out, t[0]);
        out += ' ';
        append_uint(out, t[1]);
        out += ' ';
        append_uint(out, t[2]);
        out += '\n';
    }
    return out;
}

}  // namespace orvanta::io
