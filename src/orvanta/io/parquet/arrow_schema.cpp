/*
 * Turns a columnar schema into the base64 text of an Arrow IPC schema message and back. Encoding
 * builds a tree of FbTable nodes, lets FbBuilder lay it out as a flatbuffer, puts an eight-byte
 * prefix before it and encodes the result. Decoding undoes the base64 and the prefix, then
 * read_field rebuilds the fields recursively through the bounds-checked FbReader. The slot ids
 * bind the two halves: a number given to scalar or ref while writing must mean the same in
 * read_field. Numbers are copied in host byte order and the schema is marked little endian, so a
 * little-endian host is assumed.
 */
#include "orvanta/io/parquet/arrow_schema.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <variant>

#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io::parquet {
namespace {

using namespace orvanta::columnar;

// ---- A small forward flatbuffer builder: tables before their children, offsets patched. ----

struct FbTable;
struct FbString {
    std::string s;
};
struct FbVector;  // of tables
using FbChild = std::variant<std::shared_ptr<FbTable>, FbString, std::shared_ptr<FbVector>>;

// One field of a table. With a child set, the scalar bytes stay empty and the field takes four
// bytes in the table body for an offset.
struct FbSlot {
    // The index into the vtable, which also fixes the meaning of the field for a reader. Ids may
    // have gaps and may be added in any order.
    int id;
    // Scalar: bytes (size 1, 2, 4 or 8); reference: child.
    std::vector<std::uint8_t> scalar;
    std::optional<FbChild> child;
};
struct FbTable {
    std::vector<FbSlot> slots;
    // T fixes the width that is written, so callers name it: a bare 0 would be stored as a
    // four-byte int where the format wants one or two bytes.
    template <class T>
    FbTable& scalar(int id, T v) {
        FbSlot s{id, std::vector<std::uint8_t>(sizeof(T)), std::nullopt};
        std::memcpy(s.scalar.data(), &v, sizeof(T));
        slots.push_back(std::move(s));
        return *this;
    }
    // A shared pointer passed here must not be null, since emit_child dereferences it without a
    // test.
    FbTable& ref(int id, FbChild c) {
        slots.push_back(FbSlot{id, {}, std::move(c)});
        return *this;
    }
};
struct FbVector {
    std::vector<std::shared_ptr<FbTable>> items;
};

// Appends everything to one buffer, parents first. Flatbuffer references are unsigned distances
// forward from the slot that holds them, so a child has to follow its parent, and the slot is
// patched once the position of the child is known.
class FbBuilder {
public:
    std::vector<std::uint8_t> finish(const FbTable& root) {
        // The first four bytes are kept for the offset of the root table, which is patched in
        // after the table is written.
        buf_.assign(4, 0);
        const std::size_t root_slot = 0;
        const std::size_t pos = emit_table(root);
        patch(root_slot, pos);
        while (buf_.size() % 8) buf_.push_back(0);
        return std::move(buf_);
    }

private:
    // Alignment counts from the start of the buffer, so the finished bytes must be placed with
    // their beginning suitably aligned for a reader that maps them directly.
    void align(std::size_t a) {
        while (buf_.size() % a) buf_.push_back(0);
    }
    // Places are passed as indices, not pointers, because appending a child may move the storage
    // of buf_.
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(buf_.data() + at, &v, 4); }
    void patch(std::size_t at, std::size_t target) { put32(at, static_cast<std::uint32_t>(target - at)); }

    // Returns the position that the referring slot must point to: the start of a table, or the
    // length word of a string or vector.
    std::size_t emit_child(const FbChild& c) {
        if (auto t = std::get_if<std::shared_ptr<FbTable>>(&c)) return emit_table(**t);
        if (auto s = std::get_if<FbString>(&c)) {
            align(4);
            const std::size_t pos = buf_.size();
            buf_.resize(pos + 4);
            // The length leaves out the zero byte that is appended after the characters.
            put32(pos, static_cast<std::uint32_t>(s->s.size()));
            buf_.insert(buf_.end(), s->s.begin(), s->s.end());
            buf_.push_back(0);
            return pos;
        }
        const auto& v = *std::get<std::shared_ptr<FbVector>>(c);
        align(4);
        const std::size_t pos = buf_.size();
        // All offset slots are reserved before the first item is written, because they must lie
        // next to each other while the tables follow behind.
        buf_.resize(pos + 4 + 4 * v.items.size());
        put32(pos, static_cast<std::uint32_t>(v.items.size()));
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            const std::size_t target = emit_table(*v.items[i]);
            // Each offset counts from its own slot, not from the vector. With the vector at 100,
            // item 1 has its slot at 108, so a table at 160 is stored as 52.
            patch(pos + 4 + 4 * i, target);
        }
        return pos;
    }

    std::size_t emit_table(const FbTable& t) {
        // Starting at -1 lets a table without fields come out right: its vtable is then just the
        // four header bytes.
        int max_id = -1;
        for (const auto& s : t.slots) max_id = std::max(max_id, s.id);
        // Layout of the table body: soffset, then fields by decreasing size so each is aligned.
        std::vector<std::size_t> order(t.slots.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto size_of = [&](std::size_t i) { return t.slots[i].child ? std::size_t{4} : t.slots[i].scalar.size(); };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
        std::vector<std::size_t> offset(t.slots.size());
        // The first four bytes belong to the distance to the vtable. The dictionary table of
        // field_table, with fields of 8, 4 and 1 bytes, gets the offsets 8, 16 and 20 and a body
        // of 21 bytes.
        std::size_t body = 4;
        bool has8 = false;
        for (std::size_t i : order) {
            const std::size_t sz = size_of(i);
            if (sz == 8) has8 = true;
            while (body % sz) ++body;
            offset[i] = body;
            body += sz;
        }
        // vtable
        align(2);
        const std::size_t vt = buf_.size();
        // Two 16-bit sizes, then one 16-bit entry for each id up to the largest. Ids that were not
        // set keep 0, which a reader takes as absent.
        const std::size_t vt_size = 4 + 2 * static_cast<std::size_t>(max_id + 1);
        buf_.resize(vt + vt_size, 0);
        // Table start: aligned to 8 when an 8-byte field follows at an 8-aligned offset in the body.
        std::size_t start = buf_.size();
        // Offsets in the body are aligned only relative to its start, so the start itself needs
        // the alignment of the widest field.
        const std::size_t a = has8 ? 8 : 4;
        while (start % a) ++start;
        buf_.resize(start, 0);
        std::uint16_t v16 = static_cast<std::uint16_t>(vt_size);
        std::memcpy(buf_.data() + vt, &v16, 2);
        v16 = static_cast<std::uint16_t>(body);
        std::memcpy(buf_.data() + vt + 2, &v16, 2);
        for (std::size_t i = 0; i < t.slots.size(); ++i) {
            v16 = static_cast<std::uint16_t>(offset[i]);
            std::memcpy(buf_.data() + vt + 4 + 2 * static_cast<std::size_t>(t.slots[i].id), &v16, 2);
        }
        buf_.resize(start + body, 0);
        // A reader subtracts this number from the table position to find the vtable. It is
        // positive here because the vtable stands before the table.
        const std::int32_t soff = static_cast<std::int32_t>(start - vt);
        std::memcpy(buf_.data() + start, &soff, 4);
        for (std::size_t i = 0; i < t.slots.size(); ++i)
            if (!t.slots[i].child)
                std::memcpy(buf_.data() + start + offset[i], t.slots[i].scalar.data(), t.slots[i].scalar.size());
        // Children come last, when the body has its full size; anything appended earlier would
        // land inside it.
        for (std::size_t i = 0; i < t.slots.size(); ++i)
            if (t.slots[i].child) {
                const std::size_t target = emit_child(*t.slots[i].child);
                patch(start + offset[i], target);
            }
        return start;
    }

    std::vector<std::uint8_t> buf_;
};

// Arrow IPC type union tags.
enum Tag : std::uint8_t {
    // These numbers are stored in the data and must not change. kInterval, kUnion and
    // kRunEndEncoded have no case in read_field and end in its error for unsupported types.
    kNull = 1, kInt = 2, kFloatingPoint = 3, kBinary = 4, kUtf8 = 5, kBool = 6, kDecimal = 7, kDate = 8,
    kTime = 9, kTimestamp = 10, kInterval = 11, kList = 12, kStruct = 13, kUnion = 14, kFixedSizeBinary = 15,
    kFixedSizeList = 16, kMap = 17, kDuration = 18, kLargeBinary = 19, kLargeUtf8 = 20, kLargeList = 21,
    kRunEndEncoded = 22, kBinaryView = 23, kUtf8View = 24, kListView = 25, kLargeListView = 26,
};

// Each pair becomes a table with the key in slot 0 and the value in slot 1, the layout that
// read_kv expects.
std::shared_ptr<FbVector> kv_vector(const KeyValueMetadata& m) {
    auto v = std::make_shared<FbVector>();
    for (const auto& [k, val] : m.pairs()) {
        auto t = std::make_shared<FbTable>();
        t->ref(0, FbString{k}).ref(1, FbString{val});
        v->items.push_back(t);
    }
    return v;
}

// Writes the enumerator's own value, and read_unit casts it back. The order of TimeUnit must
// therefore stay that of the Arrow format, from seconds as 0 to nanoseconds as 3.
std::int16_t unit_code(TimeUnit u) { return static_cast<std::int16_t>(u); }

// Slot 0 holds the width in bits and slot 1 the sign: an Int16 gives 16 and 1. It serves both
// integer columns and dictionary indices.
std::shared_ptr<FbTable> int_table(const DataType& t) {
    auto x = std::make_shared<FbTable>();
    x->scalar<std::int32_t>(0, byte_width(t) * 8).scalar<std::uint8_t>(1, is_signed_integer(t.id) ? 1 : 0);
    return x;
}

std::shared_ptr<FbTable> field_table(const Field& f, std::int64_t& next_dictionary);

// Returns the union tag and the table with the type's parameters. Types without parameters still
// get an empty table, and child fields are left to field_table.
std::pair<Tag, std::shared_ptr<FbTable>> type_table(const DataType& t) {
    auto x = std::make_shared<FbTable>();
    switch (t.id) {
        case TypeId::Null: return {kNull, x};
        case TypeId::Boolean: return {kBool, x};
        case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
            return {kInt, int_table(t)};
        case TypeId::Float16: x->scalar<std::int16_t>(0, 0); return {kFloatingPoint, x};
        case TypeId::Float32: x->scalar<std::int16_t>(0, 1); return {kFloatingPoint, x};
        case TypeId::Float64: x->scalar<std::int16_t>(0, 2); return {kFloatingPoint, x};
        case TypeId::Utf8: return {kUtf8, x};
        case TypeId::LargeUtf8: return {kLargeUtf8, x};
        case TypeId::Utf8View: return {kUtf8View, x};
        case TypeId::Binary: return {kBinary, x};
        case TypeId::LargeBinary: return {kLargeBinary, x};
        case TypeId::BinaryView: return {kBinaryView, x};
        case TypeId::FixedSizeBinary: x->scalar<std::int32_t>(0, t.fixed_size); return {kFixedSizeBinary, x};
        case TypeId::Date32: x->scalar<std::int16_t>(0, 0); return {kDate, x};
        case TypeId::Date64: x->scalar<std::int16_t>(0, 1); return {kDate, x};
        case TypeId::Time32:
            x->scalar<std::int16_t>(0, unit_code(t.unit)).scalar<std::int32_t>(1, 32);
            return {kTime, x};
        case TypeId::Time64:
            x->scalar<std::int16_t>(0, unit_code(t.unit)).scalar<std::int32_t>(1, 64);
            return {kTime, x};
        case TypeId::Timestamp:
            x->scalar<std::int16_t>(0, unit_code(t.unit));
            // The slot is left out when there is no time zone, which lets the reader tell "none"
            // from an empty name.
            if (t.timezone) x->ref(1, FbString{*t.timezone});
            return {kTimestamp, x};
        case TypeId::Duration: x->scalar<std::int16_t>(0, unit_code(t.unit)); return {kDuration, x};
        case TypeId::Decimal128:
        case TypeId::Decimal256:
            x->scalar<std::int32_t>(0, t.precision).scalar<std::int32_t>(1, t.scale)
                .scalar<std::int32_t>(2, t.id == TypeId::Decimal128 ? 128 : 256);
            return {kDecimal, x};
        case TypeId::List: return {kList, x};
        case TypeId::LargeList: return {kLargeList, x};
        case TypeId::FixedSizeList: x->scalar<std::int32_t>(0, t.fixed_size); return {kFixedSizeList, x};
        case TypeId::Struct: return {kStruct, x};
        case TypeId::Map: x->scalar<std::uint8_t>(0, t.keys_sorted ? 1 : 0); return {kMap, x};
        // field_table passes the value type of a dictionary, so this case is reached when the
        // values are themselves dictionary-encoded, and it ends in the error below.
        case TypeId::Dictionary: break;
    }
    throw ParquetError("type " + t.to_string() + " has no Arrow schema form");
}

// Each dictionary field gets its own id, numbered depth-first: readers key dictionaries by id.
std::shared_ptr<FbTable> field_table(const Field& f, std::int64_t& next_dictionary) {
    auto x = std::make_shared<FbTable>();
    x->ref(0, FbString{f.name});
    x->scalar<std::uint8_t>(1, f.nullable ? 1 : 0);
    // Arrow describes a dictionary field by the type of its values. The encoding itself goes into
    // slot 4, and the children written below are those of the value type.
    const DataType& shown = f.type.id == TypeId::Dictionary ? *f.type.value_type : f.type;
    auto [tag, tt] = type_table(shown);
    x->scalar<std::uint8_t>(2, tag);
    x->ref(3, tt);
    if (f.type.id == TypeId::Dictionary) {
        auto d = std::make_shared<FbTable>();
        // The id is taken before the children are visited, so an outer dictionary has a lower id
        // than those nested in it.
        d->scalar<std::int64_t>(0, next_dictionary++);
        d->ref(1, int_table(*f.type.index_type));
        d->scalar<std::uint8_t>(2, f.type.ordered ? 1 : 0);
        x->ref(4, d);
    }
    // The vector is written even when it has no elements, so a leaf field carries an empty list of
    // children.
    auto children = std::make_shared<FbVector>();
    for (const auto& c : shown.children) children->items.push_back(field_table(*c, next_dictionary));
    x->ref(5, children);
    if (!f.metadata.empty()) x->ref(6, kv_vector(f.metadata));
    return x;
}

// ---- Reading: bounds-checked table access ----

constexpr int kMaxFieldDepth = 64;

// Reads a flatbuffer that it does not own; the bytes must outlive it. Tables, strings and vectors
// are named by their position in the buffer, and 0 can stand for "absent" because field() adds an
// offset above 0 to the table position.
class FbReader {
public:
    FbReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}

    std::size_t root() const { return deref(0); }

    // Field `id` of the table at `t`: its position, or 0 when absent.
    std::size_t field(std::size_t t, int id) const {
        // The distance is signed, as a vtable may lie on either side of its table. The sum is done
        // in 64 bits so that a position before the buffer shows up as negative.
        const std::int32_t soff = i32(t);
        const std::int64_t vt = static_cast<std::int64_t>(t) - soff;
        if (vt < 0 || static_cast<std::size_t>(vt) + 4 > n_) bad();
        const std::uint16_t vsize = u16(static_cast<std::size_t>(vt));
        const std::uint16_t tsize = u16(static_cast<std::size_t>(vt) + 2);
        if (static_cast<std::size_t>(vt) + vsize > n_ || t + tsize > n_) bad();
        const std::size_t entry = 4 + 2 * static_cast<std::size_t>(id);
        // A vtable that ends before the entry means that the writer did not set the field. A field
        // table without metadata has a vtable of 16 bytes, so id 6, whose entry would end at 18,
        // reads as absent.
        if (entry + 2 > vsize) return 0;
        const std::uint16_t off = u16(static_cast<std::size_t>(vt) + entry);
        if (off == 0) return 0;
        if (off >= tsize) bad();
        return t + off;
    }
    template <class T>
    T scalar(std::size_t t, int id, T def) const {
        // Flatbuffer writers may omit a field that equals its default, so absence is no error and
        // the caller supplies the value that it stands for.
        const std::size_t at = field(t, id);
        if (!at) return def;
        if (at + sizeof(T) > n_) bad();
        T v;
        std::memcpy(&v, d_ + at, sizeof(T));
        return v;
    }
    std::size_t ref(std::size_t t, int id) const {
        const std::size_t at = field(t, id);
        return at ? deref(at) : 0;
    }
    std::string string(std::size_t t, int id) const {
        const std::size_t s = ref(t, id);
        if (!s) return {};
        const std::uint32_t len = u32(s);
        // deref has made sure that four bytes follow s, so the subtraction cannot wrap, whatever
        // length is claimed.
        if (len > n_ - s - 4) bad();
        charge(std::size_t{4} + len);
        return std::string(reinterpret_cast<const char*>(d_ + s + 4), len);
    }
    // Elements of a vector of tables.
    std::vector<std::size_t> tables(std::size_t t, int id) const {
        const std::size_t v = ref(t, id);
        if (!v) return {};
        const std::uint32_t len = u32(v);
        // Dividing the space that is left, instead of multiplying the claimed count, keeps the
        // comparison free of overflow.
        if (len > (n_ - v - 4) / 4) bad();
        // Charged before the reserve, so an entry over its budget is refused before memory is set
        // aside for it.
        charge(std::size_t{4} + std::size_t{4} * len);
        std::vector<std::size_t> out;
        out.reserve(len);
        for (std::uint32_t i = 0; i < len; ++i) out.push_back(deref(v + 4 + 4 * i));
        return out;
    }

    [[noreturn]] static void bad() { throw ParquetError("damaged Arrow schema entry"); }

private:
    // Tables and strings may be referred to from many places; read as a tree, a small entry could
    // then stand for an unbounded schema. What is decoded is therefore held to a few times the bytes.
    void charge(std::size_t bytes) const {
        spent_ += bytes;
        // An entry of 1000 bytes may decode to 73536 bytes of strings and vectors. The fixed part
        // leaves room for small entries that share a good deal.
        if (spent_ > 8 * n_ + 65536) throw ParquetError("Arrow schema entry refers to its parts too many times");
    }

    std::size_t deref(std::size_t at) const {
        // The offset is unsigned, so a reference leads forward and a child lies at a higher
        // position than its table. Chains of references therefore end and cannot form a cycle.
        const std::uint32_t off = u32(at);
        const std::uint64_t target = static_cast<std::uint64_t>(at) + off;
        if (target + 4 > n_) bad();
        return static_cast<std::size_t>(target);
    }
    std::uint32_t u32(std::size_t at) const {
        if (at + 4 > n_) bad();
        std::uint32_t v;
        std::memcpy(&v, d_ + at, 4);
        return v;
    }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::uint16_t u16(std::size_t at) const {
        if (at + 2 > n_) bad();
        std::uint16_t v;
        std::memcpy(&v, d_ + at, 2);
        return v;
    }

    const std::uint8_t* d_;
    std::size_t n_;
    // Mutable because the reading methods are const. The sum runs over the life of the reader, so
    // one reader has to serve the whole schema for the limit to hold.
    mutable std::size_t spent_ = 0;
};

// An absent vector gives empty metadata, which matches the writer: it leaves the slot out when
// there are no pairs.
KeyValueMetadata read_kv(const FbReader& r, std::size_t t, int id) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t kv : r.tables(t, id)) pairs.emplace_back(r.string(kv, 0), r.string(kv, 1));
    return KeyValueMetadata(std::move(pairs));
}

TimeUnit read_unit(std::int16_t code) {
    // The check must come before the cast, since the code is taken straight from the data.
    if (code < 0 || code > 3) FbReader::bad();
    return static_cast<TimeUnit>(code);
}

DataType int_type(int bits, bool is_signed) {
    switch (bits) {
        case 8: return is_signed ? int8() : uint8();
        case 16: return is_signed ? int16() : uint16();
        case 32: return is_signed ? int32() : uint32();
        case 64: return is_signed ? int64() : uint64();
    }
    FbReader::bad();
}

// Rebuilds one field and, through slot 5, its descendants. The depth starts at 0 for a top-level
// field and bounds the recursion, so deep nesting ends in an error and not in an exhausted stack.
Field read_field(const FbReader& r, std::size_t f, int depth) {
    if (depth > kMaxFieldDepth) throw ParquetError("Arrow schema nested too deeply");
    Field out;
    out.name = r.string(f, 0);
    out.nullable = r.scalar<std::uint8_t>(f, 1, 0) != 0;
    const auto tag = r.scalar<std::uint8_t>(f, 2, 0);
    const std::size_t tt = r.ref(f, 3);
    std::vector<Field> children;
    // The children are read before the type, because the nested types below are built from them.
    for (std::size_t c : r.tables(f, 5)) children.push_back(read_field(r, c, depth + 1));
    auto need_children = [&](std::size_t n) {
        if (children.size() != n) FbReader::bad();
    };
    // Without a type table these return the default, the same value as for a table that omits the
    // slot.
    auto sc16 = [&](int id, std::int16_t def) { return tt ? r.scalar<std::int16_t>(tt, id, def) : def; };
    auto sc32 = [&](int id, std::int32_t def) { return tt ? r.scalar<std::int32_t>(tt, id, def) : def; };
    switch (tag) {
        case kNull: out.type = null_type(); break;
        case kBool: out.type = boolean(); break;
        // A missing bit width counts as 0, which int_type refuses.
        case kInt: out.type = int_type(sc32(0, 0), tt && r.scalar<std::uint8_t>(tt, 1, 0) != 0); break;
        case kFloatingPoint: {
            const auto p = sc16(0, 0);
            // bad() does not return; the DataType{} after the comma only gives the expression its
            // type.
            out.type = p == 0 ? float16() : p == 1 ? float32() : p == 2 ? float64() : (FbReader::bad(), DataType{});
            break;
        }
        case kUtf8: out.type = utf8(); break;
        case kLargeUtf8: out.type = large_utf8(); break;
        case kUtf8View: out.type = utf8_view(); break;
        case kBinary: out.type = binary(); break;
        case kLargeBinary: out.type = large_binary(); break;
        case kBinaryView: out.type = binary_view(); break;
        case kFixedSizeBinary: {
            const auto w = sc32(0, 0);
            if (w < 0) FbReader::bad();
            out.type = fixed_size_binary(w);
            break;
        }
        // The defaults here and below are those of the Arrow format, which other writers may omit:
        // milliseconds for dates, times and durations, 32 bits for times, and seconds for
        // timestamps.
        case kDate: out.type = sc16(0, 1) == 0 ? date32() : date64(); break;
        case kTime: {
            const auto unit = read_unit(sc16(0, 1));
            out.type = sc32(1, 32) == 32 ? time32(unit) : time64(unit);
            break;
        }
        case kTimestamp: {
            std::optional<std::string> tz;
            // Tests for the field itself, since string() returns an empty text both for an absent
            // slot and for an empty name.
            if (tt && r.field(tt, 1)) tz = r.string(tt, 1);
            out.type = timestamp(read_unit(sc16(0, 0)), tz);
            break;
        }
        case kDuration: out.type = duration(read_unit(sc16(0, 1))); break;
        case kDecimal: {
            const auto bits = sc32(2, 128);
            out.type = bits == 256 ? decimal256(sc32(0, 0), sc32(1, 0)) : decimal128(sc32(0, 0), sc32(1, 0));
            break;
        }
        case kList: need_children(1); out.type = list(children[0]); break;
        case kLargeList: need_children(1); out.type = large_list(children[0]); break;
        // List views hold the same values as lists, which is how they are stored and read.
        case kListView: need_children(1); out.type = list(children[0]); break;
        case kLargeListView: need_children(1); out.type = large_list(children[0]); break;
        case kFixedSizeList: need_children(1); out.type = fixed_size_list(children[0], sc32(0, 0)); break;
        case kStruct: out.type = struct_(children); break;
        case kMap: need_children(1); out.type = map(children[0], tt && r.scalar<std::uint8_t>(tt, 0, 0) != 0); break;
        default: throw ParquetError("Arrow schema entry holds a type this reader does not support");
    }
    // Comes after the switch because the type built there is the value type that the dictionary
    // wraps. The dictionary id in slot 0 is not kept; encoding numbers the dictionaries anew.
    if (const std::size_t d = r.ref(f, 4)) {
        const std::size_t it = r.ref(d, 1);
        // Without an index type, the indices are signed 32-bit integers.
        DataType index = it ? int_type(r.scalar<std::int32_t>(it, 0, 32), r.scalar<std::uint8_t>(it, 1, 0) != 0) : int32();
        out.type = dictionary(index, out.type, r.scalar<std::uint8_t>(d, 2, 0) != 0);
    }
    out.metadata = read_kv(r, f, 6);
    return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each group of three bytes, a partial one included, gives four characters: 4 bytes make 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first, because a negative char would spread its sign
        // over the higher bits.
        const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest) {
        // The missing bytes count as zero, and "=" replaces the characters that hold none of the
        // input. The single byte "A" (65) gives the indices 16 and 16, thus "QQ==".
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are there. Reading ends at the
// first "=", so padding may be missing, and what follows it is ignored. White space is an error.
std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else throw ParquetError("Arrow schema entry is not base64");
        // Bits already emitted move up and off the top of acc, and the mask below hides those
        // still there. For "QQ==", acc is 1040 with 12 bits; shifted right by 4 it gives 65, and
        // the last four bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string encode_arrow_schema(const Schema& schema) {
    auto s = std::make_shared<FbTable>();
    s->scalar<std::int16_t>(0, 0);  // little endian
    auto fields = std::make_shared<FbVector>();
    // One counter serves all top-level fields, so the dictionary ids are unique across the schema
    // and not just within a column.
    std::int64_t next_dictionary = 0;
    for (const auto& f : schema.fields) fields->items.push_back(field_table(f, next_dictionary));
    s->ref(1, fields);
    if (!schema.metadata.empty()) s->ref(2, kv_vector(schema.metadata));
    FbTable message;
    // The slots of an Arrow Message: version, kind of header, the header itself and the body
    // length, which is 0 because a schema message has no body.
    message.scalar<std::int16_t>(0, 4)      // metadata version V5
        .scalar<std::uint8_t>(1, 1)           // header: Schema
        .ref(2, s)
        .scalar<std::int64_t>(3, 0);
    const auto fb = FbBuilder().finish(message);
    // The IPC prefix: a continuation marker of four 0xFF bytes, then the flatbuffer's length.
    // finish() pads to a multiple of eight, so that length includes the padding.
    std::string bytes(8, '\0');
    const std::uint32_t cont = 0xFFFFFFFF, len = static_cast<std::uint32_t>(fb.size());
    std::memcpy(bytes.data(), &cont, 4);
    std::memcpy(bytes.data() + 4, &len, 4);
    bytes.append(reinterpret_cast<const char*>(fb.data()), fb.size());
    return base64_encode(bytes);
}

// Accepts the prefix with or without the continuation marker. Damage, a message of another kind
// and an unsupported type or byte order raise ParquetError.
Schema decode_arrow_schema(std::string_view text) {
    const std::string bytes = base64_decode(text);
    std::size_t at = 0;
    if (bytes.size() < 4) FbReader::bad();
    std::uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    if (word == 0xFFFFFFFF) {
        if (bytes.size() < 8) FbReader::bad();
        std::memcpy(&word, bytes.data() + 4, 4);
        at = 8;
    } else {
        at = 4;  // the older form: the length alone
    }
    // at does not exceed the size after the checks above, so the subtraction cannot wrap. Bytes
    // beyond the stated length are allowed and ignored.
    if (word > bytes.size() - at) FbReader::bad();
    // The reader starts behind the prefix, since flatbuffer positions count from there, and it
    // points into bytes, which must stay alive until the schema is built.
    const FbReader r(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, word);
    const std::size_t msg = r.root();
    // The kind is checked before slot 2 is followed, because only a header of kind 1 has the
    // layout read below.
    if (r.scalar<std::uint8_t>(msg, 1, 0) != 1) throw ParquetError("Arrow schema entry is not a schema message");
    const std::size_t s = r.ref(msg, 2);
    if (!s) FbReader::bad();
    if (r.scalar<std::int16_t>(s, 0, 0) != 0) throw ParquetError("big-endian Arrow schemas are not supported");
    Schema out;
    for (std::size_t f : r.tables(s, 1)) out.fields.push_back(read_field(r, f, 0));
    out.metadata = read_kv(r, s, 2);
    return out;
}

}  // namespace orvanta::io::parquet
