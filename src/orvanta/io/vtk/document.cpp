/*
 * Finds the tags of a VTK XML file by text search and turns its DataArray contents into doubles.
 * parse_vtk_document comes first: it notes byte order, header width and compression and gathers
 * the appended offsets in ascending order. array_data then relies on that document to locate and
 * decode one array, whether ASCII, base64, raw or compressed, and array_values_into converts a
 * range of it. Counts read from a block are compared with the bytes present, and doc.memory limits
 * what is inflated or converted; input that breaks these rules ends in a VTK format error.
 */
#include "orvanta/io/vtk/document.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/utf8.h>
#include <libdeflate.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io::vtk {
namespace {

FileFormatError err(std::string text) { return FileFormatError::vtk(std::move(text)); }

// The word and white-space classes of the attribute pattern, with their Unicode meaning; built once.
struct AttributeClasses {
    icu::UnicodeSet name;
    icu::UnicodeSet space;
};

const AttributeClasses& attribute_classes() {
    static const AttributeClasses classes = [] {
        AttributeClasses c;
        UErrorCode status = U_ZERO_ERROR;
        c.name.applyPattern(icu::UnicodeString::fromUTF8("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}:.\\-]"),
                            status);
        UErrorCode status2 = U_ZERO_ERROR;
        c.space.applyPattern(icu::UnicodeString::fromUTF8("[\\p{White_Space}]"), status2);
        // A frozen set can no longer change, so several threads may look characters up in it at
        // once.
        c.name.freeze();
        c.space.freeze();
        return c;
    }();
    return classes;
}

// The code point at byte i of valid UTF-8 and its length.
UChar32 code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
    // Decoded from a window of at most four bytes: the decoder counts in 32 bits, texts may be longer.
    const std::string_view w = s.substr(i, std::min<std::size_t>(4, s.size() - i));
    UChar32 c = 0;
    std::int32_t j = 0;
    // Malformed input gives a negative `c`, while `j` still moves forward. `i` must be inside the
    // text, or the window would be empty.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(w.data()), j, static_cast<std::int32_t>(w.size()), c);
    length = static_cast<std::size_t>(j);
    return c;
}

// The test for a negative value keeps a decoding failure from being looked up as a character.
bool is_unicode_space(UChar32 c) { return c >= 0 && attribute_classes().space.contains(c); }

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t len = 0;
        if (!is_unicode_space(code_point_at(s, b, len))) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The step back stops at `b`, so the front that was already trimmed is never looked at
        // again.
        std::size_t len = 0;
        if (!is_unicode_space(code_point_at(s, start, len))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    // The search goes on after the text just replaced, so a replacement is never scanned itself.
    // `from` must not be empty, or `pos` would stop moving.
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    // `pos` is still 0 only when there was no hit, because each hit moves it past `from`; the
    // string is then left as it is.
    if (pos == 0) return;
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads a block header number of `width` bytes in the file's byte order, one byte at a time, so
// neither alignment nor the host's own order matters. The bytes 10 00 00 00 give 16 in a
// little-endian file.
std::uint64_t read_uint(const VtkDocument& doc, const unsigned char* p, unsigned width) {
    std::uint64_t v = 0;
    if (doc.big_endian)
        for (unsigned k = 0; k < width; ++k) v = (v << 8) | p[k];
    else
        for (unsigned k = width; k-- > 0;) v = (v << 8) | p[k];
    return v;
}

// Inflates one stream onto `out`; returns false, leaving the stream unfinished, once `out` would pass
// `keep` bytes.
bool inflate_stream(std::string_view in, std::string& out, std::uint64_t limit, std::uint64_t keep) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw err("zlib: " + std::string(z.msg ? z.msg : "cannot start"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t left = in.size();
    int rc = Z_OK;
    unsigned char chunk[1 << 16];
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            // zlib counts its input in 32 bits, so a longer stream is handed over in pieces of at
            // most 1 GiB; `next_in` advances by itself.
            const uInt take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            z.avail_in = take;
            left -= take;
        }
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR is harmless in one case, when the present piece is used up and more input
        // waits. Otherwise it means that the stream stops too early.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0 && left > 0)) {
            std::string msg = rc == Z_BUF_ERROR ? "unexpected end of stream" : (z.msg ? z.msg : "inflate failed");
            inflateEnd(&z);
            throw err("zlib: " + msg);
        }
        const std::size_t produced = sizeof chunk - z.avail_out;
        // This test comes before the one on `limit`, so a caller that wants only the first bytes
        // gets them even if the whole stream would not fit. `out` may end up to one chunk beyond
        // `keep`, and the caller cuts it.
        if (out.size() + produced > keep && keep < limit) {
            out.append(reinterpret_cast<const char*>(chunk), produced);
            inflateEnd(&z);
            return false;
        }
        if (out.size() + produced > limit) {
            inflateEnd(&z);
            throw err("zlib output exceeds the free memory");
        }
        out.append(reinterpret_cast<const char*>(chunk), produced);
        // Input is used up, nothing came out and the stream has not ended: without this test the
        // loop could go round with nothing left to feed it.
        if (rc == Z_OK && produced == 0 && z.avail_in == 0 && left == 0) {
            inflateEnd(&z);
            throw err("zlib: unexpected end of stream");
        }
    }
    inflateEnd(&z);
    return true;
}

}  // namespace

std::string vtk_file_kind(std::string_view path) {
    const auto fail = [&] { return err(std::string(path) + ": files must be .vtp, .vtu, .vti, .vtr or .vts"); };
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A name that begins with its only dot, such as `.vtp`, has no stem and is refused. Dots in
    // folder names do not count, since the folders were cut off above.
    if (dot == std::string_view::npos || dot == 0) throw fail();
    const std::string_view ext = name.substr(dot + 1);
    if (ext.size() != 3) throw fail();
    std::string lower(ext);
    // Only ASCII letters are lowered, independent of the locale, so `cube.VTU` gives `vtu`.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* k : {"vtp", "vtu", "vti", "vtr", "vts"})
        if (lower == k) return lower;
    throw fail();
}

std::string unescape_entities(std::string text) {
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&apos;", "'");
    // The ampersand must come last: `&amp;lt;` stands for the text `&lt;`, and an earlier
    // replacement would turn it into `<`.
    replace_all(text, "&amp;", "&");
    return text;
}

Attributes parse_attributes(std::string_view t) {
    const AttributeClasses& cls = attribute_classes();
    Attributes out;
    std::size_t pos = 0;
    const std::size_t n = t.size();
    const auto skip_space = [&](std::size_t p) {
        while (p < n) {
            std::size_t len = 0;
            if (!cls.space.contains(code_point_at(t, p, len))) break;
            p += len;
        }
        return p;
    };
    // Looks for a name, an equals sign and a quoted value, with white space allowed between them,
    // and passes over whatever does not fit. In `a b="1"` the name `a` has no equals sign after
    // it, so the scan resumes behind it and finds `b`.
    while (pos < n) {
        std::size_t q = pos;
        while (q < n) {
            std::size_t len = 0;
            if (!cls.name.contains(code_point_at(t, q, len))) break;
            q += len;
        }
        if (q == pos) {
            std::size_t len = 0;
            code_point_at(t, pos, len);
            // Moves by a whole code point so the next step does not begin inside a character, and
            // by at least one byte so the loop always ends.
            pos += std::max<std::size_t>(len, 1);
            continue;
        }
        // A match can only start at a name's first character: a later start sees the same tail.
        std::size_t r = skip_space(q);
        if (r < n && t[r] == '=') {
            r = skip_space(r + 1);
            if (r < n && (t[r] == '"' || t[r] == '\'')) {
                // The value runs to the next quote of the same sort, so the other sort may appear
                // inside it. Without a closing quote the name is passed over like any other text.
                const std::size_t close = t.find(t[r], r + 1);
                if (close != std::string_view::npos) {
                    out.emplace_back(std::string(t.substr(pos, q - pos)),
                                     unescape_entities(std::string(t.substr(r + 1, close - r - 1))));
                    pos = close + 1;
                    continue;
                }
            }
        }
        pos = q;
    }
    return out;
}

// Returns elements in text order. A body ends at the first closing tag of that name, so elements
// that contain others of the same name are not handled.
std::vector<XmlElement> find_elements(std::string_view text, std::string_view name) {
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    std::vector<XmlElement> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(open, pos);
        if (hit == std::string_view::npos) return out;
        const std::size_t after = hit + open.size();
        if (after >= text.size()) return out;
        std::size_t len = 0;
        const UChar32 c = code_point_at(text, after, len);
        // The name must end here: a search for `Piece` would otherwise also stop at `<Pieces`.
        if (!(c == '/' || c == '>' || is_unicode_space(c))) {
            pos = after;
            continue;
        }
        const std::size_t gt = text.find('>', after);
        if (gt == std::string_view::npos) throw err("unterminated <" + std::string(name) + ">");
        const std::string_view attr_text = text.substr(after, gt - after);
        XmlElement e;
        e.attributes = parse_attributes(attr_text);
        // A slash before the `>` closes the element at once. Its body stays empty and no closing
        // tag is looked for.
        if (!attr_text.empty() && attr_text.back() == '/') {
            pos = gt + 1;
        } else {
            const std::size_t end = text.find(close, gt + 1);
            if (end == std::string_view::npos) throw err("no " + close);
            e.body = text.substr(gt + 1, end - gt - 1);
            pos = end + close.size();
        }
        out.push_back(std::move(e));
    }
}

std::optional<XmlElement> first_element(const XmlElement& element, std::string_view name) {
    // All matches are parsed before the first is taken, so a later element without its closing tag
    // makes this throw as well.
    auto all = find_elements(element.body, name);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::vector<XmlElement> child_elements(const XmlElement& element, std::string_view name) {
    return find_elements(element.body, name);
}

// Returns null when the name is missing, and the first entry when it is repeated. The pointer
// leads into `attributes` and must not be used after that list changes or goes away.
const std::string* get_attribute(const Attributes& attributes, std::string_view name) {
    for (const auto& [k, v] : attributes)
        if (k == name) return &v;
    return nullptr;
}

std::uint64_t count_attribute(const Attributes& attributes, std::string_view name) {
    const std::string* v = get_attribute(attributes, name);
    // A missing attribute counts as 0, but one that is present and blank is an error.
    std::string_view s = v ? trim_unicode_space(*v) : std::string_view("0");
    const auto fail = [&] { return err("`" + std::string(name) + "` must be a count"); };
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) throw fail();
    std::uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') throw fail();
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 just
        // reaches the largest 64-bit value and passes, while a 6 is refused.
        if (out > (UINT64_MAX - d) / 10) throw fail();
        out = out * 10 + d;
    }
    return out;
}

XmlElement named_data_array(const XmlElement& element, std::string_view name) {
    // The first array of that name wins when several share it.
    for (auto& a : find_elements(element.body, "DataArray")) {
        const std::string* n = get_attribute(a, "Name");
        if (n && *n == name) return std::move(a);
    }
    throw err("no `" + std::string(name) + "` array");
}

VtkFileTag find_vtkfile_element(std::string_view xml) {
    const std::size_t at = xml.find("<VTKFile");
    if (at == std::string_view::npos) throw err("no VTKFile element");
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) throw err("no VTKFile element");
    // The 8 is the length of `<VTKFile`; what follows up to the `>` is attribute text, and the
    // rest of the XML starts right after it.
    return {parse_attributes(xml.substr(at + 8, gt - at - 8)), xml.substr(gt + 1)};
}

namespace {

// Everything but the appended offsets; the appended data, when there is a section, runs from the byte
// after its `_` to the end of `bytes`.
VtkDocument parse_head(std::string_view bytes, std::uint64_t memory) {
    VtkDocument doc;
    doc.memory = memory;
    // A failed search returns the largest size_t, which min turns into the text's length: without
    // an appended section everything is XML.
    const std::size_t split = std::min(bytes.find("<AppendedData"), bytes.size());
    doc.xml_text = bytes.substr(0, split);
    // Only the part before the section is checked as text, since raw appended data may hold any
    // bytes.
    if (!valid_utf8(doc.xml_text)) throw err("XML is not UTF-8");
    const VtkFileTag tag = find_vtkfile_element(doc.xml_text);
    if (const std::string* b = get_attribute(tag.attributes, "byte_order")) doc.big_endian = *b == "BigEndian";
    if (const std::string* h = get_attribute(tag.attributes, "header_type")) {
        if (*h == "UInt32")
            doc.header_width = 4;
        else if (*h == "UInt64")
            doc.header_width = 8;
        else
            throw err("header_type " + *h + " is not supported");
    }
    if (const std::string* c = get_attribute(tag.attributes, "compressor")) {
        // An empty compressor name is accepted and means uncompressed data.
        if (*c == "vtkZLibDataCompressor")
            doc.compressed = true;
        else if (!c->empty())
            throw err("compressor " + *c + " is not supported");
    }
    if (split < bytes.size()) {
        const std::size_t gt = bytes.find('>', split);
        if (gt == std::string_view::npos) throw err("unterminated <AppendedData>");
        const std::string_view start_tag = bytes.substr(split, gt - split);
        if (!valid_utf8(start_tag)) throw err("XML is not UTF-8");
        // Only the section's start tag is searched, so the word cannot be picked up from the data.
        doc.appended_base64 = start_tag.find("base64") != std::string_view::npos;
        // The first `_` after the tag is a marker and not data. Offsets in the XML count from the
        // byte behind it.
        const std::size_t underscore = bytes.find('_', gt + 1);
        if (underscore == std::string_view::npos) throw err("no `_` in AppendedData");
        doc.appended_data = bytes.substr(underscore + 1);
        doc.appended_size = doc.appended_data.size();
        doc.has_appended = true;
    }
    return doc;
}

// The appended offsets: the end mark, then every appended DataArray's offset, ascending.
void collect_appended_offsets(VtkDocument& doc, std::uint64_t end_mark) {
    // An appended array states where it begins but not where it ends, so array_data takes the next
    // greater entry of this list as the end. With offsets 0 and 40 and an end mark of 100, the
    // arrays occupy 0 to 40 and 40 to 100.
    doc.appended_offsets.push_back(end_mark);
    for (const auto& a : find_elements(doc.xml_text, "DataArray")) {
        const std::string* f = get_attribute(a, "format");
        if (f && *f == "appended") doc.appended_offsets.push_back(count_attribute(a, "offset"));
    }
    std::sort(doc.appended_offsets.begin(), doc.appended_offsets.end());
}

}  // namespace

VtkDocument parse_vtk_document(std::string_view bytes, std::uint64_t memory) {
    VtkDocument doc = parse_head(bytes, memory);
    if (doc.has_appended) {
        // Searched from the back, because raw data may happen to contain the same characters
        // earlier. If the end tag is missing, the data runs to the end of the input.
        const std::size_t end = doc.appended_data.rfind("</AppendedData>");
        collect_appended_offsets(doc, end == std::string_view::npos ? doc.appended_data.size() : end);
    }
    return doc;
}

VtkDocument parse_vtk_document(std::string_view head, const InputFile& file, std::uint64_t memory) {
    VtkDocument doc = parse_head(head, memory);
    // Base64 data is decoded from memory: the caller reads the whole file for it.
    if (!doc.has_appended || doc.appended_base64) return doc;
    // The appended data stays in the file, from the byte after the `_` to its end.
    const std::uint64_t at = head.size() - doc.appended_data.size();
    doc.appended_data = {};
    // The document keeps a pointer to `file`, which must therefore outlive it.
    doc.file = &file;
    doc.file_appended_at = at;
    doc.appended_size = file.size() - at;
    // The last end tag, searched backwards a stretch at a time, the stretches overlapping by the
    // tag's length less one so that no occurrence is cut.
    constexpr std::string_view kEnd = "</AppendedData>";
    constexpr std::uint64_t kStretch = 1 << 16;
    std::uint64_t end_mark = doc.appended_size;
    std::string stretch;
    for (std::uint64_t to = doc.appended_size; to > 0;) {
        const std::uint64_t from = to > kStretch ? to - kStretch : 0;
        stretch.resize(static_cast<std::size_t>(to - from));
        file.read_at(at + from, stretch.data(), stretch.size());
        if (const std::size_t hit = stretch.rfind(kEnd); hit != std::string::npos) {
            // `hit` counts from the start of the stretch, whereas offsets count from the start of
            // the appended data.
            end_mark = from + hit;
            break;
        }
        if (from == 0) break;
        // The tag has 15 characters, so the next stretch reaches 14 bytes into this one: a tag cut
        // by the border appears whole there, and one already searched for is not found twice.
        to = from + kEnd.size() - 1;
    }
    collect_appended_offsets(doc, end_mark);
    return doc;
}

// Returns 0 for an unknown type name. array_data turns that into an error before the width is used
// as a divisor.
unsigned data_type_size(std::string_view t) noexcept {
    if (t == "Int8" || t == "UInt8") return 1;
    if (t == "Int16" || t == "UInt16") return 2;
    if (t == "Int32" || t == "UInt32" || t == "Float32") return 4;
    if (t == "Int64" || t == "UInt64" || t == "Float64") return 8;
    return 0;
}

std::vector<double> parse_ascii_values(std::string_view text, std::uint64_t max_values) {
    std::vector<double> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_ascii_space(text[j])) ++j;
        // Reached when only white space was left, so trailing space adds no value.
        if (j == i) break;
        const std::string_view token = text.substr(i, j - i);
        double v = 0;
        if (!parse_float_text(token, v)) throw err("`" + std::string(token) + "` is not a number");
        // Tested before the value is stored, so exactly `max_values` numbers still pass.
        if (out.size() >= max_values) throw err("array values do not fit in the free memory");
        out.push_back(v);
        i = j;
    }
    return out;
}

// Decodes groups of four characters into up to three bytes, ignoring white space. Padding is
// counted per group, so pieces that were encoded separately and joined decode in one go:
// `AQ==Ag==` gives the bytes 01 and 02. A last group of fewer than four characters adds nothing.
std::string decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0, pad = 0;
    for (char ch : text) {
        if (is_ascii_space(ch)) continue;
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=') {
            // Padding fills its six bits with zeros so that the group keeps its alignment; `pad`
            // then tells how many of the three bytes to leave out.
            v = 0;
            ++pad;
        } else
            throw err("invalid base64");
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
            pad = 0;
        }
    }
    return out;
}

std::string_view block_values(const VtkDocument& doc, std::string_view block) {
    const unsigned h = doc.header_width;
    if (block.size() < h) throw err("data block is truncated");
    const std::uint64_t n = read_uint(doc, reinterpret_cast<const unsigned char*>(block.data()), h);
    // The size test above keeps this subtraction from wrapping. Comparing this way also avoids
    // adding `h` to a count that may be huge. Bytes behind the declared count are ignored.
    if (n > block.size() - h) throw err("data block is truncated");
    return block.substr(h, static_cast<std::size_t>(n));
}

namespace {

// Inflates every stream of a compressed block at once, each into its place, when the block's header
// holds together (every stream inside the block, every declared size within `bound` and within what
// deflate can reach) and every stream gives exactly its declared size (the last one at most that).
// Otherwise returns false with `out` untouched, for the stream-by-stream walk, which gives the same
// bytes and the failures in their order.
bool inflate_blocks_at_once(const VtkDocument& doc, std::string_view block, std::uint64_t b, std::uint64_t whole,
                            std::uint64_t last, std::uint64_t bound, std::string& out) {
    const unsigned h = doc.header_width;
    // A single stream gains nothing from being spread out, and `out` must start empty because a
    // failed try clears it.
    if (b < 2 || whole == 0 || !out.empty()) return false;
    // A last size of 0 means that the last stream is as large as the others.
    const std::uint64_t tail = last == 0 ? whole : last;
    // The product is formed in 128 bits, since both factors come from the file and could overflow
    // 64.
    const unsigned __int128 sum = static_cast<unsigned __int128>(b - 1) * whole + tail;
    // The count needs at least `h` header bytes for each stream, so this bounds it by the block's
    // real size before the vector of starts is allocated.
    if (sum > bound || b > block.size() / h) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    std::vector<std::uint64_t> starts(static_cast<std::size_t>(b) + 1);
    // Streams begin after three header numbers and one size per stream. With 4-byte numbers and
    // compressed sizes 100, 90 and 40, the starts are 24, 124, 214 and 254, where the last entry
    // is the end of the data.
    starts[0] = (b + 3) * h;
    for (std::uint64_t i = 0; i < b; ++i) {
        const std::uint64_t at = (i + 3) * h;
        if (at > block.size() || block.size() - at < h) return false;
        const std::uint64_t size = read_uint(doc, p + at, h);
        const std::uint64_t room = i + 1 < b ? whole : tail;
        if (starts[i] > block.size() || size > block.size() - starts[i] || room > size * 1032) return false;
        starts[i + 1] = starts[i] + size;
    }
    // The string gets its full size before the threads start and is not resized while they run.
    // Stream i writes only from i * whole on, so their ranges never overlap.
    out.resize(static_cast<std::size_t>(sum));
    std::atomic<bool> exact{true};
    std::atomic<std::size_t> last_size{0};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(b), 16), [&](const auto& r) {
        // One decompressor per range of streams, because a decompressor must not be used by two
        // threads at a time.
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                       libdeflate_free_decompressor);
        if (!d) {
            exact = false;
            return;
        }
        // The relaxed read only serves to stop early after a failure; the verdict is read after
        // parallel_for has joined its tasks.
        for (std::size_t i = r.begin(); i != r.end() && exact.load(std::memory_order_relaxed); ++i) {
            const std::size_t room = static_cast<std::size_t>(i + 1 < b ? whole : tail);
            std::size_t used_in = 0, used_out = 0;
            const auto rc = libdeflate_zlib_decompress_ex(
                d.get(), block.data() + starts[i], static_cast<std::size_t>(starts[i + 1] - starts[i]),
                out.data() + static_cast<std::size_t>(i * whole), room, &used_in, &used_out);
            // A short stream in the middle would leave a hole and shift whatever follows it, so
            // only the last one may end early.
            if (rc != LIBDEFLATE_SUCCESS || (i + 1 < b && used_out != room)) exact = false;
            if (i + 1 == b) last_size = used_out;
        }
    });
    if (!exact) {
        out.clear();
        return false;
    }
    // Cuts off the room the last stream did not use. With three streams of 100 and a last one that
    // gave 30, the result has 230 bytes.
    out.resize(static_cast<std::size_t>((b - 1) * whole + last_size));
    return true;
}

}  // namespace

std::string decode_data_block(const VtkDocument& doc, std::string_view block, std::uint64_t limit,
                              std::uint64_t keep, std::uint64_t* total) {
    const unsigned h = doc.header_width;
    const auto truncated = [] { return err("data block is truncated"); };
    if (block.size() < h) throw truncated();
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    const std::uint64_t first = read_uint(doc, p, h);
    if (!doc.compressed) {
        // An uncompressed block is returned whole, without regard to `limit` or `keep`; array_data
        // cuts it to whole values afterwards.
        if (first > block.size() - h) throw truncated();
        if (total) *total = first;
        return std::string(block.substr(h, static_cast<std::size_t>(first)));
    }
    std::string out;
    const std::uint64_t b = first;
    // (B + 3) * H with checked arithmetic: a huge count is a truncated block, not an overflow.
    if (b > (UINT64_MAX / h) - 3) throw truncated();
    // With the three leading numbers and the `b` sizes passed over, this is where the first
    // compressed stream begins.
    std::uint64_t start = (b + 3) * h;
    // The tightest of the three bounds. Streams that would cross it are left to inflate_stream,
    // which knows whether to stop quietly or to throw.
    const std::uint64_t bound = std::min(std::min(limit, doc.memory), keep);
    // The block's own account of its size (block size and last block size, the latter 0 when every
    // block is full): not trusted, but a guide for the room each stream is inflated into.
    std::uint64_t whole = 0, last = 0;
    // A shorter block leaves both at 0, so no room is assumed, and the loop below reports the
    // truncation.
    if (b > 0 && block.size() >= 3 * std::uint64_t{h}) {
        whole = read_uint(doc, p + h, h);
        last = read_uint(doc, p + 2 * h, h);
    }
    // With sizes of 100 and a last size of 40, three streams declare 2 * 100 + 40 = 240 bytes;
    // with a last size of 0 they declare 300.
    const unsigned __int128 declared =
        b == 0 ? 0 : static_cast<unsigned __int128>(last == 0 ? b : b - 1) * whole + (last == 0 ? 0 : last);
    // A stream of deflate data inflates to at most 1032 times its size.
    out.reserve(static_cast<std::size_t>(std::min<unsigned __int128>(
        std::min<unsigned __int128>(declared, bound), static_cast<unsigned __int128>(block.size()) * 1032)));
    if (inflate_blocks_at_once(doc, block, b, whole, last, bound, out)) {
        if (total) *total = out.size();
        return out;
    }
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> fast(nullptr,
                                                                                      libdeflate_free_decompressor);
    for (std::uint64_t i = 0; i < b; ++i) {
        // The first three header numbers are the count and the two sizes, so the compressed size
        // of stream i is number i + 3.
        const std::uint64_t at = (i + 3) * h;
        if (at > block.size() || block.size() - at < h) throw truncated();
        const std::uint64_t size = read_uint(doc, p + at, h);
        // Written as a subtraction after the first test, so that a huge declared size cannot wrap
        // round.
        if (start > block.size() || size > block.size() - start) throw truncated();
        const std::string_view stream = block.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
        // A stream that ends within its declared size, inside every bound, is inflated in one call; any
        // other (a longer one, a damaged one) goes through the streaming inflater, which gives the
        // same bytes and the failure texts.
        const std::uint64_t room = i + 1 < b || last == 0 ? whole : last;
        // As `room` is at most `bound`, the subtraction cannot wrap. With keep = 250 and streams
        // of 100, two are inflated here; the third finds 200 bytes present against 250 - 100 = 150
        // and goes to the streaming inflater, which stops once past 250.
        if (room > 0 && room <= bound && out.size() <= bound - room &&
            room <= static_cast<std::uint64_t>(stream.size()) * 1032) {
            // Created at first use and kept for later streams; if that fails, the streaming
            // inflater does the work.
            if (!fast) fast.reset(libdeflate_alloc_decompressor());
            if (fast) {
                const std::size_t old = out.size();
                out.resize(old + static_cast<std::size_t>(room));
                std::size_t used_in = 0, used_out = 0;
                if (libdeflate_zlib_decompress_ex(fast.get(), stream.data(), stream.size(), out.data() + old,
                                                  static_cast<std::size_t>(room), &used_in,
                                                  &used_out) == LIBDEFLATE_SUCCESS) {
                    // A stream may give less than its declared room, and the next one must follow
                    // without a gap.
                    out.resize(old + used_out);
                    start += size;
                    continue;
                }
                // Removes whatever the failed try wrote, so the streaming inflater appends from
                // the same place.
                out.resize(old);
            }
        }
        if (!inflate_stream(stream, out, std::min(limit, doc.memory), keep)) {
            // Cut short: the block's account of its size tells how much it holds, when it says more.
            if (total)
                *total = std::max<std::uint64_t>(out.size(),
                                                 declared > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(declared));
            // The inflater stops only after passing `keep`, so this always shortens. The total
            // reported above may still be larger, which lets a caller see that more was declared
            // than was kept.
            out.resize(static_cast<std::size_t>(keep));
            return out;
        }
        start += size;
    }
    if (total) *total = out.size();
    return out;
}

namespace {

template <class T>
void convert_all(const unsigned char* p, std::size_t n, bool swap, double* out) {
    if (!swap) {
        for (std::size_t i = 0; i < n; ++i) {
            T v;
            // Values in a file need not be aligned for their type, so they are copied out and not
            // read through a typed pointer.
            std::memcpy(&v, p + i * sizeof(T), sizeof(T));
            out[i] = static_cast<double>(v);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, p + i * sizeof(T), sizeof(T));
        // The bytes are turned round before they are read as a `T`, so no float or integer is ever
        // formed from bytes in the wrong order.
        std::reverse(b, b + sizeof(T));
        T v;
        std::memcpy(&v, b, sizeof(T));
        out[i] = static_cast<double>(v);
    }
}

// `n` values of `type` at `p` as doubles.
void convert_values(const unsigned char* p, std::size_t n, bool swap, std::string_view type, double* out) {
    // An empty array may come with null pointers, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    if (type == "Float64") {
        if (!swap)
            std::memcpy(out, p, n * 8);
        else
            convert_all<double>(p, n, swap, out);
    } else if (type == "Float32") {
        convert_all<float>(p, n, swap, out);
    } else if (type == "Int8") {
        convert_all<std::int8_t>(p, n, swap, out);
    } else if (type == "UInt8") {
        convert_all<std::uint8_t>(p, n, swap, out);
    } else if (type == "Int16") {
        convert_all<std::int16_t>(p, n, swap, out);
    } else if (type == "UInt16") {
        convert_all<std::uint16_t>(p, n, swap, out);
    } else if (type == "Int32") {
        convert_all<std::int32_t>(p, n, swap, out);
    } else if (type == "UInt32") {
        convert_all<std::uint32_t>(p, n, swap, out);
    } else if (type == "Int64") {
        convert_all<std::int64_t>(p, n, swap, out);
    } else {
        // Takes every type name not matched above, so callers must have checked the name with
        // data_type_size first.
        convert_all<std::uint64_t>(p, n, swap, out);
    }
}

// Binary values to be converted must fit in the free memory as doubles: one byte of an 8-bit array
// becomes eight.
void check_fits(const VtkDocument& doc, std::uint64_t n) {
    // Divides the memory and does not multiply the count, which could overflow.
    if (n > doc.memory / 8) throw err("array values do not fit in the free memory");
}

}  // namespace

std::vector<double> convert_binary_values(const VtkDocument& doc, std::string_view bytes, std::string_view type) {
    const unsigned w = data_type_size(type);
    // `type` must be a known one, since the width is the divisor here. Bytes that do not make up a
    // whole value at the end are dropped.
    const std::size_t n = bytes.size() / w;
    check_fits(doc, n);
    std::vector<double> out(n);
    convert_values(reinterpret_cast<const unsigned char*>(bytes.data()), n, doc.big_endian, type, out.data());
    return out;
}

namespace {

// An uncompressed raw block of `length` bytes at `offset` of the appended data left in the file, as
// block_values reads it: its whole values, at most `cap`, are read into `out`; returns their count.
std::uint64_t file_block_values(const VtkDocument& doc, std::uint64_t offset, std::uint64_t length, unsigned width,
                                std::uint64_t cap, ArrayData& out) {
    // `length` reaches to the next array's offset and may be larger than the block; the count in
    // the block's header decides how much of it holds values.
    const unsigned h = doc.header_width;
    if (length < h) throw err("data block is truncated");
    unsigned char header[8];
    doc.file->read_at(doc.file_appended_at + offset, header, h);
    const std::uint64_t n = read_uint(doc, header, h);
    if (n > length - h) throw err("data block is truncated");
    const std::uint64_t count = n / width;
    // Only the kept part is bounded by `cap`. The count returned covers the whole block, so the
    // caller can compare it with what it expected.
    out.in_file(*doc.file, doc.file_appended_at + offset + h, static_cast<std::size_t>(std::min(count, cap) * width));
    return count;
}

}  // namespace

ArrayData array_data(const VtkDocument& doc, const XmlElement& array, std::uint64_t cap) {
    ArrayData out;
    const std::string* t = get_attribute(array, "type");
    out.type = t ? *t : std::string();
    out.width = data_type_size(out.type);
    if (out.width == 0) throw err("array type " + out.type + " is not supported");
    // The text ends at the first nested tag, so child elements of the array are not parsed as
    // numbers.
    const std::string_view inline_text = array.body.substr(0, std::min(array.body.find('<'), array.body.size()));
    const std::string* f = get_attribute(array, "format");
    const std::string format = f ? *f : std::string("ascii");
    // The values as doubles, and for compressed data the inflated bytes beside them, must fit.
    const std::uint64_t max_values = doc.memory / 8;
    const std::uint64_t w = out.width;
    // Each value needs its own `w` bytes and 8 more as a double. For a 4-byte type, 1200 bytes of
    // memory allow 1200 / 12 = 100 values, or 400 inflated bytes.
    const std::uint64_t inflate_limit = doc.memory / (w + 8) * w;
    // A cap too large to be expressed in bytes means no cap, so the product cannot wrap to a small
    // number.
    const std::uint64_t keep = cap > UINT64_MAX / w ? UINT64_MAX : cap * w;
    // Whole values of a decoded block, at most `cap` of them.
    const auto decoded = [&](std::string_view block) {
        std::uint64_t total = 0;
        std::string bytes = decode_data_block(doc, block, inflate_limit, keep, &total);
        // The count comes from the total and may exceed what was kept; the resize below drops any
        // partial value at the end.
        out.count = total / w;
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::min(out.count, cap), bytes.size() / w) * w));
        out.hold(std::move(bytes));
    };
    if (format == "ascii") {
        out.ascii = true;
        out.numbers = parse_ascii_values(inline_text, max_values);
        out.count = out.numbers.size();
    } else if (format == "binary") {
        decoded(decode_base64(inline_text));
    } else if (format == "appended") {
        const std::uint64_t o = count_attribute(array, "offset");
        // Finds the first entry greater than `o`, which is where this block ends. Arrays that
        // share an offset get the same block, as equal entries are passed over.
        const auto it = std::upper_bound(doc.appended_offsets.begin(), doc.appended_offsets.end(), o);
        if (it == doc.appended_offsets.end() || *it > doc.appended_size) throw err("appended offset outside the data");
        if (doc.file && !doc.compressed) {
            out.count = file_block_values(doc, o, *it - o, w, cap, out);
        } else if (doc.file) {
            std::string block(static_cast<std::size_t>(*it - o), '\0');
            // A compressed block is loaded whole even when `cap` is small, because the stream
            // sizes stand at its front and the streams follow.
            doc.file->read_at(doc.file_appended_at + o, block.data(), block.size());
            decoded(block);
        } else {
            // For base64 data the offsets count encoded characters, so the block is cut out before
            // it is decoded.
            std::string_view block =
                doc.appended_data.substr(static_cast<std::size_t>(o), static_cast<std::size_t>(*it - o));
            if (doc.appended_base64) {
            decoded(decode_base64(block));
            } else if (!doc.compressed) {
                const std::string_view bytes = block_values(doc, block);
                out.count = bytes.size() / w;
                out.view(bytes.substr(0, static_cast<std::size_t>(std::min(out.count, cap) * w)));
            } else {
                decoded(block);
            }
        }
    } else {
        throw err("format " + format + " is not supported");
    }
    // Tests the values kept and not the count declared, so a capped read of a large array can
    // pass. The ASCII branch has kept to the same limit while parsing.
    if (!out.ascii) check_fits(doc, out.kept());
    return out;
}

// `first` and `n` count values and must stay within what `data` kept; `out` needs room for `n`
// doubles.
void array_values_into(const VtkDocument& doc, const ArrayData& data, std::uint64_t first, std::size_t n, double* out) {
    if (data.ascii) {
        std::copy_n(data.numbers.begin() + static_cast<std::ptrdiff_t>(first), n, out);
        return;
    }
    if (!data.file()) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.bytes().data()) + first * data.width;
        convert_values(p, n, doc.big_endian, data.type, out);
        return;
    }
    // From the file: little-endian doubles straight into place, anything else a stretch at a time.
    if (data.type == "Float64" && !doc.big_endian) {
        data.copy_bytes(first * 8, n * 8, out);
        return;
    }
    constexpr std::size_t kStretch = 1 << 14;
    // Sized for the widest type: 16384 values of 8 bytes. Narrower types fill only a part of it.
    unsigned char buffer[kStretch * 8];
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kStretch, n - done);
        // `done` counts values, so the offset into the array's bytes is scaled by the type's
        // width.
        data.copy_bytes((first + done) * data.width, m * data.width, buffer);
        convert_values(buffer, m, doc.big_endian, data.type, out + done);
        done += m;
    }
}

std::vector<double> data_array_values(const VtkDocument& doc, const XmlElement& array) {
    ArrayData data = array_data(doc, array);
    // ASCII values are doubles already and are moved out without a second copy.
    if (data.ascii) return std::move(data.numbers);
    std::vector<double> out(static_cast<std::size_t>(data.kept()));
    array_values_into(doc, data, 0, out.size(), out.data());
    return out;
}

std::vector<core::Vec3> read_points(const VtkDocument& doc, const XmlElement& points, std::uint64_t count) {
    auto arrays = find_elements(points.body, "DataArray");
    if (arrays.empty()) throw err("no Points array");
    // Used as the cap, so a larger array is not kept in full, while its count still shows the
    // mismatch below.
    const std::uint64_t expected = count > UINT64_MAX / 3 ? UINT64_MAX : 3 * count;
    const ArrayData data = array_data(doc, arrays.front(), expected);
    if (count > UINT64_MAX / 3 || data.count != 3 * count)
        throw err(std::to_string(data.count) + " point coordinates, expected " +
                  (count > UINT64_MAX / 3 ? std::string("more") : std::to_string(3 * count)));
    std::vector<core::Vec3> out(static_cast<std::size_t>(count));
    // Writes all coordinates through a pointer to the first one, which relies on Vec3 being three
    // doubles without padding. The test also keeps front() from being called on an empty vector.
    if (count) array_values_into(doc, data, 0, static_cast<std::size_t>(3 * count), out.front().data());
    return out;
}

void ArrayData::copy_bytes(std::uint64_t from, std::size_t size, void* out) const {
    if (size == 0) return;
    if (!file_) {
        std::memcpy(out, bytes().data() + from, size);
        return;
    }
    // A long stretch is read in pieces on all cores: the copy out of the page cache is most of it.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Below 4 MiB one plain read is used and no tasks are started.
    if (size < 4 * kPiece) return file_->read_at(file_offset_ + from, out, size);
    // The number of pieces is rounded up: 5 MiB and one byte make six, the last with a single
    // byte. Each piece has its own file position and its own part of `out`, so the tasks share no
    // read position and need no order.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (size + kPiece - 1) / kPiece, 1), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::size_t at = i * kPiece;
            file_->read_at(file_offset_ + from + at, static_cast<char*>(out) + at, std::min(kPiece, size - at));
        }
    });
}

}  // namespace orvanta::io::vtk
