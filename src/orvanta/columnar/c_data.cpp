/*
 * Carries fields, schemas, arrays, batches and streams across the Arrow C data interface in both
 * directions. Export builds C structs that point into private data, which the release callback
 * frees; an exported array also holds a reference to its source. The import functions copy the
 * struct, clear the caller's release pointer to take ownership, and then check the content and
 * rebuild the library's types. Imported buffers mostly refer to foreign memory and share a root
 * that runs the foreign release callback at the end. Types travel as format strings, so format_of
 * must stay in step with leaf_type and read_field.
 */
#include "orvanta/columnar/c_data.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <new>
#include <string>

#include "orvanta/base/text.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

// Bounds the recursion over foreign structs, so a very deep tree ends in an error and not in an
// exhausted stack. The root is depth 0, so depths 0 to 64 pass and 65 is refused.
constexpr int kMaxDepth = 64;
// Stand-in for empty buffers: consumers may not accept null pointers there.
alignas(64) const std::uint8_t kEmpty[64] = {};

// Callers rely on this not returning: many dereference a pointer or an optional right after the
// check that calls it.
[[noreturn]] void c_error(const std::string& message) {
    throw ArrowError(ArrowError::Kind::CDataInterface, message);
}

// ---------------------------------------------------------------- formats

std::string unit_letter(TimeUnit u) {
    switch (u) {
        case TimeUnit::Second: return "s";
        case TimeUnit::Millisecond: return "m";
        case TimeUnit::Microsecond: return "u";
        case TimeUnit::Nanosecond: return "n";
    }
    return "s";
}

// A nested type's string names only the container; what it contains is described by the child
// schemas. fill_schema calls this once per node.
std::string format_of(const DataType& t) {
    switch (t.id) {
        case TypeId::Null: return "n";
        case TypeId::Boolean: return "b";
        case TypeId::Int8: return "c";
        case TypeId::UInt8: return "C";
        case TypeId::Int16: return "s";
        case TypeId::UInt16: return "S";
        case TypeId::Int32: return "i";
        case TypeId::UInt32: return "I";
        case TypeId::Int64: return "l";
        case TypeId::UInt64: return "L";
        case TypeId::Float16: return "e";
        case TypeId::Float32: return "f";
        case TypeId::Float64: return "g";
        case TypeId::Binary: return "z";
        case TypeId::LargeBinary: return "Z";
        case TypeId::BinaryView: return "vz";
        case TypeId::Utf8: return "u";
        case TypeId::LargeUtf8: return "U";
        case TypeId::Utf8View: return "vu";
        case TypeId::FixedSizeBinary: return "w:" + std::to_string(t.fixed_size);
        // Decimal128(10, 2) becomes "d:10,2". The width is written only for 256 bits, and
        // leaf_type reads a missing width as 128.
        case TypeId::Decimal128: return "d:" + std::to_string(t.precision) + "," + std::to_string(t.scale);
        case TypeId::Decimal256:
            return "d:" + std::to_string(t.precision) + "," + std::to_string(t.scale) + ",256";
        case TypeId::Date32: return "tdD";
        case TypeId::Date64: return "tdm";
        case TypeId::Time32: return "tt" + unit_letter(t.unit);
        case TypeId::Time64: return "tt" + unit_letter(t.unit);
        // The colon is written even without a time zone: microseconds give "tsu:" or "tsu:UTC".
        // leaf_type insists on it.
        case TypeId::Timestamp: return "ts" + unit_letter(t.unit) + ":" + t.timezone.value_or("");
        case TypeId::Duration: return "tD" + unit_letter(t.unit);
        case TypeId::List: return "+l";
        case TypeId::LargeList: return "+L";
        case TypeId::FixedSizeList: return "+w:" + std::to_string(t.fixed_size);
        case TypeId::Struct: return "+s";
        case TypeId::Map: return "+m";
        // A dictionary column carries the format of its indices. The value type goes into the
        // separate dictionary schema filled by fill_schema.
        case TypeId::Dictionary: return format_of(*t.index_type);
    }
    return "n";
}

// The reverse of unit_letter; the two switches must list the same letters.
std::optional<TimeUnit> unit_from(char c) {
    switch (c) {
        case 's': return TimeUnit::Second;
        case 'm': return TimeUnit::Millisecond;
        case 'u': return TimeUnit::Microsecond;
        case 'n': return TimeUnit::Nanosecond;
        default: return std::nullopt;
    }
}

// Reads sizes, precisions and bit widths. The whole text has to be a non-negative number, so "",
// "12x" and "-1" are refused; format is there only for the message.
std::int32_t parse_i32(std::string_view s, const std::string& format) {
    std::int32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) c_error("invalid format string \"" + format + "\"");
    return v;
}

// Types without children, from their format string.
std::optional<DataType> leaf_type(const std::string& f) {
    // The table holds functions, so a type is built only for the code that matches. These codes
    // must match in full, before the forms with parameters are tried.
    static const std::pair<const char*, DataType (*)()> simple[] = {
        {"n", null_type}, {"b", boolean},  {"c", int8},       {"C", uint8},         {"s", int16},    {"S", uint16},
        {"i", int32},     {"I", uint32},   {"l", int64},      {"L", uint64},        {"e", float16},  {"f", float32},
        {"g", float64},   {"z", binary},   {"Z", large_binary}, {"vz", binary_view}, {"u", utf8},    {"U", large_utf8},
        {"vu", utf8_view}, {"tdD", date32}, {"tdm", date64},
    };
    for (const auto& [code, make] : simple)
        if (f == code) return make();
    if (f.rfind("w:", 0) == 0) return fixed_size_binary(parse_i32(std::string_view(f).substr(2), f));
    if (f.rfind("d:", 0) == 0) {
        std::string_view rest = std::string_view(f).substr(2);
        // For "d:40,-3,256" the rest is "40,-3,256", with commas at 2 and 5. That gives precision
        // 40, a scale text of 5 - 2 - 1 = 2 characters, "-3", and 256 bits.
        auto c1 = rest.find(',');
        if (c1 == std::string_view::npos) c_error("invalid format string \"" + f + "\"");
        auto c2 = rest.find(',', c1 + 1);
        const std::int32_t p = parse_i32(rest.substr(0, c1), f);
        // The scale may be negative; anything but a plain integer refuses the format.
        const std::string_view scale_text =
            rest.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        std::int32_t s = 0;
        const auto parsed = std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), s);
        if (parsed.ec != std::errc() || parsed.ptr != scale_text.data() + scale_text.size())
            c_error("invalid format string \"" + f + "\"");
        const std::int32_t bits = c2 == std::string_view::npos ? 128 : parse_i32(rest.substr(c2 + 1), f);
        if (bits == 128) {
            // 38 is the largest number of decimal digits that always fits a signed 128-bit
            // integer; for 256 bits it is 76.
            if (p < 1 || p > 38) c_error("decimal precision " + std::to_string(p) + " is out of range for Decimal128");
            return decimal128(p, s);
        }
        if (bits == 256) {
            if (p < 1 || p > 76) c_error("decimal precision " + std::to_string(p) + " is out of range for Decimal256");
            return decimal256(p, s);
        }
        c_error("unsupported format string \"" + f + "\"");
    }
    // Covers times ("ttm") and durations ("tDn"). The dates "tdD" and "tdm" have a small d and
    // were already found in the table.
    if (f.size() == 3 && f[0] == 't' && (f[1] == 't' || f[1] == 'D')) {
        auto u = unit_from(f[2]);
        if (!u) c_error("unsupported format string \"" + f + "\"");
        if (f[1] == 'D') return duration(*u);
        // The unit decides the storage width: seconds and milliseconds are 32-bit times,
        // microseconds and nanoseconds 64-bit ones.
        if (*u == TimeUnit::Second || *u == TimeUnit::Millisecond) return time32(*u);
        return time64(*u);
    }
    // The unit is the third character and everything after the colon is the time zone, so
    // "tsu:UTC" is microseconds in UTC and "tsu:" has no zone.
    if (f.size() >= 4 && f[0] == 't' && f[1] == 's' && f[3] == ':') {
        auto u = unit_from(f[2]);
        if (!u) c_error("unsupported format string \"" + f + "\"");
        std::string tz = f.substr(4);
        return timestamp(*u, tz.empty() ? std::nullopt : std::optional<std::string>(tz));
    }
    // An unknown code is left to read_field, which reports it, while a known form with bad
    // parameters has already thrown above.
    return std::nullopt;
}

// ---------------------------------------------------------------- metadata

std::string encode_metadata(const KeyValueMetadata& m) {
    // An empty string makes fill_schema publish a null metadata pointer.
    if (m.empty()) return {};
    std::string out;
    // Integers are written in the machine's own byte order, as the interface asks. The pair "k",
    // "v" takes 4 bytes for the count, 4 + 1 for the key and 4 + 1 for the value, 14 in all.
    auto put32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put32(static_cast<std::int32_t>(m.size()));
    for (const auto& [k, v] : m.pairs()) {
        put32(static_cast<std::int32_t>(k.size()));
        out += k;
        put32(static_cast<std::int32_t>(v.size()));
        out += v;
    }
    return out;
}

// The block carries no total size, so each entry's position is known only from the lengths before
// it. The reads must stay in the order encode_metadata writes: count, then key length, key, value
// length, value.
KeyValueMetadata decode_metadata(const char* p) {
    if (!p) return {};
    auto get32 = [&]() {
        std::int32_t v;
        // Copied with memcpy because a length follows text of any size and may start at an odd
        // address.
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    const std::int32_t n = get32();
    // The cap of 1,048,576 entries stops a nonsense count before the loop starts.
    if (n < 0 || n > (1 << 20)) c_error("invalid metadata: " + std::to_string(n) + " entries");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t kl = get32();
        // A negative length would turn into a huge unsigned size in the string constructor.
        if (kl < 0) c_error("invalid metadata key length");
        std::string k(p, static_cast<std::size_t>(kl));
        p += kl;
        const std::int32_t vl = get32();
        if (vl < 0) c_error("invalid metadata value length");
        std::string v(p, static_cast<std::size_t>(vl));
        p += vl;
        pairs.emplace_back(std::move(k), std::move(v));
    }
    return KeyValueMetadata(std::move(pairs));
}

// ---------------------------------------------------------------- schema export

struct SchemaPrivate {
    // The exported struct holds raw pointers into these strings, so they must not change or move
    // until release.
    std::string format, name, metadata;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// Releases a structure we exported: its children and dictionary (each released by its own callback
// first, then freed), then our private data. Schemas and arrays share the layout.
template <class Struct, class Private>
void release_exported(Struct* s) {
    // Does nothing for a null pointer or a struct already released, so a repeated call is
    // harmless.
    if (!s || !s->release) return;
    auto* p = static_cast<Private*>(s->private_data);
    for (Struct* c : p->children) {
        // A consumer may have moved a child out and cleared its release pointer. Its content is
        // then someone else's, but the struct itself was allocated here and must still be deleted.
        if (c->release) c->release(c);
        delete c;
    }
    if (p->dictionary) {
        if (p->dictionary->release) p->dictionary->release(p->dictionary);
        delete p->dictionary;
    }
    delete p;
    // A null release pointer is the interface's mark for a released struct, and the test at the
    // top depends on it.
    s->release = nullptr;
}

void release_schema(ArrowSchema* s) { release_exported<ArrowSchema, SchemaPrivate>(s); }

// Declared ahead because fill_schema and fill_type_children call each other for nested types.
void fill_schema(ArrowSchema* out, const std::string& name, const DataType& type, bool nullable,
                 const KeyValueMetadata& metadata);

void fill_type_children(SchemaPrivate* p, const DataType& type) {
    for (const auto& f : type.children) {
        auto* c = new ArrowSchema{};
        // The child joins the list before it is filled, so releasing the parent covers it from now
        // on. Until fill_schema sets its callback, it would simply be deleted.
        p->children.push_back(c);
        fill_schema(c, f->name, f->type, f->nullable, f->metadata);
    }
}

void fill_schema(ArrowSchema* out, const std::string& name, const DataType& type, bool nullable,
                 const KeyValueMetadata& metadata) {
    auto* p = new SchemaPrivate;
    *out = ArrowSchema{};
    // Private data and callback are set before the remaining work, so a struct left half filled by
    // an exception can still be released.
    out->private_data = p;
    out->release = release_schema;
    p->format = format_of(type);
    p->name = name;
    p->metadata = encode_metadata(metadata);
    std::int64_t flags = nullable ? ARROW_FLAG_NULLABLE : 0;
    if (type.id == TypeId::Dictionary) {
        if (type.ordered) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
        p->dictionary = new ArrowSchema{};
        // Dictionary values have no field of their own, so they get an empty name, the nullable
        // flag and no metadata.
        fill_schema(p->dictionary, "", *type.value_type, true, {});
    } else {
        if (type.id == TypeId::Map && type.keys_sorted) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
        fill_type_children(p, type);
    }
    // The raw pointers are taken last. Adding a child may move the vector's storage, and a short
    // string's characters lie inside the string object itself, so both must be final by now.
    out->format = p->format.c_str();
    out->name = p->name.c_str();
    out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(p->children.size());
    out->children = p->children.empty() ? nullptr : p->children.data();
    out->dictionary = p->dictionary;
}

// ---------------------------------------------------------------- schema import

Field read_field(const ArrowSchema* s, int depth) {
    // Tested before the struct is read, so each level of recursion is counted.
    if (depth > kMaxDepth) c_error("schema nesting is deeper than " + std::to_string(kMaxDepth));
    if (!s) c_error("missing child schema");
    if (!s->format) c_error("schema without format string");
    const std::string f = s->format;
    const std::string name = s->name ? s->name : "";
    const bool nullable = s->flags & ARROW_FLAG_NULLABLE;
    KeyValueMetadata metadata = decode_metadata(s->metadata);
    // The count and the list must agree before the loop below reads through the pointer.
    if (s->n_children < 0 || (s->n_children > 0 && !s->children)) c_error("schema \"" + name + "\" has invalid children");
    std::vector<Field> children;
    // Children are read before the format is looked at, so the branches below can use them once
    // expect_children has confirmed the number.
    for (std::int64_t i = 0; i < s->n_children; ++i) children.push_back(read_field(s->children[i], depth + 1));

    auto expect_children = [&](std::int64_t n) {
        if (s->n_children != n)
            c_error("format \"" + f + "\" expects " + std::to_string(n) + " children, got " + std::to_string(s->n_children));
    };
    DataType type;
    if (f == "+l" || f == "+L") {
        expect_children(1);
        type = f == "+l" ? list(children[0]) : large_list(children[0]);
    } else if (f.rfind("+w:", 0) == 0) {
        expect_children(1);
        type = fixed_size_list(children[0], parse_i32(std::string_view(f).substr(3), f));
    } else if (f == "+s") {
        // A struct takes any number of children, including none, so there is no count to check.
        type = struct_(std::move(children));
    } else if (f == "+m") {
        expect_children(1);
        // The single child of a map is its entries struct, holding the key and the value.
        if (children[0].type.id != TypeId::Struct || children[0].type.children.size() != 2)
            c_error("map entries must be a struct of two fields");
        type = map(children[0], s->flags & ARROW_FLAG_MAP_KEYS_SORTED);
    } else if (auto leaf = leaf_type(f)) {
        expect_children(0);
        type = *leaf;
    } else {
        c_error("unsupported format string \"" + f + "\"");
    }
    // When a dictionary is attached, the type read so far describes the indices. Format "i" with a
    // dictionary of format "u" becomes a dictionary type with Int32 indices and Utf8 values; the
    // name and nullability of the value schema are dropped.
    if (s->dictionary) {
        if (!is_integer(type.id)) c_error("dictionary index format \"" + f + "\" is not an integer");
        Field values = read_field(s->dictionary, depth + 1);
        type = dictionary(type, values.type, s->flags & ARROW_FLAG_DICTIONARY_ORDERED);
    }
    return Field(name, std::move(type), nullable, std::move(metadata));
}

// Runs the release callback at the end of the scope, also when reading the schema throws.
struct SchemaOwner {
    ArrowSchema s{};
    ~SchemaOwner() {
        if (s.release) s.release(&s);
    }
};

std::unique_ptr<SchemaOwner> take_schema(ArrowSchema* schema) {
    if (!schema) c_error("null ArrowSchema");
    if (!schema->release) c_error("the ArrowSchema is released");
    // Allocated before the schema is touched, so if this fails the caller still owns it.
    auto owner = std::make_unique<SchemaOwner>();
    owner->s = *schema;
    // Copying the struct and clearing the source's release pointer is how the interface moves
    // ownership. With both left set, the content could be released twice.
    schema->release = nullptr;
    return owner;
}

// ---------------------------------------------------------------- array export

struct ArrayPrivate {
    // Keeps the buffers behind the exported pointers alive until the consumer calls release, even
    // if every other reference is gone by then.
    ArrayPtr array;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
    // The interface passes view data sizes as one extra buffer, so they need storage that lives as
    // long as the export.
    std::vector<std::int64_t> variadic_sizes;
};

void release_array(ArrowArray* a) { release_exported<ArrowArray, ArrayPrivate>(a); }

void fill_array(const ArrayPtr& array, ArrowArray* out) {
    auto* p = new ArrayPrivate;
    *out = ArrowArray{};
    out->private_data = p;
    out->release = release_array;
    p->array = array;
    const Array& a = *array;
    const TypeId id = a.type.id;
    // The Null type has no buffers in this interface, so its list stays empty whatever the array
    // holds.
    if (id != TypeId::Null) {
        for (std::size_t i = 0; i < a.buffers.size(); ++i) {
            const Buffer& b = a.buffers[i];
            // Only the validity pointer may be null, meaning that no row is null. In the other
            // buffers a null pointer is replaced by kEmpty.
            if (i == 0)
                p->buffers.push_back(b.data());
            else
                p->buffers.push_back(b.data() ? static_cast<const void*>(b.data()) : kEmpty);
        }
        if (id == TypeId::Utf8View || id == TypeId::BinaryView) {
            for (std::size_t i = 2; i < a.buffers.size(); ++i) p->variadic_sizes.push_back(a.buffers[i].size());
            // Taken after the loop has added all sizes, since growing the vector could move them.
            // A view array with two data buffers exports five pointers: validity, views, the two
            // buffers and the sizes.
            p->buffers.push_back(p->variadic_sizes.empty() ? static_cast<const void*>(kEmpty) : p->variadic_sizes.data());
        }
    }
    for (const auto& c : a.children) {
        auto* child = new ArrowArray{};
        // Linked before filling, as in the schema export, so the parent's release reaches it.
        p->children.push_back(child);
        fill_array(c, child);
    }
    if (a.dictionary) {
        p->dictionary = new ArrowArray{};
        fill_array(a.dictionary, p->dictionary);
    }
    out->length = a.length;
    out->null_count = a.null_count;
    // The offset is passed on as it is, with buffers starting at row 0. Children keep their own
    // offsets, so the consumer has to apply the parent's offset to them where the type calls for
    // it.
    out->offset = a.offset;
    out->n_buffers = static_cast<std::int64_t>(p->buffers.size());
    out->buffers = p->buffers.empty() ? nullptr : p->buffers.data();
    out->n_children = static_cast<std::int64_t>(p->children.size());
    out->children = p->children.empty() ? nullptr : p->children.data();
    out->dictionary = p->dictionary;
}

// ---------------------------------------------------------------- array import

std::int64_t c_data_bitmap_bytes(std::int64_t bits) { return bits / 8 + (bits % 8 != 0); }

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    // Dividing the limit tests the product without computing it. For a = 2^62 and b = 4 the
    // quotient is just under 2^61, so the call is refused before it could overflow.
    if (a < 0 || b < 0 || (b != 0 && a > std::numeric_limits<std::int64_t>::max() / b)) c_error("buffer size overflows");
    return a * b;
}

// A foreign buffer; copied when misaligned for its element width so that typed reads are sound.
Buffer foreign_buffer(const void* ptr, std::int64_t size, int align, const std::shared_ptr<const void>& owner) {
    // Callers have already refused a null pointer where bytes are needed, so here it stands for an
    // absent or empty buffer.
    if (!ptr) return Buffer();
    // An 8-byte value at an address that leaves remainder 4 is copied into memory of our own. The
    // copy does not need the foreign owner, so the owner is not attached.
    if (align > 1 && reinterpret_cast<std::uintptr_t>(ptr) % static_cast<std::uintptr_t>(align) != 0)
        return Buffer::copy_of(ptr, size);
    return Buffer(static_cast<const std::uint8_t*>(ptr), size, owner);
}

int value_alignment(const DataType& t) {
    const int w = byte_width(t);
    // These types get alignment 1, so foreign_buffer never copies them for their address.
    if (t.id == TypeId::FixedSizeBinary || t.id == TypeId::Decimal128 || t.id == TypeId::Decimal256) return 1;
    // Alignment is capped at 8, and a type without a positive width counts as 1.
    return w > 8 ? 8 : (w > 0 ? w : 1);
}

// Counts and pointers are checked before any buffer is read. The interface gives no buffer sizes
// except for view data, so the rest are worked out from type, offset and length; checking the
// values is left to make_array.
ArrayPtr read_array(const ArrowArray* c, const DataType& type, const std::shared_ptr<const void>& owner, int depth) {
    if (depth > kMaxDepth) c_error("array nesting is deeper than " + std::to_string(kMaxDepth));
    if (!c) c_error("missing child array");
    const std::string name = type.to_string();
    // A null count of -1 means the producer did not count, so it is the one negative number
    // allowed.
    if (c->length < 0 || c->offset < 0 || c->null_count < -1)
        c_error(name + " array has a negative length, offset or null count");
    // The extra 1 leaves room for end + 1, the number of offsets needed further down.
    if (c->offset > std::numeric_limits<std::int64_t>::max() - c->length - 1) c_error(name + " array offset overflows");
    // Buffers begin at row 0, not at the offset, so sizes are based on this. Offset 3 and length 5
    // give 8, which means one bitmap byte and nine offsets.
    const std::int64_t end = c->offset + c->length;
    const TypeId id = type.id;
    const bool view = id == TypeId::Utf8View || id == TypeId::BinaryView;
    std::int64_t want;
    switch (id) {
        case TypeId::Null: want = 0; break;
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Binary:
        case TypeId::LargeBinary: want = 3; break;
        case TypeId::Struct:
        case TypeId::FixedSizeList: want = 1; break;
        default: want = 2;
    }
    // View arrays have no fixed count: validity, views and the size list are always there, with
    // any number of data buffers between them.
    if (view ? c->n_buffers < 3 : c->n_buffers != want)
        c_error(name + " array expects " + (view ? std::string("at least 3") : std::to_string(want)) + " buffers, got " +
                std::to_string(c->n_buffers));
    if (c->n_buffers > 0 && !c->buffers) c_error(name + " array has no buffer list");
    const std::int64_t want_children = id == TypeId::Struct ? static_cast<std::int64_t>(type.children.size())
                                       : (id == TypeId::List || id == TypeId::LargeList || id == TypeId::FixedSizeList ||
                                          id == TypeId::Map)
                                           ? 1
                                           : 0;
    if (c->n_children != want_children)
        c_error(name + " array expects " + std::to_string(want_children) + " children, got " +
                std::to_string(c->n_children));
    if (c->n_children > 0 && !c->children) c_error(name + " array has no child list");
    // Wrong either way: a dictionary type without values, or values on a type that has no use for
    // them.
    if ((id == TypeId::Dictionary) != (c->dictionary != nullptr))
        c_error(id == TypeId::Dictionary ? name + " array has no dictionary" : name + " array has an unexpected dictionary");

    std::vector<Buffer> buffers;
    if (id != TypeId::Null) {
        const void* vp = c->buffers[0];
        // Nulls were declared but nothing says which rows they are. With a count of -1 or 0, a
        // missing bitmap means there are none.
        if (!vp && c->null_count > 0) c_error(name + " array has " + std::to_string(c->null_count) + " nulls but no validity bitmap");
        buffers.push_back(foreign_buffer(vp, c_data_bitmap_bytes(end), 1, owner));
    }
    // Fetches a buffer pointer and accepts null only when no bytes are needed from it.
    auto need = [&](std::int64_t i, std::int64_t size) {
        const void* ptr = c->buffers[i];
        if (!ptr && size > 0) c_error(name + " array buffer " + std::to_string(i) + " is null");
        return ptr;
    };
    switch (id) {
        case TypeId::Null:
        case TypeId::Struct:
        case TypeId::FixedSizeList: break;
        case TypeId::Boolean:
            buffers.push_back(
                foreign_buffer(need(1, c_data_bitmap_bytes(end)), c_data_bitmap_bytes(end), 1, owner));
            break;
        case TypeId::Utf8:
        case TypeId::Binary:
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary:
        case TypeId::List:
        case TypeId::Map:
        case TypeId::LargeList: {
            const bool large = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary || id == TypeId::LargeList;
            const int ow = large ? 8 : 4;
            const void* op = c->buffers[1];
            // With no rows the offsets may be missing; a null Buffer then takes their place and
            // the data size below is 0.
            if (!op && c->length > 0) c_error(name + " array has no offsets buffer");
            Buffer offsets = op ? foreign_buffer(op, checked_mul(end + 1, ow), ow, owner) : Buffer();
            buffers.push_back(offsets);
            if (want == 3) {
                // The data size is not part of the interface: it is what the last offset says, and the
                // offsets are checked to be monotone below.
                std::int64_t last = 0;
                // Read through the Buffer and not the raw pointer, as a misaligned original has
                // been copied by now. With offsets 0, 2, 5 and end at 2, the data is 5 bytes long.
                if (op) last = large ? offsets.as<std::int64_t>()[end] : offsets.as<std::int32_t>()[end];
                if (last < 0) c_error(name + " array has a negative offset");
                buffers.push_back(foreign_buffer(need(2, last), last, 1, owner));
            }
            break;
        }
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
            buffers.push_back(foreign_buffer(need(1, checked_mul(end, 16)), checked_mul(end, 16), 1, owner));
            // Three buffers are fixed: validity, views and sizes. With n_buffers at 5 there are
            // two data buffers, at 2 and 3, and their sizes are at 4.
            const std::int64_t nvar = c->n_buffers - 3;
            const auto* sizes = static_cast<const std::int64_t*>(need(c->n_buffers - 1, checked_mul(nvar, 8)));
            for (std::int64_t k = 0; k < nvar; ++k) {
                std::int64_t size;
                // Read bytewise because the size list may be misaligned too.
                std::memcpy(&size, reinterpret_cast<const std::uint8_t*>(sizes) + 8 * k, 8);
                if (size < 0) c_error(name + " data buffer " + std::to_string(k) + " has a negative size");
                buffers.push_back(foreign_buffer(need(2 + k, size), size, 1, owner));
            }
            break;
        }
        case TypeId::Dictionary: {
            // The buffer holds indices, so its width comes from the index type and not from the
            // values.
            const int w = byte_width(*type.index_type);
            buffers.push_back(foreign_buffer(need(1, checked_mul(end, w)), checked_mul(end, w), w, owner));
            break;
        }
        default: {
            const std::int64_t size = checked_mul(end, byte_width(type));
            buffers.push_back(foreign_buffer(need(1, size), size, value_alignment(type), owner));
        }
    }
    std::vector<ArrayPtr> children;
    // Each child brings its own length and offset and shares the same owner, so any column kept
    // from the tree keeps the whole foreign array alive.
    for (std::int64_t i = 0; i < c->n_children; ++i)
        children.push_back(read_array(c->children[i], type.children[static_cast<std::size_t>(i)]->type, owner, depth + 1));
    ArrayPtr dict;
    if (id == TypeId::Dictionary) dict = read_array(c->dictionary, *type.value_type, owner, depth + 1);
    // The offset is handed on unchanged, since the buffers were sized from row 0. make_array does
    // the value checks that were left open above and counts the nulls.
    ArrayPtr out = make_array(type, c->length, std::move(buffers), std::move(children), std::move(dict), c->offset);
    // A count other than -1 is a claim by the producer, and one that differs from the bitmap is
    // refused.
    if (c->null_count >= 0 && c->null_count != out->null_count)
        c_error(name + " array declares " + std::to_string(c->null_count) + " nulls but its validity bitmap has " +
                std::to_string(out->null_count));
    return out;
}

// ---------------------------------------------------------------- streams

struct StreamPrivate {
    SchemaPtr schema;
    std::vector<RecordBatch> batches;
    std::size_t next = 0;
    // Holds the text behind the pointer that stream_last_error gives out.
    std::string error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    // An exception must not leave a C callback, so it becomes an errno code, with its text kept
    // for stream_last_error.
    try {
        export_schema(*p->schema, out);
        return 0;
    } catch (const std::bad_alloc&) {
        p->error = "out of memory";
        return ENOMEM;
    } catch (const std::exception& e) {
        p->error = e.what();
        return EINVAL;
    }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    try {
        // The end of the stream is reported as success with an array whose release pointer is
        // null; StreamReader::next looks for the same sign.
        if (p->next >= p->batches.size()) {
            *out = ArrowArray{};
            out->release = nullptr;
            return 0;
        }
        export_record_batch(p->batches[p->next], out);
        // The consumer now holds the batch; drop ours so memory goes as it reads.
        p->batches[p->next] = RecordBatch();
        // Moves on only after the export succeeded, so a failed call leaves the batch in place for
        // another try.
        ++p->next;
        return 0;
    } catch (const std::bad_alloc&) {
        p->error = "out of memory";
        return ENOMEM;
    } catch (const std::exception& e) {
        p->error = e.what();
        return EINVAL;
    }
}

const char* stream_last_error(ArrowArrayStream* s) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    // The pointer leads into the stored string, so it holds until the next failure replaces the
    // text or the stream is released.
    return p->error.empty() ? nullptr : p->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
    if (!s || !s->release) return;
    // Batches not yet read go with the private data. Arrays already handed out have their own
    // references and outlive the stream.
    delete static_cast<StreamPrivate*>(s->private_data);
    s->release = nullptr;
}

}  // namespace

namespace {

// Names travel as C strings: one holding NUL would arrive cut short, under another name.
void check_exportable_names(const std::string& name, const DataType& type, int depth) {
    if (name.find('\0') != std::string::npos)
        c_error("field name " + quoted_text(name) + " holds a NUL character, which cannot be exported");
    if (depth > kMaxDepth) return;
    for (const auto& f : type.children) check_exportable_names(f->name, f->type, depth + 1);
    // Dictionary values have no name, hence the empty one, but a struct among them can have named
    // fields that need checking.
    if (type.value_type) check_exportable_names("", *type.value_type, depth + 1);
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) {
    // Checked before anything is filled, so a refused name leaves out untouched.
    check_exportable_names(field.name, field.type, 0);
    fill_schema(out, field.name, field.type, field.nullable, field.metadata);
}

void export_schema(const Schema& schema, ArrowSchema* out) {
    for (const auto& f : schema.fields) check_exportable_names(f.name, f.type, 0);
    // A schema travels as a non-nullable struct without a name, with its fields as children and
    // its metadata at the top; import_schema undoes this.
    fill_schema(out, "", struct_(schema.fields), false, schema.metadata);
}

void export_array(const ArrayPtr& array, ArrowArray* out) { fill_array(array, out); }

void export_record_batch(const RecordBatch& batch, ArrowArray* out) {
    auto s = std::make_shared<Array>();
    s->type = struct_(batch.schema()->fields);
    s->length = batch.num_rows();
    // The only buffer is a null validity, and null_count stays at its default of 0: a batch has no
    // null rows of its own, only nulls inside its columns.
    s->buffers = {Buffer()};
    s->children = batch.columns();
    fill_array(s, out);
}

void export_stream(SchemaPtr schema, std::vector<RecordBatch> batches, ArrowArrayStream* out) {
    // Names are checked up front so that a bad one throws here, to the caller, and not later as an
    // error code from the stream.
    for (const auto& f : schema->fields) check_exportable_names(f.name, f.type, 0);
    auto* p = new StreamPrivate{std::move(schema), std::move(batches), 0, {}};
    *out = ArrowArrayStream{};
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_last_error;
    out->release = stream_release;
    out->private_data = p;
}

// Only reads: the schema stays with the caller, who still has to release it. import_field takes it
// over.
Field read_field(const ArrowSchema* schema) {
    if (!schema) c_error("null ArrowSchema");
    if (!schema->release) c_error("the ArrowSchema is released");
    return read_field(schema, 0);
}

Field import_field(ArrowSchema* schema) {
    // The foreign schema is released when this function ends. The Field stays valid because
    // read_field copies the strings it takes.
    auto owner = take_schema(schema);
    return read_field(&owner->s, 0);
}

SchemaPtr import_schema(ArrowSchema* schema) {
    Field f = import_field(schema);
    if (f.type.id != TypeId::Struct) c_error("a schema must be a struct, not " + f.type.to_string());
    std::vector<Field> fields;
    for (const auto& c : f.type.children) fields.push_back(*c);
    // Of the outer struct only the fields and the metadata are kept; its name and nullability have
    // no place in a schema.
    return make_schema(std::move(fields), f.metadata);
}

ArrayPtr import_array(ArrowArray* array, const DataType& type) {
    if (!array) c_error("null ArrowArray");
    if (!array->release) c_error("the ArrowArray is released");
    // The root owns every buffer of the tree; it is released when the last of them goes.
    auto root = std::shared_ptr<ArrowArray>(new ArrowArray(*array), [](ArrowArray* a) {
        if (a->release) a->release(a);
        delete a;
    });
    // Cleared once the root holds the copy. From here the root releases the array, also when
    // read_array throws.
    array->release = nullptr;
    return read_array(root.get(), type, root, 0);
}

RecordBatch import_record_batch(ArrowArray* array, const SchemaPtr& schema) {
    ArrayPtr s = import_array(array, struct_(schema->fields));
    // A batch cannot express a null row that spans all columns, so such an array is refused rather
    // than losing that mark.
    if (s->null_count > 0) c_error("a record batch struct array must not have null rows");
    std::vector<ArrayPtr> columns;
    // The struct's offset also applies to its children. With offset 2 and length 3, rows 2 to 4 of
    // each column are kept, as a slice without copying.
    for (const auto& c : s->children) columns.push_back(slice(c, s->offset, s->length));
    return RecordBatch::make(schema, std::move(columns), s->length);
}

StreamReader::StreamReader(ArrowArrayStream* stream) {
    if (!stream) c_error("null ArrowArrayStream");
    if (!stream->release) c_error("the ArrowArrayStream is released");
    // Takes the stream over in the same way as schemas and arrays: copy the struct, then clear the
    // source.
    stream_ = *stream;
    stream->release = nullptr;
    // The destructor does not run when construction fails, so the stream is released here then.
    try {
        if (!stream_.get_schema || !stream_.get_next) c_error("the ArrowArrayStream has no callbacks");
        ArrowSchema cs{};
        if (int rc = stream_.get_schema(&stream_, &cs)) fail(rc, "reading the stream schema");
        schema_ = import_schema(&cs);
    } catch (...) {
        // Runs after fail has built its message, because the text it fetches belongs to the
        // stream.
        if (stream_.release) stream_.release(&stream_);
        throw;
    }
}

StreamReader::~StreamReader() {
    if (stream_.release) stream_.release(&stream_);
}

void StreamReader::fail(int code, const char* what) {
    const char* msg = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
    // The text is copied into the exception here, so it does not depend on the stream any more.
    // Code 5 with the text "bad" ends in "failed (5): bad".
    c_error(std::string(what) + " failed (" + std::to_string(code) + ")" + (msg ? std::string(": ") + msg : ""));
}

std::optional<RecordBatch> StreamReader::next() {
    ArrowArray ca{};
    if (int rc = stream_.get_next(&stream_, &ca)) fail(rc, "reading the next stream batch");
    // Success with a null release pointer is the end of the stream, not an error.
    if (!ca.release) return std::nullopt;
    // Each batch takes over its own array, so it stays valid after the reader and its stream are
    // gone.
    return import_record_batch(&ca, schema_);
}

StreamContents import_stream(ArrowArrayStream* stream) {
    // The reader releases the stream when this function returns or throws. All batches are held at
    // once, so long streams are better read one by one through StreamReader.
    StreamReader reader(stream);
    StreamContents out;
    out.schema = reader.schema();
    while (auto batch = reader.next()) out.batches.push_back(std::move(*batch));
    return out;
}

}  // namespace orvanta::columnar
