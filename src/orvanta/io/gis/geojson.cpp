#include "orvanta/io/gis/geojson.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/gis/polygons.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::io {

using core::Vec3;
using json::Member;
using json::Value;

namespace {

// Nesting the reader accepts: 127 levels, a 128th fails.
constexpr std::size_t kGeoJsonDepth = 127;

[[noreturn]] void geojson_fail(std::string text) { throw FileFormatError::geojson(std::move(text)); }

// Where the first container deeper than `max_depth` opens, for the message of a too-deep text.
std::size_t too_deep_position(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i + 1;
        } else if (c == ']' || c == '}') {
            if (depth) --depth;
        }
    }
    return text.size();
}

Value parse_text(std::string_view text) {
    // The JSON grammar has no byte-order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        geojson_fail("expected value, found a byte-order mark at line 1 column 1");
    try {
        return json::parse(text, kGeoJsonDepth);
    } catch (const json::JsonError& e) {
        std::string message = e.display();
        if (message.starts_with("JSON nested deeper")) {
            const auto [line, column] = json::line_column(text, too_deep_position(text, kGeoJsonDepth));
            message += " at line " + std::to_string(line) + " column " + std::to_string(column);
        }
        geojson_fail(std::move(message));
    }
}

// ---- checks of the features and properties members, over the members in text order ----

struct KeyOrder {
    std::string_view text;
    std::vector<std::size_t> path;

    [[noreturn]] void refuse(const json::JsonError& e) {
        geojson_fail(json::placed(e, text, path).display());
    }

    void object(const Value& v) {
        if (!v.is_object()) refuse(json::invalid_type(v, "struct Order"));
        bool seen_features = false, seen_properties = false;
        const auto& members = v.members();
        for (std::size_t m = 0; m < members.size(); ++m) {
            const Member& member = members[m];
            path.push_back(m);
            if (member.name == "features") {
                if (seen_features) refuse(json::duplicate_field("features"));
                seen_features = true;
                if (!member.value.is_array()) refuse(json::invalid_type(member.value, "a sequence"));
                const auto& items = member.value.items();
                for (std::size_t i = 0; i < items.size(); ++i) {
                    path.push_back(i);
                    object(items[i]);
                    path.pop_back();
                }
            } else if (member.name == "properties") {
                if (seen_properties) refuse(json::duplicate_field("properties"));
                seen_properties = true;
                if (!member.value.is_null() && !member.value.is_object())
                    refuse(json::invalid_type(member.value, "an object"));
            }
            path.pop_back();
        }
    }
};

// Every feature gets a cell of every property name, so a file of features each with a name of its own
// declares names x features cells; they are weighed against memory before any column is built.
void check_property_memory(std::uint64_t features, std::uint64_t names) {
    std::uint64_t limit = core::physical_memory_bytes();
    if (const auto available = core::available_memory_bytes(); available && *available < limit) limit = *available;
    std::uint64_t cells = 0, bytes = 0;
    if (__builtin_mul_overflow(features, names, &cells) || __builtin_mul_overflow(cells, 16, &bytes) || bytes > limit)
        geojson_fail("properties too large for the available memory");
}

// ---- compact JSON text of values ----

std::string number_text(const Value& v) {
    if (v.kind() == Value::Kind::Unsigned) return std::to_string(v.as_unsigned());
    if (v.kind() == Value::Kind::Signed) return std::to_string(v.as_signed());
    return json_number(v.as_double());
}

void append_compact(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case Value::Kind::Unsigned:
        case Value::Kind::Signed:
        case Value::Kind::Float: out += number_text(v); return;
        case Value::Kind::String: append_json_string(out, v.as_string()); return;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& item : v.items()) {
                if (!first) out += ',';
                first = false;
                append_compact(out, item);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const Member* m : json::unique_members(v)) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, m->name);
                out += ':';
                append_compact(out, m->value);
            }
            out += '}';
            return;
        }
    }
}

// ---- property values ----

// One feature's value of one property, as the columns need it. A text, or an array or object kept as
// its compact text (under the kind Array), is a stretch of the owning property's bytes. Sixteen bytes,
// as a file holds one for every property of every feature.
struct Cell {
    std::uint64_t bits;       // the number, the boolean, or where the text starts
    std::uint64_t size : 56;  // the text's length
    Value::Kind kind : 8;

    Cell(Value::Kind k = Value::Kind::Null, std::uint64_t b = 0, std::uint64_t n = 0)
        : bits(b), size(n), kind(k) {}
};
static_assert(sizeof(Cell) == 16);

bool is_number(Value::Kind k) {
    return k == Value::Kind::Unsigned || k == Value::Kind::Signed || k == Value::Kind::Float;
}

double number_of(const Cell& c) {
    if (c.kind == Value::Kind::Unsigned) return static_cast<double>(c.bits);
    if (c.kind == Value::Kind::Signed) return static_cast<double>(std::bit_cast<std::int64_t>(c.bits));
    return std::bit_cast<double>(c.bits);
}

std::string number_text(const Cell& c) {
    if (c.kind == Value::Kind::Unsigned) return std::to_string(c.bits);
    if (c.kind == Value::Kind::Signed) return std::to_string(std::bit_cast<std::int64_t>(c.bits));
    return json_number(std::bit_cast<double>(c.bits));
}

// The values one property takes, feature by feature; a feature without the property has none.
struct PropertyValues {
    std::vector<Cell> cells;
    // The row of each cell, ascending; not kept while every row so far has a cell (the cell's own index).
    std::vector<std::uint64_t> rows;
    bool dense = true;
    std::string bytes;

    std::uint64_t row_of(std::size_t cell) const { return dense ? cell : rows[cell]; }

    // Of two values in one feature, the later stands.
    void set(std::uint64_t row, const Cell& cell) {
        const std::size_t n = cells.size();
        if (n && row_of(n - 1) == row) {
            cells.back() = cell;
            return;
        }
        if (dense && row != n) {
            rows.resize(n);
            std::iota(rows.begin(), rows.end(), std::uint64_t{0});
            dense = false;
        }
        if (!dense) rows.push_back(row);
        cells.push_back(cell);
    }
    Cell text(Value::Kind kind, std::string_view s) {
        // A cell keeps 56 bits of length, more than any address space holds.
        if (std::uint64_t{s.size()} >> 56) throw std::bad_alloc();
        const Cell c{kind, bytes.size(), s.size()};
        bytes.append(s);
        return c;
    }
    std::string_view text_of(const Cell& c) const { return std::string_view(bytes).substr(c.bits, c.size); }

    Cell cell_of(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Null: return {};
            case Value::Kind::Bool: return {Value::Kind::Bool, v.as_bool()};
            case Value::Kind::Unsigned: return {Value::Kind::Unsigned, v.as_unsigned()};
            case Value::Kind::Signed:
                return {Value::Kind::Signed, std::bit_cast<std::uint64_t>(v.as_signed())};
            case Value::Kind::Float: return {Value::Kind::Float, std::bit_cast<std::uint64_t>(v.as_double())};
            case Value::Kind::String: return text(Value::Kind::String, v.as_string());
            default: {
                std::string compact;
                append_compact(compact, v);
                return text(Value::Kind::Array, compact);
            }
        }
    }
};

// The property names in first-seen order, each with its values.
struct Properties {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> names;
    std::vector<PropertyValues> values;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index;
    // The property at each member position of the last object read: features mostly repeat it.
    std::vector<std::size_t> last;

    PropertyValues& of(std::string_view name, std::size_t position) {
        if (position < last.size() && names[last[position]] == name) return values[last[position]];
        std::size_t k = names.size();
        if (const auto it = index.find(name); it != index.end()) {
            k = it->second;
        } else {
            names.emplace_back(name);
            values.emplace_back();
            index.emplace(std::string(name), k);
        }
        if (position >= last.size()) last.resize(position + 1);
        last[position] = k;
        return values[k];
    }
};

// A float64 column when every value that is not missing is a number, a bool column when every one is a
// boolean, a text column otherwise.
columnar::ArrayPtr property_column(const PropertyValues& values, std::size_t rows,
                                   const MissingValues& nodata) {
    using K = Value::Kind;
    const std::vector<Cell>& cells = values.cells;
    std::vector<bool> kept(cells.size(), false);
    bool all_numbers = true, all_bools = true;
    for (std::size_t j = 0; j < cells.size(); ++j) {
        const Cell& c = cells[j];
        if (c.kind == K::Null) continue;
        if (c.kind == K::String && nodata.matches(values.text_of(c))) continue;
        if (is_number(c.kind) && nodata.matches(number_text(c))) continue;
        kept[j] = true;
        if (!is_number(c.kind)) all_numbers = false;
        if (c.kind != K::Bool) all_bools = false;
    }
    if (all_numbers) {
        std::vector<double> out(rows, 0.0);
        std::vector<bool> valid(rows, false);
        for (std::size_t j = 0; j < cells.size(); ++j)
            if (kept[j]) {
                out[values.row_of(j)] = number_of(cells[j]);
                valid[values.row_of(j)] = true;
            }
        return columnar::make_float64_array(std::move(out), &valid);
    }
    if (all_bools) {
        std::vector<std::optional<bool>> out(rows);
        for (std::size_t j = 0; j < cells.size(); ++j)
            if (kept[j]) out[values.row_of(j)] = cells[j].bits != 0;
        return columnar::make_bool_optional_array(out);
    }
    columnar::StringBuilder out;
    for (std::size_t r = 0, j = 0; r < rows; ++r) {
        if (j == cells.size() || values.row_of(j) != r) {
            out.append_null();
            continue;
        }
        const Cell& c = cells[j];
        if (!kept[j++])
            out.append_null();
        else if (c.kind == K::String || c.kind == K::Array)
            out.append(values.text_of(c));
        else if (c.kind == K::Bool)
            out.append(c.bits ? "true" : "false");
        else
            out.append(number_text(c));
    }
    return out.finish();
}

// ---- geometries ----

// The coordinates member of a geometry, flattened in text order: every array opens and closes around
// its items, a number carries its value, anything else is one token.
struct Token {
    enum class Tag : std::uint8_t { Open, Close, Number, Other };
    Tag tag = Tag::Other;
    double value = 0;
};

enum class Shape : std::uint8_t { None, Points, Parts };

// Positions gathered in blocks of their own pages, then moved into one vector of the exact size with
// each block given back once copied. A vector grown by doubling would hold its old and its new room at
// once at every step, twice the positions read so far; here the peak is the positions and one block.
class PositionBlocks {
public:
    PositionBlocks() = default;
    PositionBlocks(PositionBlocks&& o) noexcept { *this = std::move(o); }
    PositionBlocks& operator=(PositionBlocks&& o) noexcept {
        if (this != &o) {
            unmap();
            blocks_ = std::move(o.blocks_);
            o.blocks_.clear();  // a moved-from vector need not be empty; its blocks are ours now
            size_ = std::exchange(o.size_, 0);
            o.next_ = o.end_ = next_ = end_ = nullptr;
        }
        return *this;
    }
    PositionBlocks(const PositionBlocks&) = delete;
    PositionBlocks& operator=(const PositionBlocks&) = delete;
    ~PositionBlocks() { unmap(); }

    std::size_t size() const { return size_; }
    Vec3& operator[](std::size_t i) { return blocks_[i >> kShift][i & kMask]; }
    Vec3& back() { return (*this)[size_ - 1]; }
    void pop_back() { resize(size_ - 1); }
    // Only ever shrinks; the blocks stay for the positions that follow.
    void resize(std::size_t n) {
        size_ = n;
        next_ = end_ = nullptr;
    }

    void push_back(const Vec3& p) {
        if (next_ == end_) make_room();
        *next_++ = p;
        ++size_;
    }

    // All the positions in one vector; the blocks are given back as they are copied.
    std::vector<Vec3> take() {
        std::vector<Vec3> out;
        out.reserve(size_);
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const std::size_t n = std::min(kBlock, size_ - std::min(size_, b * kBlock));
            populate(out.data() + out.size(), n);
            out.insert(out.end(), blocks_[b], blocks_[b] + n);
            give_back(blocks_[b]);
            blocks_[b] = nullptr;
        }
        blocks_.clear();
        resize(0);
        return out;
    }

private:
    static constexpr std::size_t kShift = 14, kBlock = std::size_t{1} << kShift, kMask = kBlock - 1;
    static constexpr std::size_t kBytes = kBlock * sizeof(Vec3);  // a whole number of pages
#ifdef MAP_POPULATE
    // Faulted in whole when mapped: cheaper than a fault for each page as it fills.
    static constexpr int kMapFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
#else
    static constexpr int kMapFlags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif

    std::vector<Vec3*> blocks_;
    std::size_t size_ = 0;
    // The room left in the block that the next position goes to; empty after a shrink.
    Vec3* next_ = nullptr;
    Vec3* end_ = nullptr;

    // Faults in the pages that `n` positions from `at` will fill, in one call rather than page by page.
    static void populate(Vec3* at, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
        static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(at + n) + page - 1) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
    }

    void make_room() {
        const std::size_t b = size_ >> kShift;
        if (b == blocks_.size()) {
            blocks_.push_back(nullptr);
            void* p = nullptr;
            if constexpr (columnar::kLargeBlocksMapped) {
                p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, kMapFlags, -1, 0);
                if (p == MAP_FAILED) p = nullptr;
            } else {
                p = ::operator new(kBytes, std::nothrow);  // seen by the address sanitizer
            }
            if (!p) {
                blocks_.pop_back();
                throw std::bad_alloc();
            }
            blocks_.back() = static_cast<Vec3*>(p);
        }
        next_ = blocks_[b] + (size_ & kMask);
        end_ = blocks_[b] + kBlock;
    }
    static void give_back(Vec3* b) noexcept {
        if constexpr (columnar::kLargeBlocksMapped)
            ::munmap(b, kBytes);
        else
            ::operator delete(b);
    }
    void unmap() noexcept {
        for (Vec3* b : blocks_)
            if (b) give_back(b);
        blocks_.clear();
    }
};

// The geometries of all features, in feature order: the positions of point features, and the parts of
// line and polygon features laid out as Polylines holds them.
struct Geometries {
    std::vector<Shape> shapes;
    PositionBlocks points;
    std::vector<std::int64_t> point_rows;
    PositionBlocks vertices;
    std::vector<std::uint32_t> part_offsets{0}, feature_offsets{0};
    std::vector<bool> closed;
    // The first feature whose parts take the vertex count to 2^32; no vertex is kept from then on.
    std::optional<std::size_t> overflow;

    void end_feature() { feature_offsets.push_back(static_cast<std::uint32_t>(part_offsets.size() - 1)); }
};

// Reads one geometry's coordinates, by its type name, into the last feature of `out`.
class CoordinateReader {
public:
    CoordinateReader(std::span<const Token> tokens, Geometries& out) : t_(tokens), out_(out) {}

    void read(std::string_view type) {
        Shape& shape = out_.shapes.back();
        if (type == "Point") {
            shape = Shape::Points;
            point();
        } else if (type == "MultiPoint") {
            shape = Shape::Points;
            for (open(); !close();) point();
        } else if (type == "LineString") {
            shape = Shape::Parts;
            part(false);
        } else if (type == "MultiLineString") {
            shape = Shape::Parts;
            for (open(); !close();) part(false);
        } else if (type == "Polygon") {
            shape = Shape::Parts;
            for (open(); !close();) part(true);
        } else if (type == "MultiPolygon") {
            shape = Shape::Parts;
            for (open(); !close();)
                for (open(); !close();) part(true);
        } else {
            geojson_fail(std::string(type) + " geometries are not supported");
        }
    }

private:
    std::span<const Token> t_;
    std::size_t i_ = 0;
    Geometries& out_;

    bool is(std::size_t i, Token::Tag tag) const { return i < t_.size() && t_[i].tag == tag; }

    void open() {
        if (!is(i_, Token::Tag::Open)) geojson_fail("coordinates must be arrays");
        ++i_;
    }
    // Past the closing of the array being read, or false at one of its items.
    bool close() {
        if (!is(i_, Token::Tag::Close)) return false;
        ++i_;
        return true;
    }
    // Past the item at i.
    std::size_t item_end(std::size_t i) const {
        if (t_[i].tag != Token::Tag::Open) return i + 1;
        for (std::size_t depth = 0;; ++i) {
            if (t_[i].tag == Token::Tag::Open) ++depth;
            if (t_[i].tag == Token::Tag::Close && --depth == 0) return i + 1;
        }
    }

    // Two or three numbers, z 0 when there are two; items after the third are not looked at.
    Vec3 position() {
        if (!is(i_, Token::Tag::Open)) geojson_fail("a position needs two or three numbers");
        std::size_t first[3] = {0, 0, 0}, items = 0, i = i_ + 1;
        for (; t_[i].tag != Token::Tag::Close; i = item_end(i))
            if (items++ < 3) first[items - 1] = i;
        if (items < 2) geojson_fail("a position needs two or three numbers");
        Vec3 p{0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < (items > 2 ? 3 : 2); ++k) {
            if (t_[first[k]].tag != Token::Tag::Number) geojson_fail("coordinates must be numbers");
            p[k] = t_[first[k]].value;
        }
        i_ = i + 1;
        return p;
    }

    void point() {
        out_.points.push_back(position());
        out_.point_rows.push_back(static_cast<std::int64_t>(out_.shapes.size() - 1));
    }

    // A line, or a ring whose closing position (equal to its first) is dropped.
    void part(bool ring) {
        PositionBlocks& v = out_.vertices;
        const std::size_t start = v.size();
        for (open(); !close();) v.push_back(position());
        if (ring && v.size() - start >= 2 && v[start] == v.back()) v.pop_back();
        if (!out_.overflow && v.size() >= (std::uint64_t{1} << 32)) out_.overflow = out_.shapes.size() - 1;
        if (out_.overflow) {
            v.resize(start);
            return;
        }
        out_.part_offsets.push_back(static_cast<std::uint32_t>(v.size()));
        out_.closed.push_back(ring);
    }
};

// ---- what a file holds, before it becomes a container ----

struct Document {
    Geometries geometries;
    Properties properties;
    std::string crs;
};

// An unsigned 32-bit decimal with an optional '+', digits only.
bool is_u32_text(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= 0xFFFFFFFFull;
}

// The CRS text of the root's "crs" member (null when there is none).
std::string crs_text(const Value* crs) {
    std::string name = "CRS84";
    const Value* props = crs && crs->is_object() ? crs->find("properties") : nullptr;
    const Value* n = props && props->is_object() ? props->find("name") : nullptr;
    if (n && n->is_string()) name = n->as_string();
    if (name.ends_with("CRS84")) return "EPSG:4326";
    const std::size_t colon = name.rfind(':');
    const std::string code = colon == std::string::npos ? name : name.substr(colon + 1);
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (is_u32_text(code) && upper.find("EPSG") != std::string::npos) return "EPSG:" + code;
    return name;
}

// ---- the general reader: a value tree of the whole text ----

void tokens_of(const Value& v, std::vector<Token>& out) {
    if (v.is_array()) {
        out.push_back({Token::Tag::Open});
        for (const Value& item : v.items()) tokens_of(item, out);
        out.push_back({Token::Tag::Close});
    } else {
        out.push_back(v.is_number() ? Token{Token::Tag::Number, v.as_double()} : Token{});
    }
}

void add_tree_geometry(Geometries& out, const Value* v) {
    out.shapes.push_back(Shape::None);
    if (v && !v->is_null()) {
        const Value* type = v->is_object() ? v->find("type") : nullptr;
        if (!type || !type->is_string()) geojson_fail("a geometry needs a type");
        std::vector<Token> tokens;
        if (const Value* coords = v->find("coordinates")) tokens_of(*coords, tokens);
        CoordinateReader(tokens, out).read(type->as_string());
    }
    out.end_feature();
}

void add_tree_properties(Properties& out, const Value* p, std::uint64_t row) {
    if (!p || !p->is_object()) return;
    const std::vector<Member>& members = p->members();
    for (std::size_t m = 0; m < members.size(); ++m) {
        PropertyValues& values = out.of(members[m].name, m);
        values.set(row, values.cell_of(members[m].value));
    }
}

Document read_tree(std::string_view text) {
    const Value root = parse_text(text);
    const Value* type = root.is_object() ? root.find("type") : nullptr;
    const std::string kind = type && type->is_string() ? type->as_string() : std::string();
    KeyOrder{text, {}}.object(root);

    Document doc;
    if (kind == "FeatureCollection") {
        const Value* list = root.find("features");
        if (!list) geojson_fail("coordinates must be arrays");
        const std::vector<Value>& features = list->items();
        for (const Value& f : features) add_tree_geometry(doc.geometries, f.find("geometry"));
        for (std::size_t i = 0; i < features.size(); ++i)
            add_tree_properties(doc.properties, features[i].find("properties"), i);
    } else if (kind == "Feature") {
        add_tree_geometry(doc.geometries, root.find("geometry"));
        add_tree_properties(doc.properties, root.find("properties"), 0);
    } else {
        add_tree_geometry(doc.geometries, &root);
    }
    doc.crs = crs_text(root.find("crs"));
    return doc;
}

// ---- the one-pass reader ----

// Thrown when the one-pass reader leaves a text to the general reader: a form it does not read or a
// refusal of any kind, whose outcome, message and order the general reader decides.
struct Unread {};

// A file's bytes read into one stretch of reserved address space as the reader comes to them, a step
// ahead, and given back a step at a time behind it: the file's text is never held whole. Steps of two
// megabytes, so that the room can be held in huge pages, whose faults are few.
// Read, not mapped, so that a file cut short while it is read is an error rather than a fault.
// Empty when the file's size is not known (a pipe) or no room can be reserved.
class StreamedText {
public:
    static constexpr std::size_t kStep = std::size_t{2} << 20;

    explicit StreamedText(const InputFile& file) : file_(&file) {
        const std::uint64_t size = file.size();
        if (size == 0 || size > SIZE_MAX / 2) return;
        void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<char*>(p);
        size_ = static_cast<std::size_t>(size);
        filled_ = data_;
        released_ = data_;
#ifdef MADV_HUGEPAGE
        ::madvise(p, size_, MADV_HUGEPAGE);
#endif
    }
    StreamedText(const StreamedText&) = delete;
    StreamedText& operator=(const StreamedText&) = delete;
    ~StreamedText() {
        if (data_) ::munmap(data_, size_);
    }

    explicit operator bool() const { return data_ != nullptr; }
    const char* begin() const { return data_; }
    const char* end() const { return filled_; }
    // Bytes before this have been given back.
    const char* released() const { return released_; }

    // Reads on until `need` bytes stand from `at` or the file ends. A file longer than when it was
    // opened has grown under the read and is left to the whole-file reader.
    void more(const char* at, std::size_t need) {
        if (ended_) return;
        const char* stop = data_ + size_;
        const std::size_t want = std::max(need, kStep);
        const char* target = static_cast<std::size_t>(stop - at) > want ? at + want : stop;
        while (filled_ < target) {
            const std::size_t n = file_->read_some_at(static_cast<std::uint64_t>(filled_ - data_), filled_,
                                                     static_cast<std::size_t>(target - filled_));
            if (n == 0) {
                ended_ = true;
                return;
            }
            filled_ += n;
        }
        if (filled_ == stop && static_cast<std::size_t>(filled_ - at) < need) {
            char extra = 0;
            if (file_->read_some_at(size_, &extra, 1) != 0) throw Unread{};
            ended_ = true;
        }
    }

    // Gives back the whole steps before `read`, or with `all` every whole page.
    void release(const char* read, bool all = false) {
        static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        if (!all && static_cast<std::size_t>(read - released_) < kStep) return;
        const auto end = reinterpret_cast<std::uintptr_t>(read) & ~((all ? page : kStep) - 1);
        const auto begin = reinterpret_cast<std::uintptr_t>(released_);
        if (end <= begin) return;
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        released_ = reinterpret_cast<const char*>(end);
    }

private:
    const InputFile* file_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    char* filled_ = nullptr;
    const char* released_ = nullptr;
    bool ended_ = false;
};

// Reads a text as it walks it once, straight into geometries and property values, for texts in plain
// JSON whose features, properties and geometries read without a refusal; anything else is left
// (Unread) before a result is given. It takes a subset of what the value tree takes, and reads it alike.
class OnePass {
public:
    explicit OnePass(std::string_view text) : p_(text.data()), e_(text.data() + text.size()) {}
    // A file's text, read on as the reading needs it and given back behind it.
    explicit OnePass(StreamedText& pages) : p_(pages.begin()), e_(pages.end()), pages_(&pages) {}

    Document read() {
        ws();
        if (at() != '{') leave();
        struct Span {
            const char* begin = nullptr;
        };
        Span geometry, properties, coordinates, crs;
        std::string kind, crs_value;
        bool typed = false, features = false;
        object([&](std::string_view key) {
            if (key == "type") {
                typed = at() == '"';
                kind = typed ? std::string(name(string(), scratch_)) : (skip(), std::string());
            } else if (key == "features") {
                if (features || at() != '[') leave();
                features = true;
                std::uint64_t row = 0;
                array([&] {
                    feature(row++);
                    if (pages_) pages_->release(p_);
                });
            } else {
                Span* span = key == "properties" ? &properties
                             : key == "geometry" ? &geometry
                             : key == "coordinates" ? &coordinates
                             : key == "crs" ? &crs
                                            : nullptr;
                if (span == &properties && (properties.begin || (at() != '{' && at() != 'n'))) leave();
                if (span) span->begin = p_;
                skip();
                // The features that may follow give back the text behind them.
                if (span == &crs) crs_value.assign(crs.begin, p_);
            }
        });
        ws();
        if (p_ != e_ || has(1)) leave();

        // What the root's members mean depends on its type, which may come last: the features were read
        // as they came and are dropped when the root is not a collection.
        if (!typed || kind != "FeatureCollection") {
            doc_ = Document{};
            if (typed && kind == "Feature") {
                doc_.geometries.shapes.push_back(Shape::None);
                if (geometry.begin) {
                    at_member(geometry.begin);
                    geometry_value();
                }
                doc_.geometries.end_feature();
                if (properties.begin) {
                    at_member(properties.begin);
                    properties_value(0);
                }
            } else {
                if (!typed) leave();
                doc_.geometries.shapes.push_back(Shape::None);
                tokens_.clear();
                if (coordinates.begin) {
                    at_member(coordinates.begin);
                    capture();
                }
                read_coordinates(kind);
                doc_.geometries.end_feature();
            }
        } else if (!features) {
            leave();
        }
        if (crs.begin) {
            const Value value = json::parse(crs_value);
            doc_.crs = crs_text(&value);
        } else {
            doc_.crs = crs_text(nullptr);
        }
        if (pages_) pages_->release(e_, true);
        return std::move(doc_);
    }

private:
    // A string between its quotes, and whether it holds an escape.
    struct Text {
        const char* begin;
        const char* end;
        bool escaped;
    };

    const char* p_;
    const char* e_;
    StreamedText* pages_ = nullptr;
    std::size_t depth_ = 0;
    Document doc_;
    std::vector<Token> tokens_;
    std::string scratch_, type_;

    [[noreturn]] static void leave() { throw Unread{}; }

    // Whether `n` bytes stand from the reading position, reading on in a streamed text.
    bool has(std::size_t n) { return static_cast<std::size_t>(e_ - p_) >= n || read_on(n); }
    [[gnu::noinline]] bool read_on(std::size_t n) {
        if (!pages_) return false;
        pages_->more(p_, n);
        e_ = pages_->end();
        return static_cast<std::size_t>(e_ - p_) >= n;
    }

    char at() { return has(1) ? *p_ : '\0'; }
    void ws() {
        while (has(1) && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // Back at a member value of the root, read before; one whose text has been given back is read
    // again from the whole file.
    void at_member(const char* begin) {
        if (pages_ && begin < pages_->released()) leave();
        p_ = begin;
        depth_ = 1;
    }

    template <class F>
    void object(F&& member) {
        enter();
        ws();
        if (at() == '}') return leave_container();
        for (;;) {
            if (at() != '"') leave();
            const Text key = string();
            ws();
            if (at() != ':') leave();
            ++p_;
            ws();
            member(name(key, scratch_));
            ws();
            const char c = at();
            if (c == '}') return leave_container();
            if (c != ',') leave();
            ++p_;
            ws();
        }
    }

    template <class F>
    void array(F&& item) {
        enter();
        ws();
        if (at() == ']') return leave_container();
        for (;;) {
            item();
            ws();
            const char c = at();
            if (c == ']') return leave_container();
            if (c != ',') leave();
            ++p_;
            ws();
        }
    }

    void enter() {
        if (depth_ >= kGeoJsonDepth) leave();
        ++depth_;
        ++p_;
    }
    void leave_container() {
        --depth_;
        ++p_;
    }

    // Any value, checked and passed over.
    void skip() {
        switch (at()) {
            case '{': return object([&](std::string_view) { skip(); });
            case '[': return array([&] { skip(); });
            case '"': string(); return;
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: number(); return;
        }
    }

    void literal(std::string_view word) {
        if (!has(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0) leave();
        p_ += word.size();
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    double number() {
        const char* begin = p_;
        if (at() == '-') ++p_;
        if (!digit(at())) leave();
        if (*p_ == '0')
            ++p_;
        else
            while (digit(at())) ++p_;
        if (at() == '.') {
            ++p_;
            if (!digit(at())) leave();
            while (digit(at())) ++p_;
        }
        if (at() == 'e' || at() == 'E') {
            ++p_;
            if (at() == '+' || at() == '-') ++p_;
            if (!digit(at())) leave();
            while (digit(at())) ++p_;
        }
        double d = 0.0;
        const auto r = std::from_chars(begin, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) leave();
        return d;
    }

    // Plain printable ASCII, the JSON escapes (a \u escape of a surrogate only as a pair) and well-formed
    // UTF-8; a control byte, a lone surrogate or a malformed sequence is left to the general reader.
    Text string() {
        const char* begin = ++p_;
        bool escaped = false;
        for (;;) {
            if (!has(1)) leave();
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                escape();
            } else if (c < 0x20) {
                leave();
            } else if (c < 0x80) {
                ++p_;
            } else {
                utf8(c);
            }
        }
        return {begin, p_++, escaped};
    }

    int hex4(const char* q) const {
        if (e_ - q < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = q[k];
            const int d = digit(c)               ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    void escape() {
        has(12);  // room for a surrogate pair
        if (e_ - p_ < 2) leave();
        switch (p_[1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p_ += 2; return;
            case 'u': {
                const int u = hex4(p_ + 2);
                if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) leave();
                p_ += 6;
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') leave();
                    const int low = hex4(p_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) leave();
                    p_ += 6;
                }
                return;
            }
            default: leave();
        }
    }

    void utf8(unsigned char lead) {
        has(4);
        const auto* q = reinterpret_cast<const unsigned char*>(p_);
        const auto left = static_cast<std::size_t>(e_ - p_);
        const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
            return k < left && q[k] >= lo && q[k] <= hi;
        };
        std::size_t n = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            n = in(1, 0x80, 0xBF) ? 2 : 0;
        else if (lead == 0xE0)
            n = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xED)
            n = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xF0)
            n = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead >= 0xF1 && lead <= 0xF3)
            n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead == 0xF4)
            n = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        if (n == 0) leave();
        p_ += n;
    }

    // The string's content: its bytes, or through the JSON reader's own decoding when it has escapes.
    static std::string_view name(const Text& s, std::string& scratch) {
        if (!s.escaped) return {s.begin, static_cast<std::size_t>(s.end - s.begin)};
        const std::string_view token(s.begin - 1, static_cast<std::size_t>(s.end - s.begin) + 2);
        scratch = json::parse_scalar(token).as_string();
        return scratch;
    }

    void feature(std::uint64_t row) {
        if (at() != '{') leave();
        Geometries& g = doc_.geometries;
        g.shapes.push_back(Shape::None);
        const std::size_t points = g.points.size(), vertices = g.vertices.size();
        const std::size_t parts = g.part_offsets.size();
        bool geometry = false, properties = false;
        object([&](std::string_view key) {
            if (key == "geometry") {
                // Of two geometries the later stands.
                if (geometry) {
                    g.shapes.back() = Shape::None;
                    g.points.resize(points);
                    g.point_rows.resize(points);
                    g.vertices.resize(vertices);
                    g.part_offsets.resize(parts);
                    g.closed.resize(parts - 1);
                }
                geometry = true;
                geometry_value();
            } else if (key == "properties") {
                if (properties) leave();
                properties = true;
                properties_value(row);
            } else if (key == "features") {
                leave();
            } else {
                skip();
            }
        });
        g.end_feature();
    }

    void geometry_value() {
        if (at() == 'n') return literal("null");
        if (at() != '{') leave();
        bool typed = false;
        tokens_.clear();
        object([&](std::string_view key) {
            if (key == "type") {
                typed = at() == '"';
                if (typed)
                    type_ = name(string(), scratch_);
                else
                    skip();
            } else if (key == "coordinates") {
                tokens_.clear();
                capture();
            } else {
                skip();
            }
        });
        if (!typed) leave();
        read_coordinates(type_);
    }

    void read_coordinates(std::string_view type) {
        try {
            CoordinateReader(tokens_, doc_.geometries).read(type);
        } catch (const FileFormatError&) {
            leave();
        }
        if (doc_.geometries.overflow) leave();
    }

    void capture() {
        const char c = at();
        if (c == '[') {
            tokens_.push_back({Token::Tag::Open});
            array([&] { capture(); });
            tokens_.push_back({Token::Tag::Close});
        } else if (c == '-' || digit(c)) {
            tokens_.push_back({Token::Tag::Number, number()});
        } else {
            skip();
            tokens_.push_back({Token::Tag::Other});
        }
    }

    void properties_value(std::uint64_t row) {
        if (at() == 'n') return literal("null");
        if (at() != '{') leave();
        std::size_t m = 0;
        object([&](std::string_view key) {
            PropertyValues& values = doc_.properties.of(key, m++);
            values.set(row, cell(values));
        });
    }

    Cell cell(PropertyValues& values) {
        const char* begin = p_;
        const auto token = [&] { return std::string_view(begin, static_cast<std::size_t>(p_ - begin)); };
        switch (at()) {
            case '"': {
                const Text s = string();
                return values.text(Value::Kind::String, name(s, scratch_));
            }
            case 't': literal("true"); return {Value::Kind::Bool, true};
            case 'f': literal("false"); return {Value::Kind::Bool, false};
            case 'n': literal("null"); return {};
            case '[':
            case '{': skip(); return values.cell_of(json::parse(token()));
            default: number(); return values.cell_of(json::parse_scalar(token()));
        }
    }
};

// ---- from what the file holds to the container ----

GeoJsonData assemble(Document doc, const MissingValues& nodata) {
    const Geometries& g = doc.geometries;
    const std::size_t n = g.shapes.size();
    Properties& props = doc.properties;
    check_property_memory(n, props.names.size());
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    for (std::size_t k = 0; k < props.names.size(); ++k) {
        columns.emplace_back(std::move(props.names[k]), property_column(props.values[k], n, nodata));
        props.values[k] = PropertyValues{};
    }
    const auto n_features = static_cast<std::int64_t>(n);
    columnar::RecordBatch table;
    try {
        table = columns.empty() ? columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {}, n_features)
                                : columnar::RecordBatch::from_columns(columns);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    columns.clear();

    const auto first = [&](Shape s) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < n; ++i)
            if (g.shapes[i] == s) return i;
        return std::nullopt;
    };
    try {
        if (!first(Shape::Parts)) {
            if (const auto none = first(Shape::None))
                geojson_fail("feature " + std::to_string(*none) + " has no geometry");
            columnar::RecordBatch point_rows =
                table.num_columns() == 0
                    ? columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {},
                                                  static_cast<std::int64_t>(g.point_rows.size()))
                    : columnar::take(table, std::span<const std::int64_t>(g.point_rows));
            core::PointSet out =
                core::PointSet::make(doc.geometries.points.take(), std::move(point_rows));
            out.crs = std::move(doc.crs);
            return out;
        }
        const auto points = first(Shape::Points);
        if (points && (!g.overflow || *points < *g.overflow))
            geojson_fail("points mixed with lines or polygons; split the file");
        if (g.overflow) geojson_fail("too many points");
        Geometries& parts = doc.geometries;
        core::Polylines out =
            core::Polylines::make(parts.vertices.take(), std::move(parts.part_offsets),
                                  std::move(parts.feature_offsets), std::move(parts.closed), std::move(table));
        out.crs = std::move(doc.crs);
        return out;
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

std::string read_geojson_crs(const Value& root) {
    return crs_text(root.is_object() ? root.find("crs") : nullptr);
}

namespace {

GeoJsonData read_text(std::string_view text, const MissingValues& nodata) {
    std::optional<Document> doc;
    try {
        doc = OnePass(text).read();
    } catch (const Unread&) {
    }
    if (!doc) doc = read_tree(text);
    return assemble(std::move(*doc), nodata);
}

}  // namespace

GeoJsonData read_geojson_text(std::string_view text, const MissingValues& nodata) {
    return read_text(text, nodata);
}

GeoJsonData read_geojson_input(InputFile& file, const MissingValues& nodata) {
    return read_unchanged(file, [&]() -> GeoJsonData {
        // A file of known size is read as the one pass goes; what that pass leaves is read whole.
        bool streamed = false;
        {
            StreamedText pages(file);
            if (pages) {
                streamed = true;
                try {
                    return assemble(OnePass(pages).read(), nodata);
                } catch (const Unread&) {
                }
            }
        }
        if (const auto available = core::available_memory_bytes(); available && file.size() > *available)
            geojson_fail("file too large for the available memory");
        const std::string text = file.read_all();
        return streamed ? assemble(read_tree(text), nodata) : read_text(text, nodata);
    });
}

GeoJsonData read_geojson_file(const std::string& path, const MissingValues& nodata) {
    InputFile file(path);
    return read_geojson_input(file, nodata);
}

// ---- writing ----

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

namespace {

void append_position(std::string& out, const Vec3& p) {
    out += '[';
    out += json_number(p[0]);
    out += ',';
    out += json_number(p[1]);
    out += ',';
    out += json_number(p[2]);
    out += ']';
}

void append_positions(std::string& out, std::span<const Vec3> ps) {
    out += '[';
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (i) out += ',';
        append_position(out, ps[i]);
    }
    out += ']';
}

void append_polygon(std::string& out, const Polygon& polygon) {
    out += '[';
    for (std::size_t r = 0; r < polygon.size(); ++r) {
        if (r) out += ',';
        append_positions(out, polygon[r]);
    }
    out += ']';
}

std::string feature_geometry(const core::Polylines& lines, std::size_t feature) {
    const std::uint32_t first = lines.feature_offsets()[feature], end = lines.feature_offsets()[feature + 1];
    if (first == end) return "null";
    const std::vector<std::span<const Vec3>> parts = core::collect_part_vertices(lines, first, end);
    std::size_t n_closed = 0;
    for (std::uint32_t p = first; p < end; ++p) n_closed += lines.closed()[p] ? 1 : 0;
    std::string out = "{\"coordinates\":";
    if (n_closed == 0) {
        if (parts.size() == 1) {
            append_positions(out, parts[0]);
            return out + ",\"type\":\"LineString\"}";
        }
        out += '[';
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += ',';
            append_positions(out, parts[i]);
        }
        return out + "],\"type\":\"MultiLineString\"}";
    }
    if (n_closed != parts.size())
        geojson_fail("feature " + std::to_string(feature) + " mixes open and closed parts");
    const std::vector<Polygon> polygons = assemble_polygons(parts);
    if (polygons.size() == 1) {
        append_polygon(out, polygons[0]);
        return out + ",\"type\":\"Polygon\"}";
    }
    out += '[';
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (i) out += ',';
        append_polygon(out, polygons[i]);
    }
    return out + "],\"type\":\"MultiPolygon\"}";
}

// One properties text per row, column by column in schema order.
std::vector<std::string> property_texts(const columnar::RecordBatch& table) {
    using columnar::TypeId;
    std::vector<std::string> rows(static_cast<std::size_t>(table.num_rows()));
    try {
        for (std::size_t c = 0; c < table.num_columns(); ++c) {
            const columnar::ArrayPtr& col = table.column(c);
            std::string name;
            append_json_string(name, table.field(c).name);
            name += ':';
            const TypeId id = col->type.id;
            auto add = [&](std::size_t r, std::string_view value) {
                if (!rows[r].empty()) rows[r] += ',';
                rows[r] += name;
                rows[r] += value;
            };
            if (columnar::is_integer(id) || columnar::is_floating(id) || columnar::is_decimal(id)) {
                const columnar::ArrayPtr f = columnar::cast(col, columnar::float64());
                const double* v = f->values<double>();
                for (std::int64_t r = 0; r < f->length; ++r) {
                    const bool valid = f->is_valid(r) && std::isfinite(v[r]);
                    add(static_cast<std::size_t>(r), valid ? json_number(v[r]) : std::string("null"));
                }
            } else if (id == TypeId::Boolean) {
                for (std::int64_t r = 0; r < col->length; ++r)
                    add(static_cast<std::size_t>(r), col->is_null(r) ? "null" : col->bool_value(r) ? "true" : "false");
            } else {
                const columnar::ArrayPtr t = columnar::cast(col, columnar::utf8());
                std::string text;
                for (std::int64_t r = 0; r < t->length; ++r) {
                    text.clear();
                    if (t->is_null(r))
                        text = "null";
                    else
                        append_json_string(text, t->bytes_value(r));
                    add(static_cast<std::size_t>(r), text);
                }
            }
        }
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    return rows;
}

void write_collection(const std::string& path, const std::vector<std::string>& geometries,
                      const std::vector<std::string>& properties) {
    OutputFile out(path, 8192);
    out.write(R"({"type":"FeatureCollection","features":[)");
    const std::size_t n = std::min(geometries.size(), properties.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.put(',');
        out.write(R"({"type":"Feature","geometry":)");
        out.write(geometries[i]);
        out.write(R"(,"properties":{)");
        out.write(properties[i]);
        out.write("}}");
    }
    out.write("]}");
    out.commit();
}

}  // namespace

namespace {

// JSON has no number for NaN or infinity: such a position would make a file no reader takes.
void check_finite(std::span<const Vec3> points) { check_finite_coordinates(points, FileFormatError::Kind::GeoJson); }

// Longitude and latitude of an object with a CRS. A point outside the projection's domain is refused
// by the conversion; the file reports it as it reports any position it cannot write.
template <class T>
std::optional<T> geographic_copy(const T& object) {
    if (!object.crs) return std::nullopt;
    try {
        return object.to_crs("EPSG:4326");
    } catch (const core::CoreError& e) {
        if (e.message() == core::kCoordinatesMustBeFinite) geojson_fail(e.message());
        throw FileFormatError(e);
    }
}

}  // namespace

void write_geojson_points(const std::string& path, const core::PointSet& points) {
    check_finite(points.coords());
    const std::optional<core::PointSet> converted = geographic_copy(points);
    const core::PointSet& p = converted ? *converted : points;
    std::vector<std::string> geometries;
    geometries.reserve(p.coords().size());
    for (const Vec3& c : p.coords()) {
        std::string g = "{\"coordinates\":";
        append_position(g, c);
        g += ",\"type\":\"Point\"}";
        geometries.push_back(std::move(g));
    }
    write_collection(path, geometries, property_texts(p.attributes()));
}

void write_geojson_polylines(const std::string& path, const core::Polylines& lines) {
    check_finite(lines.vertices());
    const std::optional<core::Polylines> converted = geographic_copy(lines);
    const core::Polylines& l = converted ? *converted : lines;
    std::vector<std::string> geometries;
    geometries.reserve(l.feature_count());
    for (std::size_t f = 0; f < l.feature_count(); ++f) geometries.push_back(feature_geometry(l, f));
    write_collection(path, geometries, property_texts(l.attributes()));
}

}  // namespace orvanta::io
