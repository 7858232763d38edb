// Gmsh MSH: written as 4.1 (ASCII or binary), read as 4.1 ASCII or binary and 2.x ASCII.

#include <algorithm>
#include <bit>
#include <memory>
#include <cmath>
#include <limits>
#include <unordered_map>


#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/mesh/mesh_files.hpp"
#include "orvanta/io/mesh/mesh_text.hpp"
#include "orvanta/io/missing_values.hpp"
#include "orvanta/io/text_util.hpp"

namespace orvanta::io {
namespace {

// Turns a triangle mesh into MSH sections and back. A write first settles names, surface numbers
// and numeric columns in a plan, then streams the sections through one buffer that raw text and
// typed records share. A read walks the bytes with one cursor, hands each known $section to its
// parser, and gathers vertices, triangles, tag maps and runs that become the mesh and its columns
// once the data ends. Sections lean on earlier ones: the format section sets how numbers are read,
// elements look up nodes and entities already seen, and data sections are sized by the rows made
// so far.
FileFormatError msh_error(std::string_view text) { return FileFormatError::mesh("MSH: " + std::string(text)); }

// ---- writer ----

class Records {
public:
    // `out` must be the same string the caller appends section headers to, since records and plain
    // text have to land in one sequence.
    Records(std::string& out, bool ascii) : out_(out), ascii_(ascii) {}
    // Text prints the whole 64-bit value, while binary keeps the low 32 bits; going through the
    // unsigned type makes that narrowing plain modulo 2^32.
    void int32(std::int64_t v) {
        if (ascii_) {
            append_int(out_, v);
            out_ += ' ';
        } else {
            put_le(out_, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        }
    }
    void size(std::uint64_t v) {
        if (ascii_) {
            append_uint(out_, v);
            out_ += ' ';
        } else {
            put_le(out_, v);
        }
    }
    void real(double v) {
        if (ascii_) {
            append_plain(out_, v);
            out_ += ' ';
        } else {
            put_le(out_, v);
        }
    }
    // Each text value leaves a space behind it, and the last one is turned into the line feed
    // here. At least one value must have been written since the buffer was last emptied, so the
    // body calls `spill` after `end`, not between a value and its `end`.
    void end() {
        if (ascii_) out_.back() = '\n';
    }
    // Binary records carry no line breaks, so the $End line needs one put in front of it; in text
    // the last `end` has already written it.
    void terminator() {
        if (!ascii_) out_ += '\n';
    }

private:
    std::string& out_;
    bool ascii_;
};

// Names are written between double quotes, so a quote inside one would end it early: a"b goes out
// as a'b.
std::string quote_free(std::string s) {
    for (char& c : s)
        if (c == '"') c = '\'';
    return s;
}

// Everything a write can refuse is settled here, before any byte goes out.
struct MshPlan {
    // Distinct "physical" texts in the order the faces first use them; the physical group numbered
    // k in the file is names[k - 1].
    std::vector<std::string> names;
    // One surface number per face, counted from 1. Faces without a text share the number
    // names.size() + 1.
    std::vector<std::uint64_t> surface;
    std::vector<NumericColumn> vertex_data, face_data;
};

// Faces with texts a, none, b, a give names {a, b} and, after the first loop, surfaces 1, 0, 2, 1;
// the second loop turns the 0 into 3. Column names are checked here as well, because each stands
// on a line of its own in the file.
MshPlan plan_msh(const core::Mesh& mesh) {
    const std::size_t F = mesh.triangles().size();
    MshPlan plan;
    auto& [names, surface, vertex_data, face_data] = plan;
    surface.resize(F);
    {
        const auto physical = face_text_column(mesh, "physical");
        std::unordered_map<std::string, std::size_t> number_of;
        for (std::size_t i = 0; i < F; ++i) {
            const std::optional<std::string>* value = physical ? &(*physical)[i] : nullptr;
            if (!value || !*value) {
                // Zero only marks the face for the loop below: the shared number for faces without
                // a text depends on how many names there are, which is known once all faces have
                // been seen.
                surface[i] = 0;
                continue;
            }
            check_single_line(**value, "physical");
            const auto [it, added] = number_of.try_emplace(**value, names.size());
            if (added) names.push_back(**value);
            surface[i] = it->second + 1;
        }
        for (auto& s : surface)
            if (s == 0) s = names.size() + 1;
    }
    vertex_data = numeric_columns(mesh.vertex_attributes());
    face_data = numeric_columns(mesh.face_attributes());
    for (const auto* list : {&vertex_data, &face_data})
        for (const NumericColumn& c : *list) check_single_line(c.name, c.name);
    return plan;
}

// Fixed binary records of `n` rows, `make(row, bytes)` laying out each, gathered a piece at a time.
template <std::size_t Bytes, class Make>
void binary_records(ByteSink& sink, std::size_t n, Make&& make) {
    std::string& out = sink.buf;
    for (std::size_t done = 0; done < n;) {
        // A piece must hold at least one record: with `kPiece` below `Bytes`, k would be 0 and the
        // loop would never move on.
        const std::size_t k = std::min(n - done, ByteSink::kPiece / Bytes);
        const std::size_t at = out.size();
        out.resize(at + k * Bytes);
        // Taken after the resize, which may move the buffer, and again for each piece, since
        // `spill` works on the same buffer.
        char* p = out.data() + at;
        for (std::size_t r = 0; r < k; ++r) make(done + r, p + r * Bytes);
        done += k;
        sink.spill();
    }
}

template <class T>
void put_at(char* p, T v) {
    // Copied byte by byte because a record can start at any offset in the buffer, where a direct
    // store of T could be misaligned. T sets the width written, which is why callers name it.
    std::memcpy(p, &v, sizeof v);
}

// Tags are positions counted from 1 throughout: vertex i is node i + 1 and face j is element j +
// 1. The data sections at the end rely on this to name their rows.
void write_msh_body(const core::Mesh& mesh, const MshPlan& plan, bool ascii, ByteSink& sink) {
    const auto& vertices = mesh.vertices();
    const auto& triangles = mesh.triangles();
    const std::size_t V = vertices.size(), F = triangles.size();
    const auto& [names, surface, vertex_data, face_data] = plan;
    const std::uint64_t N = names.size();
    std::string& out = sink.buf;
    Records rec(out, ascii);
    out += "$MeshFormat\n";
    // The fields are the version, the file type (0 text, 1 binary) and the size in bytes of the
    // wide numbers.
    out += ascii ? "4.1 0 8\n" : "4.1 1 8\n";
    if (!ascii) {
        // A 1 stored as a binary integer shows the byte order; `mesh_format` refuses a binary file
        // where it does not load as 1.
        put_le(out, std::int32_t{1});
        out += '\n';
    }
    out += "$EndMeshFormat\n";
    if (N > 0) {
        out += "$PhysicalNames\n";
        append_uint(out, N);
        out += '\n';
        for (std::uint64_t k = 1; k <= N; ++k) {
            // The leading 2 is the dimension: names belong to surfaces, and a reader looks them up
            // by dimension and number together.
            out += "2 ";
            append_uint(out, k);
            out += " \"";
            out += quote_free(names[k - 1]);
            out += "\"\n";
            sink.spill();
        }
        out += "$EndPhysicalNames\n";
    }
    // Every surface is given the box of the whole mesh rather than one of its own; a mesh with no
    // box gets zeros.
    const auto box = mesh.bounding_box();
    const core::Vec3 lo = box ? box->first : core::Vec3{0, 0, 0};
    const core::Vec3 hi = box ? box->second : core::Vec3{0, 0, 0};
    out += "$Entities\n";
    // Counts of points, curves, surfaces and volumes. There is one surface per name and one more,
    // N + 1, which is written even when every face has a text because the nodes are filed under
    // it.
    rec.size(0), rec.size(0), rec.size(N + 1), rec.size(0), rec.end();
    for (std::uint64_t s = 1; s <= N + 1; ++s) {
        rec.int32(static_cast<std::int64_t>(s));
        for (double v : lo) rec.real(v);
        for (double v : hi) rec.real(v);
        if (s <= N) {
            // A named surface carries one physical tag equal to its own number. The last surface
            // carries none, which is how its faces come back without a group.
            rec.size(1);
            rec.int32(static_cast<std::int64_t>(s));
        } else {
            rec.size(0);
        }
        // No bounding curves are listed, as the file declares none.
        rec.size(0);
        rec.end();
        sink.spill();
    }
    rec.terminator();
    out += "$EndEntities\n$Nodes\n";
    rec.size(1), rec.size(V), rec.size(1), rec.size(V), rec.end();
    // All nodes go in a single block under surface N + 1: dimension 2, the surface, no parametric
    // coordinates, then the count.
    rec.int32(2), rec.int32(static_cast<std::int64_t>(N + 1)), rec.int32(0), rec.size(V), rec.end();
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    for (std::size_t i = 0; i < F; ++i) {
        // A block is a run of neighbouring faces on one surface, as [first, last + 1). Surfaces 1,
        // 1, 3, 1 give {0, 2}, {2, 3}, {3, 4}: surface 1 gets two blocks, because gathering its
        // faces would break the face order that the element tags follow.
        if (blocks.empty() || surface[blocks.back().first] != surface[i]) blocks.push_back({i, i});
        blocks.back().second = i + 1;
    }
    // Binary values are little-endian: records of them are laid out directly where that is the order
    // in memory too.
    const bool direct = !ascii && std::endian::native == std::endian::little;
    if (direct) {
        binary_records<8>(sink, V, [](std::size_t i, char* p) { put_at<std::uint64_t>(p, i + 1); });
        // The coordinates are written as they lie in memory, so this needs `Vec3` to be exactly
        // three doubles, 24 bytes with no padding. In a 4.1 node block all tags come before all
        // coordinates.
        sink.raw(std::string_view(reinterpret_cast<const char*>(vertices.data()), V * sizeof(core::Vec3)));
    } else {
        // Besides text this serves binary on a big-endian machine, where `put_le` settles the byte
        // order of each value.
        for (std::size_t i = 0; i < V; ++i) rec.size(i + 1), rec.end(), sink.spill();
        for (const core::Vec3& v : vertices) rec.real(v[0]), rec.real(v[1]), rec.real(v[2]), rec.end(), sink.spill();
    }
    rec.terminator();
    out += "$EndNodes\n$Elements\n";
    rec.size(blocks.size()), rec.size(F), rec.size(1), rec.size(F), rec.end();
    for (const auto& [start, end] : blocks) {
        // Block header: dimension 2, the surface, element type 2 (the three-node triangle) and the
        // number of elements.
        rec.int32(2), rec.int32(static_cast<std::int64_t>(surface[start])), rec.int32(2), rec.size(end - start), rec.end();
        if (direct) {
            // A record is 32 bytes: the element tag and three node tags, 8 bytes each.
            binary_records<32>(sink, end - start, [&, start = start](std::size_t r, char* p) {
                const std::size_t j = start + r;
                put_at<std::uint64_t>(p, j + 1);
                // The vertex index is widened before 1 is added, so the largest 32-bit index does
                // not wrap to 0.
                for (std::size_t k = 0; k < 3; ++k) put_at<std::uint64_t>(p + 8 + 8 * k, std::uint64_t{triangles[j][k]} + 1);
            });
            continue;
        }
        for (std::size_t j = start; j < end; ++j) {
            rec.size(j + 1);
            for (std::uint32_t k : triangles[j]) rec.size(std::uint64_t{k} + 1);
            rec.end();
            sink.spill();
        }
    }
    rec.terminator();
    out += "$EndElements\n";
    auto data_section = [&](const NumericColumn& c, const char* section) {
        // The entry count stands ahead of the entries, so the valid rows are counted in a pass of
        // their own.
        std::uint64_t present = 0;
        for (std::int64_t r = 0; r < c.values->length; ++r) present += c.valid(r);
        out += "$";
        out += section;
        out += "\n1\n\"";
        out += quote_free(c.name);
        // After the name come one real tag, the time 0, and three integer tags: time step 0, one
        // component per entry, and the entry count appended next.
        out += "\"\n1\n0\n3\n0\n1\n";
        append_uint(out, present);
        out += '\n';
        for (std::int64_t r = 0; r < c.values->length; ++r) {
            // A null is written by leaving its row out; `data_block` starts every row as absent
            // and so gives the null back.
            if (!c.valid(r)) continue;
            rec.int32(r + 1), rec.real(c.at(r)), rec.end();
            sink.spill();
        }
        rec.terminator();
        out += "$End";
        out += section;
        out += '\n';
    };
    for (const NumericColumn& c : vertex_data) data_section(c, "NodeData");
    for (const NumericColumn& c : face_data) data_section(c, "ElementData");
}

}  // namespace

std::string write_msh_file(const core::Mesh& mesh, bool ascii) {
    const MshPlan plan = plan_msh(mesh);
    ByteSink sink(nullptr);
    const std::size_t V = mesh.vertices().size(), F = mesh.triangles().size();
    // In binary this matches the record sizes: 8 + 24 bytes for a node and 8 + 3 * 8 for a
    // triangle. For 1000 vertices and 2000 triangles it asks for 256 + 32000 + 64000 = 96256
    // bytes. The text figures are estimates, and the buffer still grows when they fall short.
    sink.buf.reserve(256 + V * (ascii ? 64 : 32) + F * (ascii ? 48 : 32));
    write_msh_body(mesh, plan, ascii, sink);
    // A member of a local object is not moved on return by itself; without the move the whole file
    // would be copied.
    return std::move(sink.buf);
}

// The plan is made before the output file is opened, so a mesh that is refused never gets that
// far. `commit` is reached last, when the body and `finish` have both gone through without an
// exception.
void write_msh_path(const std::string& path, const core::Mesh& mesh, bool ascii) {
    const MshPlan plan = plan_msh(mesh);
    OutputFile file(path, 0);
    ByteSink sink(&file);
    write_msh_body(mesh, plan, ascii, sink);
    sink.finish();
    file.commit();
}

// ---- reader ----

namespace {

template <class T>
T load_at(const char* p) {
    T v;
    // Values in a file lie at any offset, so they are copied out rather than read through a cast
    // pointer. The bytes are taken in the machine's own order, which the marker check in
    // `mesh_format` has to match.
    std::memcpy(&v, p, sizeof v);
    return v;
}

class MshCursor {
public:
    // Only views the bytes, so they must outlive the cursor and every view it hands out.
    explicit MshCursor(std::string_view data) : data_(data) {}

    // Set by `mesh_format` and obeyed by the read_ methods. The text_ methods parse text whatever
    // it says, because names and data headers are text in binary files too.
    bool binary = false;

    void skip_space() {
        while (pos_ < data_.size() && is_ascii_space(data_[pos_])) ++pos_;
    }
    bool at_end() const { return pos_ >= data_.size(); }

    // Crosses line breaks, so numbers need not keep to any line layout. It stops before the
    // whitespace that ends the token and gives an empty view at the end of the data.
    std::string_view token() {
        skip_space();
        const std::size_t start = pos_;
        while (pos_ < data_.size() && !is_ascii_space(data_[pos_])) ++pos_;
        const std::string_view t = data_.substr(start, pos_ - start);
        if (!valid_utf8(t)) throw msh_error("bad or missing number");
        return t;
    }
    std::uint64_t text_u64() {
        std::uint64_t v;
        if (!parse_unsigned(token(), v)) throw msh_error("bad or missing number");
        return v;
    }
    std::uint8_t text_u8() {
        std::uint64_t v;
        if (!parse_unsigned(token(), v, 255)) throw msh_error("bad or missing number");
        return static_cast<std::uint8_t>(v);
    }
    std::int64_t text_i64() {
        std::int64_t v;
        if (!parse_signed(token(), v)) throw msh_error("bad or missing number");
        return v;
    }
    double text_f64() {
        const std::string_view t = token();
        double v;
        // The decimal grammar only: no hexadecimal, no stray characters.
        if (t.find_first_of("xX") != std::string_view::npos || !parse_float_text(t, v))
            throw msh_error("bad or missing number");
        return v;
    }
    // Leading whitespace is skipped across lines, so the result is never empty: a blank line is
    // passed over and the next line with content is taken.
    std::string text_line() {
        skip_space();
        if (at_end()) throw msh_error("file ends early");
        std::string_view line = raw_line();
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
        if (!valid_utf8(line)) throw msh_error("text line is not UTF-8");
        return std::string(line);
    }
    // The rest of the current line up to its line feed, which is passed.
    std::string_view raw_line() {
        std::size_t end = data_.find('\n', pos_);
        if (end == std::string_view::npos) end = data_.size();
        const std::string_view line = data_.substr(pos_, end - pos_);
        pos_ = end < data_.size() ? end + 1 : end;
        return line;
    }
    void skip_line_end() {
        // Binary values start right after this line feed. `skip_space` would not do here, since
        // the first bytes of a number can look like whitespace and would be lost.
        const std::size_t end = data_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? data_.size() : end + 1;
    }
    // A binary integer has 32 bits and is sign-extended; a text one may use all 64.
    std::int64_t read_int() {
        if (!binary) return text_i64();
        return load<std::int32_t>();
    }
    std::uint64_t read_size() {
        if (!binary) return text_u64();
        return load<std::uint64_t>();
    }
    double read_double() {
        if (!binary) return text_f64();
        return load<double>();
    }
    // Only the number of blocks is used. The total and the lowest and highest tag are read to get
    // past them and are not compared with what follows.
    std::uint64_t read_block_header() {
        const std::uint64_t n = read_size();
        read_size(), read_size(), read_size();
        return n;
    }
    template <class T>
    T load() {
        // `pos_` never exceeds the size, so this subtraction cannot wrap, whereas adding sizes to
        // a position might.
        if (data_.size() - pos_ < sizeof(T)) throw msh_error("file ends early");
        const T v = load_at<T>(data_.data() + pos_);
        pos_ += sizeof v;
        return v;
    }
    std::size_t remaining() const { return data_.size() - pos_; }
    // The next `n` bytes, which the caller has checked are there.
    const char* take(std::size_t n) {
        const char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::string_view data_;
    // At most data_.size() at all times; `remaining` and `load` subtract on the strength of that,
    // and `take` leaves it to the caller.
    std::size_t pos_ = 0;
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Removes every quote at both ends, not just one pair, and leaves those inside alone: ""a"b"
// becomes a"b.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// Invalid bytes become U+FFFD, one per byte.
std::string msh_lossy_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte suggests a length and `valid_utf8` has the last word, so a stray
        // continuation byte, guessed as 2, still fails. For the bytes 41 FF 42 the FF suggests 4,
        // which runs past the end; it alone is replaced and the B after it is kept.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}


// Nodes per element by Gmsh type number, 0 for a type outside the table. The largest entry is 56,
// the size of the node arrays in `element` and `element_block`; a larger entry would need those
// arrays to grow.
int element_nodes(std::int64_t type) {
    static constexpr int kNodes[32] = {0,  2,  3,  4,  4,  8,  6,  5,  3,  6,  9,  10, 27, 18, 14, 1,
                                       8,  20, 15, 13, 9,  10, 12, 15, 15, 21, 4,  5,  6,  20, 35, 56};
    return type >= 1 && type <= 31 ? kNodes[type] : 0;
}

// Triangles made from one element of a type: a triangle, a quadrangle split in two, or none.
std::uint32_t element_triangles(std::int64_t type) {
    // Types 9, 10 and 16 have extra nodes on edges or inside, but their corners come first and
    // only those are used. Any other type, a line or a tetrahedron for instance, is read and
    // checked yet adds no triangle.
    if (type == 2 || type == 9) return 1;
    if (type == 3 || type == 10 || type == 16) return 2;
    return 0;
}

// Room for `more` elements in a list that grows by whole blocks: a single block is held at its size,
// so the mesh takes the list as it is, and many blocks still grow it by half at a time. Fresh room
// is asked for in huge pages.
template <class T>
void make_room(std::vector<T>& list, std::size_t more) {
    const std::size_t need = list.size() + more;
    if (need <= list.capacity()) return;
    // An empty list is reserved at exactly `more`. A full list of 1000 asked for 100 more gets
    // 1500 rather than 1100, so many small blocks do not copy the list each time.
    list.reserve(std::max(need, list.capacity() + list.capacity() / 2));
    columnar::advise_huge_pages(list.data() + list.size(), (list.capacity() - list.size()) * sizeof(T));
}

// The first number is multiplied before the two are joined, because a bare exclusive or would give
// (1, 2) and (2, 1) the same hash.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(p.second));
    }
};

// One component of a data section with an entry per vertex or triangle. A row whose `present` is 0
// ends up null, whatever `values` holds there.
struct DataColumn {
    std::string name;
    std::vector<double> values;
    std::vector<std::uint8_t> present;
};

// Marks both a tag not found and the end of a triangle chain, so no real row may have this number.
// The limits on nodes and triangles keep the highest index one below it.
constexpr std::uint32_t kMshNone = UINT32_MAX;

// Tags to numbers. Files mostly number their nodes and elements 1, 2, 3, ...: those tags index a plain
// array, which grows only with the entries actually stored; scattered tags go to a hash map.
class TagMap {
public:
    std::uint32_t find(std::uint64_t tag) const {
        // A tag below the array's size is never in the hash map, since `grow` moves such entries
        // over. One look is therefore enough, and an empty slot already reads as `kMshNone`.
        if (tag < dense_.size()) return dense_[tag];
        const auto it = sparse_.find(tag);
        return it == sparse_.end() ? kMshNone : it->second;
    }
    // Makes room in the plain array for a block of `adding` tags up to `highest` when they would go
    // there one by one too.
    void prepare(std::uint64_t highest, std::uint64_t adding) {
        // In an empty map, 5000 tags up to 5000 pass, as 5000 < 2 * 5000 + 1024, and the array is
        // sized once. Ten tags up to 1000000 do not and are left to the hash map.
        if (highest >= dense_.size() && highest < 2 * (stored_ + adding) + 1024) grow(highest);
    }
    void set(std::uint64_t tag, std::uint32_t value) {
        if (tag < dense_.size()) {
            // Only an empty slot adds to the count; setting a known tag again replaces its value.
            stored_ += dense_[tag] == kMshNone;
            dense_[tag] = value;
        } else {
            slot(tag) = value;
        }
    }
    // The slot of `tag`, kNone when new.
    std::uint32_t& slot(std::uint64_t tag) {
        // The array may reach about twice the number of stored tags plus 1024. With 10 stored, tag
        // 1043 still grows it while tag 1044 goes to the hash map, so one huge tag cannot claim a
        // huge array.
        if (tag >= dense_.size() && tag < 2 * stored_ + 1024) grow(tag);
        if (tag < dense_.size()) {
            // The slot counts as filled before anything is in it, so the caller must write through
            // the reference. It must do so before the next call too, as growing the array moves
            // the slots.
            stored_ += dense_[tag] == kMshNone;
            return dense_[tag];
        }
        auto [it, added] = sparse_.try_emplace(tag, kMshNone);
        stored_ += added;
        return it->second;
    }

private:
    void grow(std::uint64_t tag) {
        const std::size_t old = dense_.size();
        // At least doubling keeps repeated growth cheap: a size of 1000 asked for tag 1000 becomes
        // 2000, not 1001.
        dense_.resize(std::max<std::size_t>(static_cast<std::size_t>(tag) + 1, 2 * old), kMshNone);
        for (auto it = sparse_.begin(); it != sparse_.end();) {
            // Entries the larger array now covers have to move, or `find` would see an empty slot
            // and miss them.
            if (it->first < dense_.size()) {
                dense_[it->first] = it->second;
                it = sparse_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<std::uint32_t> dense_;
    std::unordered_map<std::uint64_t, std::uint32_t> sparse_;
    std::uint64_t stored_ = 0;
};

// Elements with consecutive tags whose triangles follow one another, `per` triangles each.
struct ElementRun {
    // The i-th element of a run has tag first_tag + i and rows from first_row + i * per. A run
    // from tag 10 at row 0 with `per` 2 puts tag 12 on rows 4 and 5.
    std::uint64_t first_tag;
    std::uint32_t first_row, count, per;
};

// Triangles from `first_row` up to the next run's first row belong to physical group `group`.
struct GroupRun {
    std::uint32_t first_row;
    // Index into `MshReader::groups`, or -1 for triangles in no group.
    std::int32_t group;
};

struct MshReader {
    explicit MshReader(std::string_view data) : cursor(data) {}

    MshCursor cursor;
    int version = 0;  // 0 none, 2, 41
    std::vector<core::Vec3> vertices;
    std::vector<core::Triangle> triangles;
    TagMap node_index;
    // Element tags of the triangles, in runs; only element data looks tags up, so the map from a tag
    // to its triangles is made from the runs when the first such section comes.
    std::vector<ElementRun> element_runs;
    // Number of leading entries of `element_runs` already in `element_head`. Those runs are closed
    // for good, and `note_element` starts a new one after them.
    std::size_t runs_indexed = 0;
    // Triangles of one element tag: the newest one, then a chain through `next_row`.
    TagMap element_head;
    std::vector<std::uint32_t> next_row;
    // From (dimension, entity tag) to the entity's physical tag. `entities` fills it and
    // `elements` reads it, so in a 4.1 file the entities must come first for the groups to be
    // found.
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::int64_t, PairHash> entity_physical;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::string, PairHash> physical_names;
    // Distinct (dimension, physical tag) pairs in order of first use; `group_number` is the way
    // back from a pair to its index here.
    std::vector<std::pair<std::int64_t, std::int64_t>> groups;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::int32_t, PairHash> group_number;
    std::vector<GroupRun> group_runs;
    std::vector<DataColumn> vertex_columns, face_columns;
    std::unordered_map<std::string, std::size_t> vertex_column_at, face_column_at;

    [[noreturn, gnu::noinline, gnu::cold]] static void unknown_node(std::uint64_t element, std::uint64_t tag) {
        throw msh_error("element " + std::to_string(element) + " has unknown node " + std::to_string(tag));
    }
    std::uint32_t node(std::uint64_t element, std::uint64_t tag) {
        const std::uint32_t v = node_index.find(tag);
        if (v == kMshNone) [[unlikely]]
            unknown_node(element, tag);
        return v;
    }

    void mesh_format() {
        const std::string version_text(cursor.token());
        const std::uint8_t file_type = cursor.text_u8();
        const std::uint8_t data_size = cursor.text_u8();
        if (version_text == "4.1" && file_type == 1) {
            // The marker begins straight after this line's feed and is loaded as raw bytes.
            // `binary` is set once it has been checked, and from then on the read_ methods take
            // binary values.
            cursor.skip_line_end();
            if (data_size != 8) throw msh_error("only little-endian binary with 8-byte sizes is read");
            if (cursor.load<std::int32_t>() != 1) throw msh_error("only little-endian binary with 8-byte sizes is read");
            cursor.binary = true;
            version = 41;
        } else if (version_text == "4.1") {
            version = 41;
        } else if (version_text.size() >= 2 && version_text.compare(0, 2, "2.") == 0 && file_type == 0) {
            version = 2;
        } else {
            throw msh_error("version " + version_text + " " + (file_type == 0 ? "ASCII" : "binary") + " is not read");
        }
    }

    void physical_names_section() {
        const std::uint64_t n = cursor.text_u64();
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t dim = cursor.text_i64();
            const std::int64_t tag = cursor.text_i64();
            const std::string line = cursor.text_line();
            // The name is the rest of the line, spaces included, without its outer quotes. If a
            // pair of dimension and tag comes twice, the later name wins.
            physical_names[{dim, tag}] = std::string(strip_quotes(line));
        }
    }

    void entities() {
        std::uint64_t counts[4];
        for (auto& c : counts) c = cursor.read_size();
        for (int dim = 0; dim < 4; ++dim)
            for (std::uint64_t i = 0; i < counts[dim]; ++i) {
                const std::int64_t tag = cursor.read_int();
                // A point is given by three coordinates, every other entity by the six numbers of
                // its box. They are read only to get past them.
                for (int k = 0; k < (dim == 0 ? 3 : 6); ++k) cursor.read_double();
                const std::uint64_t nphys = cursor.read_size();
                // Only the first physical tag is kept, and without its sign: an entity listing -5
                // and 8 belongs to group 5.
                std::optional<std::int64_t> first;
                for (std::uint64_t k = 0; k < nphys; ++k) {
                    const std::int64_t p = cursor.read_int();
                    if (!first) first = p;
                }
                // Points have no list of bounding entities, so reading one here would eat the
                // start of the next record.
                if (dim > 0) {
                    const std::uint64_t nb = cursor.read_size();
                    for (std::uint64_t k = 0; k < nb; ++k) cursor.read_int();
                }
                // The magnitude of the lowest tag does not fit: it stays as it is and is shown unsigned.
                if (first) entity_physical[{dim, tag}] = *first < 0 && *first != INT64_MIN ? -*first : *first;
            }
    }

    void add_node(std::uint64_t tag, const core::Vec3& v) {
        if (vertices.size() >= kMshNone) throw msh_error("more nodes than a mesh can index");
        // A tag that comes twice points to its newest vertex from here on; the earlier vertex
        // stays in the mesh and triangles already made keep it.
        node_index.slot(tag) = static_cast<std::uint32_t>(vertices.size());
        vertices.push_back(v);
    }

    // A binary block of `n` nodes that the data holds whole, read at once; false when it is not there
    // whole (or would index too many vertices), for the node by node read to fail where it should.
    bool node_block(std::int64_t dim, std::int64_t parametric, std::uint64_t n) {
        // Bytes of coordinates per node: 24 for x, y and z, plus 8 per dimension when the block is
        // parametric. On a parametric surface that makes 24 + 16 = 40.
        const std::uint64_t stride = 24 + (parametric == 1 && dim > 0 ? 8 * static_cast<std::uint64_t>(dim) : 0);
        const std::size_t left = cursor.remaining();
        // Dividing the bytes left, instead of multiplying `n`, keeps a huge count from wrapping
        // and passing the test. The cursor has not moved yet, so after a false the slower read
        // starts at the same place.
        if (!cursor.binary || n > left / (8 + stride) || n > kMshNone - vertices.size()) return false;
        const char* tags = cursor.take(n * 8);
        const char* xyz = cursor.take(n * stride);
        std::uint64_t highest = 0;
        // A first pass finds the highest tag, so the array can be sized once before any tag is
        // stored.
        for (std::uint64_t i = 0; i < n; ++i) highest = std::max(highest, load_at<std::uint64_t>(tags + 8 * i));
        node_index.prepare(highest, n);
        make_room(vertices, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            // The index is the size before the vertex is added, so this line has to come before
            // the `push_back`.
            node_index.set(load_at<std::uint64_t>(tags + 8 * i), static_cast<std::uint32_t>(vertices.size()));
            const char* p = xyz + i * stride;
            vertices.push_back({load_at<double>(p), load_at<double>(p + 8), load_at<double>(p + 16)});
        }
        return true;
    }

    void nodes() {
        if (version == 41) {
            const std::uint64_t blocks = cursor.read_block_header();
            std::vector<std::uint64_t> tags;
            for (std::uint64_t b = 0; b < blocks; ++b) {
                const std::int64_t dim = cursor.read_int();
                cursor.read_int();
                const std::int64_t parametric = cursor.read_int();
                const std::uint64_t n = cursor.read_size();
                if (node_block(dim, parametric, n)) continue;
                tags.clear();
                // The list grows as tags are really read instead of being sized from the count, so
                // a false count runs into the end of the data before it can claim much memory.
                for (std::uint64_t i = 0; i < n; ++i) tags.push_back(cursor.read_size());
                for (std::uint64_t tag : tags) {
                    core::Vec3 v;
                    for (double& c : v) c = cursor.read_double();
                    if (parametric == 1)
                        for (std::int64_t k = 0; k < dim; ++k) cursor.read_double();
                    add_node(tag, v);
                }
            }
        } else {
            const std::uint64_t n = cursor.text_u64();
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t tag = cursor.text_u64();
                core::Vec3 v;
                for (double& c : v) c = cursor.text_f64();
                add_node(tag, v);
            }
        }
    }

    // Files give whole blocks of one element type: a block's tags extend one run as a rule.
    void note_element(std::uint64_t tag, std::uint32_t per) {
        // The row is the current triangle count, so this must run before the element's triangles
        // are added; the same holds for `note_group`.
        const auto row = static_cast<std::uint32_t>(triangles.size());
        // A run already in the index is not extended: the index would miss the rest.
        if (element_runs.size() > runs_indexed) {
            ElementRun& r = element_runs.back();
            // Tags count on modulo 2^64, as the index reads them back.
            const std::uint64_t next_row_of_run = std::uint64_t{r.first_row} + std::uint64_t{r.count} * per;
            // With a run from tag 10 at row 0, `per` 2 and `count` 2, tag 12 at row 4 fits: 12 -
            // 10 = 2 and 0 + 2 * 2 = 4. A gap in the tags or a change of element kind starts a new
            // run.
            if (r.per == per && tag - r.first_tag == r.count && next_row_of_run == row) {
                ++r.count;
                return;
            }
        }
        element_runs.push_back({tag, row, 1, per});
    }

    void note_group(std::int32_t group) {
        if (group_runs.empty() || group_runs.back().group != group)
            group_runs.push_back({static_cast<std::uint32_t>(triangles.size()), group});
    }

    // The triangles of an element whose node tags are all known.
    void make_triangles(std::uint64_t tag, std::int64_t type, std::int32_t group, const std::uint32_t* nodes) {
        const std::uint32_t per = element_triangles(type);
        if (per == 0) return;
        if (triangles.size() + per > kMshNone) throw msh_error("more triangles than a mesh can index");
        note_group(group);
        note_element(tag, per);
        triangles.push_back({nodes[0], nodes[1], nodes[2]});
        // A quadrangle is split along the diagonal from its first to its third corner: 5, 6, 7, 8
        // gives (5, 6, 7) and (5, 7, 8), both turning the same way.
        if (per == 2) triangles.push_back({nodes[0], nodes[2], nodes[3]});
    }

    void element(std::uint64_t tag, std::int64_t type, std::int32_t group) {
        const int n = element_nodes(type);
        // Without a node count there is no telling where the next element starts, so an unknown
        // type ends the read instead of being skipped.
        if (n == 0) throw msh_error("unsupported element type " + std::to_string(type));
        std::uint32_t nodes[56];
        for (int i = 0; i < n; ++i) nodes[i] = node(tag, cursor.read_size());
        make_triangles(tag, type, group, nodes);
    }

    // A binary block of `n` elements that the data holds whole, read at once; false when it is not
    // there whole, for the element by element read to fail where it should.
    bool element_block(std::int64_t type, std::uint64_t n, std::int32_t group) {
        const auto nodes = static_cast<std::size_t>(element_nodes(type));
        const std::size_t record = 8 * (1 + nodes);
        const std::uint32_t per = element_triangles(type);
        // The test against the bytes left comes before n * per, which by then is too small to
        // wrap. An unknown type also returns false, and `element` then reports it.
        if (!cursor.binary || nodes == 0 || n > cursor.remaining() / record || n * per > kMshNone - triangles.size())
            return false;
        const char* p = cursor.take(n * record);
        if (per == 0) {
            // The nodes are looked up for the check alone, so a line or solid with an unknown node
            // fails here just as it does in `element`.
            for (std::uint64_t i = 0; i < n; ++i, p += record)
                for (std::size_t k = 0; k < nodes; ++k)
                    node(load_at<std::uint64_t>(p), load_at<std::uint64_t>(p + 8 + 8 * k));
            return true;
        }
        // An empty block must not reach `note_group`, or it would open a group run with no
        // triangles in it.
        if (n == 0) return true;
        make_room(triangles, n * per);
        note_group(group);
        // Only type 2 gets here with three nodes; the three-node line has left above with no
        // triangles. The limit on triangles was tested for the whole block, so it is not tested
        // again for each one.
        if (nodes == 3) {
            for (std::uint64_t i = 0; i < n; ++i, p += record) {
                const auto tag = load_at<std::uint64_t>(p);
                const std::uint32_t a = node(tag, load_at<std::uint64_t>(p + 8));
                const std::uint32_t b = node(tag, load_at<std::uint64_t>(p + 16));
                const std::uint32_t c = node(tag, load_at<std::uint64_t>(p + 24));
                note_element(tag, 1);
                triangles.push_back({a, b, c});
            }
            return true;
        }
        std::uint32_t corners[56];
        for (std::uint64_t i = 0; i < n; ++i, p += record) {
            const auto tag = load_at<std::uint64_t>(p);
            for (std::size_t k = 0; k < nodes; ++k) corners[k] = node(tag, load_at<std::uint64_t>(p + 8 + 8 * k));
            make_triangles(tag, type, group, corners);
        }
        return true;
    }

    // The map from element tags to their triangles, brought up to the triangles made so far.
    void index_elements() {
        // Every triangle belongs to a run, so each entry added here is given its value by the loop
        // below.
        next_row.resize(triangles.size());
        for (; runs_indexed < element_runs.size(); ++runs_indexed) {
            const ElementRun& r = element_runs[runs_indexed];
            for (std::uint32_t i = 0; i < r.count; ++i) {
                // A tag not seen before starts at `kMshNone`, which then becomes the end of its
                // chain.
                std::uint32_t& head = element_head.slot(r.first_tag + i);
                for (std::uint32_t k = 0; k < r.per; ++k) {
                    const std::uint32_t row = r.first_row + i * r.per + k;
                    // Each row goes in front of the chain. A quadrangle on rows 4 and 5 leaves
                    // next_row[5] = 4 with the head at 5; if the tag returns on row 9, that row
                    // points to 5 and becomes the head.
                    next_row[row] = head;
                    head = row;
                }
            }
        }
    }

    // Gives each distinct pair the next free number on first use and the same one afterwards, or
    // -1 for no group, the value that later becomes a null.
    std::int32_t group_of(std::optional<std::pair<std::int64_t, std::int64_t>> g) {
        if (!g) return -1;
        const auto [it, added] = group_number.try_emplace(*g, static_cast<std::int32_t>(groups.size()));
        if (added) groups.push_back(*g);
        return it->second;
    }

    void elements() {
        if (version == 41) {
            const std::uint64_t blocks = cursor.read_block_header();
            for (std::uint64_t b = 0; b < blocks; ++b) {
                const std::int64_t dim = cursor.read_int();
                const std::int64_t entity = cursor.read_int();
                const std::int64_t type = cursor.read_int();
                const std::uint64_t n = cursor.read_size();
                std::optional<std::pair<std::int64_t, std::int64_t>> physical;
                // An entity that was not listed, or was listed without a physical tag, leaves its
                // elements in no group.
                if (const auto it = entity_physical.find({dim, entity}); it != entity_physical.end())
                    physical = std::pair{dim, it->second};
                const std::int32_t group = group_of(physical);
                if (element_block(type, n, group)) continue;
                for (std::uint64_t i = 0; i < n; ++i) {
                    const std::uint64_t tag = cursor.read_size();
                    element(tag, type, group);
                }
            }
        } else {
            const std::uint64_t n = cursor.text_u64();
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t tag = cursor.read_size();
                const std::int64_t type = cursor.text_i64();
                const std::uint64_t ntags = cursor.text_u64();
                std::optional<std::pair<std::int64_t, std::int64_t>> physical;
                for (std::uint64_t k = 0; k < ntags; ++k) {
                    const std::int64_t t = cursor.text_i64();
                    // In 2.x the first tag of an element is its physical group, 0 meaning none;
                    // the rest are read past. The dimension is taken as 2, so names are looked up
                    // among those of surfaces.
                    if (k == 0 && t != 0) physical = std::pair<std::int64_t, std::int64_t>{2, t};
                }
                element(tag, type, group_of(physical));
            }
        }
    }

    void data_block(bool node_data) {
        // The header holds three counted lists: strings, reals and integers. The first string
        // names the column, the second integer is the number of components and the third the
        // number of entries; lists too short for these leave "data", 1 and 0.
        const std::uint64_t nstring = cursor.text_u64();
        std::string view = "data";
        for (std::uint64_t i = 0; i < nstring; ++i) {
            const std::string line = cursor.text_line();
            if (i == 0) view = std::string(strip_quotes(line));
        }
        const std::uint64_t nreal = cursor.text_u64();
        for (std::uint64_t i = 0; i < nreal; ++i) cursor.text_f64();
        const std::uint64_t nint = cursor.text_u64();
        std::uint64_t components = 1, entries = 0;
        for (std::uint64_t i = 0; i < nint; ++i) {
            const std::uint64_t v = cursor.text_u64();
            if (i == 1) components = v;
            if (i == 2) entries = v;
        }
        if (cursor.binary) cursor.skip_line_end();
        const std::size_t rows = node_data ? vertices.size() : triangles.size();
        // The component count comes from the file and sizes every new column at once: each column holds
        // a value and a flag per row besides its own record and name.
        const std::uint64_t column_bytes = std::uint64_t{rows} * (sizeof(double) + 1) + sizeof(DataColumn) + view.size() + 32;
        check_mesh_memory(components, column_bytes, "MSH: data component count");
        std::vector<DataColumn> columns(components);
        for (std::uint64_t c = 0; c < components; ++c) {
            // A single component keeps the plain name, while a section "v" with three components
            // becomes v_0, v_1 and v_2.
            columns[c].name = components == 1 ? view : view + "_" + std::to_string(c);
            columns[c].values.assign(rows, 0.0);
            columns[c].present.assign(rows, 0);
        }
        auto store = [&](std::uint32_t r, std::uint64_t c, double v) {
            // Rows made after this section are not its rows; the column length check refuses it.
            if (r >= rows) return;
            columns[c].values[r] = v;
            columns[c].present[r] = 1;
        };
        if (node_data) {
            for (std::uint64_t e = 0; e < entries; ++e) {
                const auto key = static_cast<std::uint64_t>(cursor.read_int());
                const std::uint32_t r = node_index.find(key);
                if (r == kMshNone) throw msh_error("data for unknown node " + std::to_string(key));
                // If a node comes back in a later entry, the later values replace the earlier
                // ones.
                for (std::uint64_t c = 0; c < components; ++c) store(r, c, cursor.read_double());
            }
        } else {
            // An element tag may stand for many triangles (elements sharing a tag), and may come back in
            // many entries: only its last entry is spread over its triangles, so the work stays linear.
            index_elements();
            std::vector<std::uint64_t> tags;
            std::vector<double> values;
            TagMap last_entry;
            for (std::uint64_t e = 0; e < entries; ++e) {
                const auto key = static_cast<std::uint64_t>(cursor.read_int());
                // Values lie in one flat list, entry after entry: component c of entry e is at e *
                // components + c.
                for (std::uint64_t c = 0; c < components; ++c) values.push_back(cursor.read_double());
                // Entry numbers are stored in 32 bits, where the highest value already means not
                // found.
                if (e >= kMshNone) throw msh_error("more data entries than can be read");
                tags.push_back(key);
                last_entry.slot(key) = static_cast<std::uint32_t>(e);
            }
            for (std::size_t e = 0; e < tags.size(); ++e) {
                // For tags 4, 9, 4 the last entry of 4 is number 2, so entry 0 is passed over and
                // each chain is walked once.
                if (last_entry.find(tags[e]) != e) continue;
                // A tag that made no triangles has no chain, so data for a line or solid is
                // dropped quietly, unlike data for an unknown node, which is an error.
                for (std::uint32_t r = element_head.find(tags[e]); r != kMshNone; r = next_row[r])
                    for (std::uint64_t c = 0; c < components; ++c) store(r, c, values[e * components + c]);
            }
        }
        std::vector<DataColumn>& list = node_data ? vertex_columns : face_columns;
        auto& place = node_data ? vertex_column_at : face_column_at;
        for (DataColumn& c : columns) {
            const auto [it, fresh] = place.try_emplace(c.name, list.size());
            // A later section with the same name replaces the whole column and keeps its place in
            // the order; rows of the two are not merged.
            if (fresh) list.push_back(std::move(c));
            else list[it->second] = std::move(c);
        }
    }

    void find_end(const std::string& name) {
        const std::string end = "$End" + name;
        // Passes over whatever the section's parser left unread. For a section with no parser that
        // is its entire content, which is how unknown sections are skipped.
        for (;;) {
            cursor.skip_space();
            if (cursor.at_end()) throw msh_error("no " + end);
            if (trim_ascii(cursor.raw_line()) == end) return;
        }
    }

    core::Mesh read() {
        for (;;) {
            cursor.skip_space();
            if (cursor.at_end()) break;
            const std::string_view line = trim_ascii(cursor.raw_line());
            if (line.empty() || line[0] != '$') throw msh_error("expected a $section");
            const std::string name = msh_lossy_utf8(line.substr(1));
            if (name == "MeshFormat") mesh_format();
            else if (name == "PhysicalNames") physical_names_section();
            else if (name == "Entities") entities();
            else if (name == "Nodes") nodes();
            else if (name == "Elements") elements();
            else if (name == "NodeData") data_block(true);
            else if (name == "ElementData") data_block(false);
            find_end(name);
        }
        if (version == 0) throw msh_error("no $MeshFormat");
        // Counted before the move below, after which the list can no longer be relied on for it;
        // the last group run ends at this row.
        const std::size_t nt = triangles.size();
        core::Mesh mesh = make_mesh(std::move(vertices), std::move(triangles));
        NamedColumns vertex, face;
        bool any = false;
        // When no triangle is in a group the mesh gets no "physical" column at all, rather than
        // one full of nulls.
        for (const GroupRun& r : group_runs) any = any || r.group >= 0;
        if (any) {
            std::vector<std::string> texts;
            for (const auto& g : groups) {
                if (version == 41 && g.second == INT64_MIN) {
                    // The text is 9223372036854775808, the magnitude that a signed 64-bit number
                    // cannot hold.
                    texts.push_back(std::to_string(static_cast<std::uint64_t>(g.second)));
                    continue;
                }
                const auto it = physical_names.find(g);
                // A group without a name is shown by its number: tag 5 with no entry among the
                // names gives "5".
                texts.push_back(it != physical_names.end() ? it->second : std::to_string(g.second));
            }
            columnar::StringBuilder column;
            for (std::size_t k = 0; k < group_runs.size(); ++k) {
                // A run lasts until the next one starts. The first begins at row 0, as the first
                // triangle always notes its group, so the column gets exactly one entry per
                // triangle.
                const std::size_t end = k + 1 < group_runs.size() ? group_runs[k + 1].first_row : nt;
                const std::int32_t g = group_runs[k].group;
                for (std::size_t i = group_runs[k].first_row; i < end; ++i) {
                    if (g < 0) column.append_null();
                    else column.append(texts[static_cast<std::size_t>(g)]);
                }
            }
            // Data columns of the same name take its place.
            face.emplace_back("physical", column.finish());
        }
        auto array = [](DataColumn& c) {
            std::vector<bool> valid(c.present.begin(), c.present.end());
            // The values are moved out, so each column can be turned into an array only once.
            return columnar::make_float64_array(std::move(c.values), &valid);
        };
        for (DataColumn& c : vertex_columns) vertex.emplace_back(c.name, array(c));
        for (DataColumn& c : face_columns) face.emplace_back(c.name, array(c));
        return add_columns(std::move(mesh), vertex, face);
    }
};

}  // namespace

// The reader views `bytes` only during the call; coordinates and names are copied out, so the
// caller may free them once the mesh is returned.
core::Mesh read_msh_file(std::string_view bytes) { return MshReader(bytes).read(); }

namespace {

struct StorageRelease {
    // The size passed to `acquire_storage`, carried along because giving the storage back takes it
    // as well as the pointer.
    std::size_t bytes;
    void operator()(char* data) const noexcept { columnar::release_storage(data, bytes); }
};

}  // namespace

core::Mesh read_msh_input(InputFile& file) {
    return read_unchanged(file, [&]() -> core::Mesh {
        // A regular file is read into memory that is not cleared first; it is never mapped, as a file
        // cut short by another program while mapped would end the process rather than the read.
        const std::uint64_t size = file.size();
        if (size == 0 || size > SIZE_MAX) return read_msh_file(file.read_all());
        // Storage written whole before it is read: in huge pages, and a file read again reuses it.
        const auto length = static_cast<std::size_t>(size);
        const std::unique_ptr<char, StorageRelease> bytes(static_cast<char*>(columnar::acquire_storage(length)),
                                                          StorageRelease{length});
        std::size_t filled = 0;
        // One call may return fewer bytes than asked for, so reading goes on from where it
        // stopped. A return of 0 means the file ended before its stated size, and only the bytes
        // really read are parsed.
        while (filled < size) {
            const std::size_t n =
                file.read_some_at(filled, bytes.get() + filled, static_cast<std::size_t>(size) - filled);
            if (n == 0) break;
            filled += n;
        }
        return read_msh_file(std::string_view(bytes.get(), filled));
    });
}

}  // namespace orvanta::io
