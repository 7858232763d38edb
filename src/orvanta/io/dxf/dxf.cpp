/*
 * Turns DXF drawings into triangle meshes and writes meshes out as DXF text. For reading, ASCII or
 * binary bytes become one flat list of code/value pairs, which is checked for a complete section
 * structure, decoded to UTF-8 and then cut into entities, whose triangles are gathered with one
 * layer name each. For writing, one buffer takes the fixed frame of the drawing and a second the
 * entities. Both take object handles from the same counter, so the order of the calls decides the
 * numbers, and the header's seed can be filled in at the very end.
 */
#include "orvanta/io/dxf/dxf.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/io/code_page.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {

using core::Vec3;

namespace {

// The format checks below report through this throw, so helpers and lambdas need no error result
// of their own; [[noreturn]] tells the compiler that nothing after a call runs.
[[noreturn]] void fail(std::string text) { throw FileFormatError::mesh(std::move(text)); }

// The length is spelled out because the mark itself ends in a NUL: 18 characters of text, CR, LF,
// 0x1A and 0 make 22 bytes, and a length found by scanning would come out one short.
constexpr std::string_view kBinarySentinel("AutoCAD Binary DXF\r\n\x1a\0", 22);

// Succeeds when the number fills the whole of `s`: from_chars stops at the first character it
// cannot use, so "12x" is caught by comparing `p` with the end. A leading plus is removed because
// from_chars does not take one. Blanks are not skipped, so callers trim first.
bool parse_i32(std::string_view s, std::int32_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The emptiness test comes after the plus is removed, so a lone "+" fails as well. Values too
// large for 64 bits fail through `ec`.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// ---- binary values by group code ----

enum class Kind { Text, Real, Int16, Int32, Int64, Bool, Bytes };

// Tells from the group code how a value is stored in a binary drawing, and so how many bytes
// binary_pairs must consume; a wrong answer would shift the reading of the pairs after it. The
// ASCII reader uses it just to tell text from other values. Codes in none of the ranges, such as 8
// or 100, count as text.
Kind kind_of(std::int32_t c) {
    if ((c >= 10 && c <= 59) || (c >= 110 && c <= 149) || (c >= 210 && c <= 239) || (c >= 1010 && c <= 1059))
        return Kind::Real;
    if ((c >= 60 && c <= 79) || (c >= 170 && c <= 179) || (c >= 270 && c <= 289) || (c >= 370 && c <= 389) ||
        (c >= 400 && c <= 409) || (c >= 1060 && c <= 1070))
        return Kind::Int16;
    if ((c >= 90 && c <= 99) || (c >= 420 && c <= 429) || (c >= 440 && c <= 449) || c == 1071) return Kind::Int32;
    if ((c >= 160 && c <= 169) || (c >= 450 && c <= 459)) return Kind::Int64;
    if (c >= 290 && c <= 299) return Kind::Bool;
    if ((c >= 310 && c <= 319) || c == 1004) return Kind::Bytes;
    return Kind::Text;
}

// The common form both readers produce. Binary numbers are turned into decimal text so that later
// steps need one parser. Text stays undecoded here, since the code page is itself named by a pair
// in the header.
struct RawPair {
    std::int32_t code;
    std::string value;
    bool text;  // needs code-page decoding
};

// Walks the data after the sentinel as a two-byte code followed by a value whose size depends on
// that code. Reading stops at the 0 EOF pair, so bytes behind it are ignored.
std::vector<RawPair> binary_pairs(std::string_view d) {
    std::vector<RawPair> out;
    std::size_t at = kBinarySentinel.size();
    // `at` stays at or below d.size(), so the subtraction cannot wrap. The check has to come
    // before the bytes are touched.
    auto need = [&](std::size_t n) {
        if (d.size() - at < n) fail("DXF binary data is truncated");
    };
    // Builds a little-endian number from its highest byte down, whatever the byte order of the
    // host: the bytes 34 12 give 0x1234.
    auto le = [&](int n) {
        need(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
        at += static_cast<std::size_t>(n);
        return v;
    };
    while (at < d.size()) {
        // Narrowing to 16 bits before widening keeps the sign: FF FF becomes -1, not 65535.
        const auto code = static_cast<std::int32_t>(static_cast<std::int16_t>(le(2)));
        RawPair p{code, {}, false};
        switch (kind_of(code)) {
            case Kind::Real: p.value = plain_number(std::bit_cast<double>(le(8))); break;
            case Kind::Int16: p.value = std::to_string(static_cast<std::int16_t>(le(2))); break;
            case Kind::Int32: p.value = std::to_string(static_cast<std::int32_t>(le(4))); break;
            case Kind::Int64: p.value = std::to_string(static_cast<std::int64_t>(le(8))); break;
            case Kind::Bool: p.value = std::to_string(le(1)); break;
            // A length byte comes before the data, so a chunk has at most 255 bytes. The content
            // is skipped and the pair stays in the list with an empty value.
            case Kind::Bytes: {
                const auto n = static_cast<std::size_t>(le(1));
                need(n);
                at += n;
                break;
            }
            case Kind::Text: {
                const std::size_t end = d.find('\0', at);
                if (end == std::string_view::npos) fail("DXF binary data is truncated");
                p.value = std::string(d.substr(at, end - at));
                p.text = true;
                at = end + 1;
                break;
            }
        }
        out.push_back(std::move(p));
        if (code == 0 && out.back().value == "EOF") break;
    }
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Reads lines two at a time, code then value. A last code line without a value ends the loop
// without an error here; as no EOF pair has been stored by then, check_structure rejects the
// drawing.
std::vector<RawPair> ascii_pairs(std::string_view d) {
    std::vector<RawPair> out;
    std::size_t at = 0, line = 0;
    auto next_line = [&](std::string_view& text) {
        if (at >= d.size()) return false;
        std::size_t end = d.find('\n', at);
        // A last line without a line break runs to the end of the data. `at` then becomes d.size()
        // + 1, which is why the test above uses >= and not ==.
        if (end == std::string_view::npos) end = d.size();
        text = d.substr(at, end - at);
        at = end + 1;
        ++line;
        // Dropping the CR lets files with CRLF and with plain LF line ends give the same values.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return true;
    };
    std::string_view code_line, value_line;
    while (next_line(code_line)) {
        std::int32_t code = -1;
        if (!parse_i32(trim_blanks(code_line), code))
            fail("not a DXF drawing: line " + std::to_string(line) + " is not a group code");
        if (!next_line(value_line)) break;
        const bool text = kind_of(code) == Kind::Text;
        // Text values are kept whole (a layer may end in a blank); numbers, record types and header
        // variable names are not.
        const bool whole = text && code != 0 && code != 9;
        const std::string_view v = whole ? value_line : trim_blanks(value_line);
        out.push_back({code, std::string(v), text});
        if (code == 0 && v == "EOF") break;
    }
    return out;
}

// A drawing opens with a SECTION, closes every section with ENDSEC and ends with EOF: anything else is
// not a drawing, or one cut short, whose entities cannot be trusted to be all there.
void check_structure(const std::vector<RawPair>& pairs) {
    // Pairs with code 999 in front of the first section are stepped over, so a drawing may begin
    // with them.
    std::size_t i = 0;
    while (i < pairs.size() && pairs[i].code == 999) ++i;
    if (i == pairs.size() || pairs[i].code != 0 || pairs[i].value != "SECTION")
        fail("not a DXF drawing: it does not begin with 0 SECTION");
    // Unset means between sections; an empty string means inside a section that has no code 2 pair
    // for its name. The two must stay apart, because an unnamed section has to be closed too.
    std::optional<std::string> open;
    auto unclosed = [&] {
        fail("DXF section " + (open->empty() ? "" : *open + " ") + "does not end: no 0 ENDSEC");
    };
    for (; i < pairs.size(); ++i) {
        if (pairs[i].code != 0) continue;
        const std::string& v = pairs[i].value;
        if (v == "SECTION") {
            // Sections do not nest, so a new SECTION while one is open means that the earlier
            // ENDSEC is missing.
            if (open) unclosed();
            const bool named = i + 1 < pairs.size() && pairs[i + 1].code == 2;
            open = named ? std::string(trim_blanks(pairs[i + 1].value)) : std::string();
        } else if (v == "ENDSEC") {
            open.reset();
        } else if (v == "EOF") {
            if (open) unclosed();
            return;
        }
    }
    if (open) unclosed();
    fail("DXF drawing does not end: no 0 EOF");
}

// The iconv name of a drawing code page ("ANSI_1252" is CP1252).
std::string iconv_name(const std::string& name) {
    if (name.starts_with("ANSI_")) return "CP" + name.substr(5);
    if (name.starts_with("DOS")) return "CP" + name.substr(3);
    // Names with neither prefix are passed on unchanged.
    return name;
}

// The four hex digits of an escape \U+XXXX at `i`, or nothing.
std::optional<char32_t> escaped_unit(const std::string& s, std::size_t i) {
    // `i` may equal s.size(), which compare accepts, while a larger value would make it throw.
    // unescape_unicode relies on this when it looks for a second escape right at the end of the
    // string.
    if (s.compare(i, 3, "\\U+") != 0 || i + 7 > s.size()) return std::nullopt;
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data() + i + 3, s.data() + i + 7, v, 16);
    // from_chars stops at the first character that is not a hex digit, so "\U+12G4" is no escape
    // and stays in the text as it is.
    if (ec != std::errc() || p != s.data() + i + 7) return std::nullopt;
    return static_cast<char32_t>(v);
}

// Drawings before R2007 carry characters outside their code page as \U+XXXX, those beyond four hex
// digits as a surrogate pair of escapes; a surrogate without its partner becomes U+FFFD.
std::string unescape_unicode(std::string s) {
    if (s.find("\\U+") == std::string::npos) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto unit = escaped_unit(s, i);
        if (!unit) {
            out += s[i++];
            continue;
        }
        i += 7;
        char32_t c = *unit;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // `i` moves past the second escape only when that is a fitting low half. Otherwise the
            // next round reads it by itself: \U+D83D\U+0041 gives U+FFFD and then "A".
            const auto low = escaped_unit(s, i);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
                i += 7;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        core::text::append_utf8(out, c);
    }
    return out;
}

// The counterpart of unescape_unicode for the writer. It takes UTF-8 and returns bytes of code
// page 1252, so U+00E9 becomes the single byte E9. U+0080 to U+009F are escaped because that page
// has other characters at those bytes, and U+20AC becomes \U+20AC.
std::string escape_unicode(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = core::text::next_scalar(s, pos);
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            // ASCII, and the Latin-1 range that code page 1252 shares.
            out += static_cast<char>(c);
        } else if (c <= 0xFFFF) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\U+%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            // Beyond the escape's four digits: a surrogate pair, as the escape form knows no more.
            const unsigned v = static_cast<unsigned>(c) - 0x10000;
            // For U+1F600, v is 0xF600: v >> 10 is 0x3D and the low ten bits are 0x200, which
            // gives \U+D83D\U+DE00. That is 14 characters and the closing NUL.
            char buf[24];
            std::snprintf(buf, sizeof buf, "\\U+%04X\\U+%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            out += buf;
        }
    }
    return out;
}

// ---- reading entities ----

struct Faces {
    // Three corners in a row for each triangle, against one entry in `layers`. triangle() adds to
    // both together, which keeps corners.size() equal to three times layers.size().
    std::vector<Vec3> corners;
    std::vector<std::string> layers;
    void triangle(const Vec3& a, const Vec3& b, const Vec3& c, const std::string& layer) {
        corners.push_back(a);
        corners.push_back(b);
        corners.push_back(c);
        layers.push_back(layer);
    }
};

// Parses a coordinate or flag value; text that is not a number ends the whole read instead of
// counting as zero.
double real(const std::string& v) {
    double d = 0.0;
    if (!parse_float_text(v, d)) fail("invalid number in DXF: " + v);
    return d;
}

// Holds either kind of VERTEX found in a polyface: a position, or a face record that names
// positions through codes 71 to 74. An index of 0 means that the slot is not used.
struct Vertex {
    Vec3 p{0, 0, 0};
    std::int32_t index[4] = {0, 0, 0, 0};
};

// One entity: its pairs up to the next code 0.
using Entity = std::vector<const DxfPair*>;

// Splits the vertices by whether any index is set, then turns each face record into triangles.
// Positions are numbered from 1 in the order they appear, counting positions alone, so their order
// must not change.
void read_polyface(const std::string& layer, const std::vector<Vertex>& vertices, Faces& out) {
    std::vector<const Vertex*> positions, records;
    for (const Vertex& v : vertices) {
        const bool face = v.index[0] || v.index[1] || v.index[2] || v.index[3];
        (face ? records : positions).push_back(&v);
    }
    for (const Vertex* r : records) {
        std::vector<std::uint32_t> idx;
        for (std::int32_t i : r->index) {
            if (i == 0) continue;
            // The sign of an index plays no part in choosing the position, so -3 and 3 name the
            // same one. Widening before the negation keeps the smallest 32-bit value from
            // overflowing.
            const std::uint32_t a = i < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(i)) : static_cast<std::uint32_t>(i);
            // Neighbouring repeats collapse, so 1 2 3 3 is the triangle 1 2 3. With the check
            // below for a last index equal to the first, a record like 5 5 7 or 5 7 5 shrinks to
            // two indices and yields nothing.
            if (!idx.empty() && idx.back() == a) continue;
            idx.push_back(a);
        }
        if (idx.size() >= 2 && idx.front() == idx.back()) idx.pop_back();
        for (std::uint32_t a : idx)
            if (a > positions.size()) fail("polyface face index out of range");
        // Fans out from the first index: 1 2 3 4 gives 1 2 3 and 1 3 4. Fewer than three indices
        // leave the loop without a pass.
        for (std::size_t k = 1; k + 1 < idx.size(); ++k)
            out.triangle(positions[idx[0] - 1]->p, positions[idx[k] - 1]->p, positions[idx[k + 1] - 1]->p, layer);
    }
}

// Moves one cursor forward through the entity: vertex count (92), coordinates, length of the face
// list (93), then the list itself. The steps depend on this order, since `at` does not go back.
void read_mesh_entity(const Entity& e, Faces& out) {
    // A MESH is read from the drawing's lines with white space trimmed from both ends.
    auto value = [](const DxfPair* p) { return trim_space(p->value); };
    std::string layer = "0";
    for (const DxfPair* p : e)
        if (p->code == 8) {
            layer = std::string(value(p));
            break;
        }
    std::size_t at = 0;
    // Searching from the subclass marker keeps a code 92 in front of it from being taken for the
    // vertex count. Without the marker the search starts at the first pair.
    for (std::size_t i = 0; i < e.size(); ++i)
        if (e[i]->code == 100 && value(e[i]) == "AcDbSubDMesh") {
            at = i;
            break;
        }
    auto bad = [] { fail("malformed MESH entity"); };
    while (at < e.size() && e[at]->code != 92) ++at;
    std::uint64_t n = 0;
    if (at >= e.size() || !parse_u64(value(e[at]), n)) bad();
    ++at;
    // Each vertex needs three pairs. Dividing what is left avoids an overflow in n * 3, and the
    // check comes before the allocation, so a huge count in a short entity cannot ask for huge
    // memory. It also keeps the e[at++] below within bounds.
    if (n > (e.size() - at) / 3) bad();
    std::vector<Vec3> vertices(n);
    for (std::uint64_t k = 0; k < n; ++k)
        for (int a = 0; a < 3; ++a) {
            const DxfPair* p = e[at++];
            double d;
            // The axes must come in the order 10, 20, 30 for each vertex, with no other pair in
            // between.
            if (p->code != 10 + 10 * a || !parse_float_text(value(p), d)) bad();
            vertices[k][static_cast<std::size_t>(a)] = d;
        }
    while (at < e.size() && e[at]->code != 93) ++at;
    std::uint64_t m = 0;
    if (at >= e.size() || !parse_u64(value(e[at]), m)) bad();
    ++at;
    // One pair per list entry, so this bounds both the allocation and the reads that follow.
    if (m > e.size() - at) bad();
    std::vector<std::uint64_t> list(m);
    for (std::uint64_t k = 0; k < m; ++k) {
        const DxfPair* p = e[at++];
        if (p->code != 90 || !parse_u64(value(p), list[k])) bad();
    }
    // The list is a run of faces, each a count followed by that many indices. Here 4 0 1 2 3 is
    // one face and gives the triangles 0 1 2 and 0 2 3. Indices start at 0, unlike those of a
    // polyface.
    for (std::size_t k = 0; k < list.size();) {
        const std::uint64_t count = list[k++];
        // `k` is at most list.size() here, so the subtraction cannot wrap, and the index reads
        // below stay inside the list.
        if (count > list.size() - k) bad();
        for (std::uint64_t j = 0; j < count; ++j)
            if (list[k + j] >= n) bad();
        for (std::uint64_t j = 1; j + 1 < count; ++j)
            out.triangle(vertices[list[k]], vertices[list[k + j]], vertices[list[k + j + 1]], layer);
        k += count;
    }
}

// ---- writing ----

class Text {
public:
    // Writes the code right-aligned to three columns and the value on a line of its own. The value
    // must hold no line break, or the lines after it would no longer alternate. The seed
    // replacement in write_dxf_file searches for exactly this layout.
    void pair(int code, std::string_view value) {
        char c[8];
        std::snprintf(c, sizeof c, "%3d", code);
        out += c;
        out += "\r\n";
        out += value;
        out += "\r\n";
    }
    void pair(int code, std::int64_t v) { pair(code, std::to_string(v)); }
    // Negative zero compares equal to 0.0, so it is written as "0" too.
    void real(int code, double v) { pair(code, v == 0.0 ? std::string("0") : plain_number(v)); }
    // The axes lie ten codes apart: code 11 puts x, y and z under 11, 21 and 31.
    void point(int code, const Vec3& p) {
        real(code, p[0]);
        real(code + 10, p[1]);
        real(code + 20, p[2]);
    }
    std::string out;
};

std::string hex(std::uint64_t h) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace

// The order matters: the structure is checked on the raw pairs, the header then tells the version
// and code page, and text can be decoded only after that. The names compared before decoding are
// plain ASCII.
std::vector<DxfPair> read_dxf_pairs(std::string_view bytes) {
    const bool binary = bytes.starts_with(kBinarySentinel);
    std::vector<RawPair> raw = binary ? binary_pairs(bytes) : ascii_pairs(bytes);
    check_structure(raw);
    std::string version, codepage;
    // The search ends at the first ENDSEC, so a pair that looks like a header variable in a later
    // section has no effect. Stopping one short of the end keeps raw[i + 1] valid.
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
        if (raw[i].code == 9 && raw[i].value == "$ACADVER") version = trim_blanks(raw[i + 1].value);
        if (raw[i].code == 9 && raw[i].value == "$DWGCODEPAGE") codepage = trim_blanks(raw[i + 1].value);
        if (raw[i].code == 0 && raw[i].value == "ENDSEC") break;
    }
    // From R2007 (AC1021) text is UTF-8.
    const bool utf8 = version >= "AC1021";
    std::optional<CodePage> cp;
    // Created just for the older versions; the decoding below reaches `cp` under the same
    // condition.
    if (!utf8) cp.emplace(iconv_name(codepage));
    std::vector<DxfPair> out;
    out.reserve(raw.size());
    for (RawPair& p : raw)
        out.push_back({p.code, p.text ? (utf8 ? lossy_utf8(p.value) : unescape_unicode(cp->decode(p.value))) : std::move(p.value)});
    return out;
}

// Works in two passes: the first groups the pairs of the ENTITIES section into items, the second
// turns the items into triangles. Two passes are needed because a POLYLINE is followed by its
// VERTEX items, which have to be read together with it.
core::Mesh read_dxf_file(std::string_view bytes) {
    const bool binary = bytes.starts_with("AutoCAD Binary DXF");
    // Data with the binary title but a damaged remainder would otherwise go to the ASCII reader
    // and be reported as a bad group code.
    if (binary && !bytes.starts_with(kBinarySentinel)) fail("not a binary DXF drawing");
    const std::vector<DxfPair> pairs = read_dxf_pairs(bytes);

    // Entities of the ENTITIES section, each its pairs after the code-0 pair.
    struct Item {
        std::string kind;
        Entity pairs;
    };
    std::vector<Item> items;
    std::string section;
    bool section_name_next = false;
    bool in_entity = false;
    for (const DxfPair& p : pairs) {
        if (p.code == 0) {
            // A code 0 pair ends the entity before it, whatever comes next. Items are started in
            // the ENTITIES section alone, so shapes defined under BLOCKS add no triangles.
            in_entity = false;
            if (p.value == "SECTION") {
                section_name_next = true;
                continue;
            }
            if (p.value == "ENDSEC") {
                section.clear();
                continue;
            }
            if (section == "ENTITIES") {
                items.push_back({p.value, {}});
                in_entity = true;
            }
            continue;
        }
        if (section_name_next && p.code == 2) {
            section = std::string(trim_blanks(p.value));
            section_name_next = false;
            continue;
        }
        // Stores a pointer into `pairs`, which is const and outlives the items.
        if (in_entity) items.back().pairs.push_back(&p);
    }

    Faces faces;
    std::vector<const Item*> meshes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        std::string layer = "0";
        for (const DxfPair* p : it.pairs)
            if (p->code == 8) {
                layer = p->value;
                break;
            }
        if (it.kind == "3DFACE") {
            // The last digit of the code picks the corner and the tens digit the axis: 12 is x of
            // corner 2, 21 is y of corner 1 and 33 is z of corner 3.
            Vec3 c[4] = {};
            for (const DxfPair* p : it.pairs)
                if (p->code >= 10 && p->code <= 33 && p->code % 10 <= 3)
                    c[p->code % 10][static_cast<std::size_t>(p->code / 10 - 1)] = real(p->value);
            faces.triangle(c[0], c[1], c[2], layer);
            // A fourth corner equal to the third marks a plain triangle. Otherwise the face is
            // split along the line from corner 0 to corner 2.
            if (!(c[3][0] == c[2][0] && c[3][1] == c[2][1] && c[3][2] == c[2][2])) faces.triangle(c[0], c[2], c[3], layer);
        } else if (it.kind == "POLYLINE") {
            std::int64_t flags = 0;
            for (const DxfPair* p : it.pairs)
                if (p->code == 70) flags = static_cast<std::int64_t>(real(p->value));
            std::vector<Vertex> vertices;
            std::size_t j = i + 1;
            for (; j < items.size() && items[j].kind == "VERTEX"; ++j) {
                Vertex v;
                for (const DxfPair* p : items[j].pairs) {
                    if (p->code == 10 || p->code == 20 || p->code == 30) v.p[static_cast<std::size_t>(p->code / 10 - 1)] = real(p->value);
                    if (p->code >= 71 && p->code <= 74) {
                        std::int32_t k = 0;
                        if (!parse_i32(p->value, k)) fail("invalid polyface vertex index: " + p->value);
                        v.index[p->code - 71] = k;
                    }
                }
                vertices.push_back(v);
            }
            // Without bit 64 the polyline gives no triangles, yet its VERTEX items are still
            // passed over by the assignment to `i` below.
            if (flags & 64) read_polyface(layer, vertices, faces);
            i = j - 1;
        } else if (it.kind == "MESH" && !binary) {
            // The pointer stays valid because `items` no longer grows in this loop.
            meshes.push_back(&it);
        }
    }
    // MESH entities come after all the others, so their triangles stand last whatever their place
    // in the drawing.
    for (const Item* m : meshes) read_mesh_entity(m->pairs, faces);

    try {
        core::Mesh mesh = mesh_from_corners(std::move(faces.corners));
        return mesh.with_face_column("layer", columnar::make_utf8_array(faces.layers));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

// Writes the frame first, then the entities, then the objects and the seed. Triangles without a
// layer value go on layer "0". As 3DFACE they keep the order of the mesh; as polyfaces they are
// regrouped by layer.
std::string write_dxf_file(const core::Mesh& mesh, DxfEntity entity) {
    const auto column = face_text_column(mesh, "layer");
    const std::size_t n = mesh.triangles().size();
    std::vector<std::string> layer_of(n, "0");
    if (column)
        for (std::size_t t = 0; t < n; ++t)
            if ((*column)[t]) layer_of[t] = *(*column)[t];
    // The drawing's text is in its code page (1252): other characters go as escapes.
    auto drawing_text = [](const std::string& s) { return escape_unicode(s); };
    // Groups of triangles by layer, in the order of their first triangle.
    std::vector<std::string> names;
    // With layers A, B, A on triangles 0, 1, 2, `names` is A, B and the groups are {0, 2} and {1}.
    std::vector<std::vector<std::uint32_t>> groups;
    {
        std::unordered_map<std::string, std::size_t> index;
        for (std::size_t t = 0; t < n; ++t) {
            auto [it, fresh] = index.emplace(layer_of[t], names.size());
            if (fresh) {
                // One check per distinct name, made at its first triangle and in both entity
                // modes, because a line break in a name would split its pair.
                check_single_line(layer_of[t], "layer");
                names.push_back(layer_of[t]);
                groups.emplace_back();
            }
            groups[it->second].push_back(static_cast<std::uint32_t>(t));
        }
    }
    // Layer "0" is listed even when no triangle uses it, because the blocks below refer to it.
    std::vector<std::string> layers{"0"};
    for (const std::string& name : names)
        if (name != "0") layers.push_back(name);

    // Handles of the drawing's own objects; entities continue from `next`.
    std::uint64_t next = 0x20;
    // The nine tables take 1 to 9 from their own counter and the two block records have 1E and 1F,
    // so counting up from 20 hex keeps all handles distinct.
    auto take = [&] { return hex(next++); };
    const std::string model_record = "1F", paper_record = "1E";

    // The drawing around the entities: header, tables, blocks and the root dictionary.
    Text d;
    d.pair(0, "SECTION");
    d.pair(2, "HEADER");
    d.pair(9, "$ACADVER");
    d.pair(1, "AC1015");
    d.pair(9, "$DWGCODEPAGE");
    d.pair(3, "ANSI_1252");
    d.pair(9, "$HANDSEED");
    // Holds the place for the seed; the real value is known once the last entity has taken its
    // handle.
    d.pair(5, hex(next));
    d.pair(0, "ENDSEC");
    d.pair(0, "SECTION");
    d.pair(2, "CLASSES");
    d.pair(0, "ENDSEC");
    d.pair(0, "SECTION");
    d.pair(2, "TABLES");
    std::uint64_t table_handle = 1;
    // Opens a table and returns its handle, which its records name as their owner. `entries` must
    // match the number of records written next, and the caller adds the ENDTAB.
    auto table = [&](const char* name, std::size_t entries, const char* sub = nullptr) {
        const std::string h = hex(table_handle++);
        d.pair(0, "TABLE");
        d.pair(2, name);
        d.pair(5, h);
        d.pair(330, "0");
        d.pair(100, "AcDbSymbolTable");
        d.pair(70, static_cast<std::int64_t>(entries));
        if (sub) d.pair(100, sub);
        return h;
    };
    auto entry = [&](const char* type, const std::string& owner, const char* sub, const std::string& name) {
        d.pair(0, type);
        d.pair(5, take());
        d.pair(330, owner);
        d.pair(100, "AcDbSymbolTableRecord");
        d.pair(100, sub);
        d.pair(2, name);
        d.pair(70, 0);
    };
    std::string vport = table("VPORT", 0);
    d.pair(0, "ENDTAB");
    std::string ltype = table("LTYPE", 3);
    for (const char* name : {"ByBlock", "ByLayer", "Continuous"}) {
        entry("LTYPE", ltype, "AcDbLinetypeTableRecord", name);
        d.pair(3, "");
        d.pair(72, 65);
        d.pair(73, 0);
        d.real(40, 0.0);
    }
    d.pair(0, "ENDTAB");
    std::string layer_table = table("LAYER", layers.size());
    for (const std::string& name : layers) {
        entry("LAYER", layer_table, "AcDbLayerTableRecord", drawing_text(name));
        d.pair(62, 7);
        d.pair(6, "Continuous");
        d.pair(370, -3);
        d.pair(390, "0");
    }
    d.pair(0, "ENDTAB");
    std::string style = table("STYLE", 1);
    entry("STYLE", style, "AcDbTextStyleTableRecord", "Standard");
    d.real(40, 0.0);
    d.real(41, 1.0);
    d.real(50, 0.0);
    d.pair(71, 0);
    d.real(42, 2.5);
    d.pair(3, "txt");
    d.pair(4, "");
    d.pair(0, "ENDTAB");
    table("VIEW", 0);
    d.pair(0, "ENDTAB");
    table("UCS", 0);
    d.pair(0, "ENDTAB");
    std::string appid = table("APPID", 1);
    entry("APPID", appid, "AcDbRegAppTableRecord", "ACAD");
    d.pair(0, "ENDTAB");
    std::string dimstyle = table("DIMSTYLE", 1, "AcDbDimStyleTable");
    d.pair(0, "DIMSTYLE");
    // This record carries its handle under code 105, not 5, so it is written out here instead of
    // through entry().
    d.pair(105, take());
    d.pair(330, dimstyle);
    d.pair(100, "AcDbSymbolTableRecord");
    d.pair(100, "AcDbDimStyleTableRecord");
    d.pair(2, "Standard");
    d.pair(70, 0);
    d.pair(0, "ENDTAB");
    std::string block_records = table("BLOCK_RECORD", 2);
    // The handles are fixed in advance because the blocks and the 3DFACE entities name these
    // records as owners.
    for (const auto& [name, h] : {std::pair{"*Model_Space", model_record}, std::pair{"*Paper_Space", paper_record}}) {
        d.pair(0, "BLOCK_RECORD");
        d.pair(5, h);
        d.pair(330, block_records);
        d.pair(100, "AcDbSymbolTableRecord");
        d.pair(100, "AcDbBlockTableRecord");
        d.pair(2, name);
        d.pair(340, "0");
    }
    d.pair(0, "ENDTAB");
    (void)vport;
    d.pair(0, "ENDSEC");
    d.pair(0, "SECTION");
    d.pair(2, "BLOCKS");
    for (const auto& [name, h] : {std::pair{"*Model_Space", model_record}, std::pair{"*Paper_Space", paper_record}}) {
        d.pair(0, "BLOCK");
        d.pair(5, take());
        d.pair(330, h);
        d.pair(100, "AcDbEntity");
        d.pair(8, "0");
        d.pair(100, "AcDbBlockBegin");
        d.pair(2, name);
        d.pair(70, 0);
        d.point(10, {0, 0, 0});
        d.pair(3, name);
        d.pair(1, "");
        d.pair(0, "ENDBLK");
        d.pair(5, take());
        d.pair(330, h);
        d.pair(100, "AcDbEntity");
        d.pair(8, "0");
        d.pair(100, "AcDbBlockEnd");
    }
    d.pair(0, "ENDSEC");
    // Entities take the handles after every object of the drawing's own.
    const std::string root = take(), groups_dict = take();
    // Entities are collected apart from the frame and added in one piece to the ENTITIES section.
    Text body;
    auto face3d = [&](std::size_t t, const std::string& layer) {
        const auto c = mesh.triangle_corners(t);
        body.pair(0, "3DFACE");
        body.pair(5, take());
        body.pair(330, model_record);
        body.pair(100, "AcDbEntity");
        body.pair(8, layer);
        body.pair(100, "AcDbFace");
        body.point(10, c[0]);
        body.point(11, c[1]);
        body.point(12, c[2]);
        // Repeating the third corner makes the reader above return one triangle instead of two.
        body.point(13, c[2]);
        body.pair(70, 0);
    };
    if (entity == DxfEntity::ThreeDFace) {
        for (std::size_t t = 0; t < n; ++t) face3d(t, drawing_text(layer_of[t]));
    } else {
        const auto& vertices = mesh.vertices();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::string layer = drawing_text(names[g]);
            // State of the current batch: `local` lists mesh vertices in the order they are
            // written, `number` maps a mesh vertex to its place in that list counted from 1, and
            // `faces` holds triples of those places.
            std::vector<std::uint32_t> local;
            std::unordered_map<std::uint32_t, std::uint32_t> number;
            std::vector<std::array<std::uint32_t, 3>> faces;
            auto head = [&](const char* type) {
                body.pair(0, type);
                body.pair(5, take());
                body.pair(100, "AcDbEntity");
                body.pair(8, layer);
            };
            // Writes the batch as one polyface, with positions in the order of `local` so that
            // they match the numbers in the faces. Clearing all three containers together is
            // essential, since the next polyface counts from 1 again.
            auto flush = [&] {
                head("POLYLINE");
                body.pair(100, "AcDbPolyFaceMesh");
                body.pair(66, 1);
                body.point(10, {0, 0, 0});
                body.pair(70, 64);
                body.pair(71, static_cast<std::int64_t>(local.size()));
                body.pair(72, static_cast<std::int64_t>(faces.size()));
                for (std::uint32_t v : local) {
                    head("VERTEX");
                    body.pair(100, "AcDbVertex");
                    body.pair(100, "AcDbPolyFaceMeshVertex");
                    body.point(10, vertices[v]);
                    body.pair(70, 192);
                }
                for (const auto& f : faces) {
                    head("VERTEX");
                    body.pair(100, "AcDbFaceRecord");
                    // The point of a face record is a filler; read_polyface recognises the record
                    // by its non-zero indices.
                    body.point(10, {0, 0, 0});
                    body.pair(70, 128);
                    body.pair(71, f[0]);
                    body.pair(72, f[1]);
                    body.pair(73, f[2]);
                }
                head("SEQEND");
                local.clear();
                number.clear();
                faces.clear();
            };
            for (std::uint32_t t : groups[g]) {
                const core::Triangle& tri = mesh.triangles()[t];
                if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) {
                    // A face record that repeats a vertex is read as no face at all: such a triangle
                    // goes as a 3DFACE, between batches so the triangles keep their order.
                    if (!faces.empty()) flush();
                    face3d(t, layer);
                    continue;
                }
                std::size_t missing = 0;
                // Counts the corners that would be new to this batch, so the limit is tested
                // before anything is added. Codes 71 to 74 are 16-bit signed values, hence 32767:
                // with 32766 positions, a triangle with two new corners starts a new polyface.
                // After a flush all of its corners are entered afresh.
                for (int k = 0; k < 3; ++k) missing += number.count(tri[k]) ? 0 : 1;
                if (local.size() + missing > 32767 || faces.size() >= 32767) flush();
                std::array<std::uint32_t, 3> f{};
                for (int k = 0; k < 3; ++k) {
                    // emplace leaves a known vertex with the number it already has, so shared
                    // corners are written once per batch.
                    auto [it, fresh] = number.emplace(tri[k], static_cast<std::uint32_t>(local.size() + 1));
                    if (fresh) local.push_back(tri[k]);
                    f[static_cast<std::size_t>(k)] = it->second;
                }
                faces.push_back(f);
            }
            if (!faces.empty()) flush();
        }
    }

    d.pair(0, "SECTION");
    d.pair(2, "ENTITIES");
    d.out += body.out;
    d.pair(0, "ENDSEC");
    d.pair(0, "SECTION");
    d.pair(2, "OBJECTS");
    d.pair(0, "DICTIONARY");
    d.pair(5, root);
    d.pair(330, "0");
    d.pair(100, "AcDbDictionary");
    d.pair(281, 1);
    d.pair(3, "ACAD_GROUP");
    d.pair(350, groups_dict);
    d.pair(0, "DICTIONARY");
    d.pair(5, groups_dict);
    d.pair(330, root);
    d.pair(100, "AcDbDictionary");
    d.pair(281, 1);
    d.pair(0, "ENDSEC");
    d.pair(0, "EOF");
    // The seed written in the header is the first handle nobody took.
    const std::string seed_line = "$HANDSEED\r\n  5\r\n";
    // The header comes before any layer name, so the first match is the header's own line. With
    // three entity handles taken after 2F, for example, the seed becomes 33.
    const std::size_t at = d.out.find(seed_line) + seed_line.size();
    const std::size_t end = d.out.find("\r\n", at);
    d.out.replace(at, end - at, hex(next));
    return d.out;
}

}  // namespace orvanta::io
