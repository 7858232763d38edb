/*
 * Translates between Arrow schemas and Parquet's flat, depth-first list of schema elements,
 * building beside it a tree of nodes that ties the stored columns to Arrow fields. Writing reduces
 * the top-level types to storable ones, then emits elements and nodes together. Reading walks the
 * elements with a cursor and takes types from the stored Arrow schema when one is usable,
 * otherwise from the Parquet annotations. Both directions finish with the same pass, which assigns
 * definition and repetition levels and numbers the leaves. That pass records node addresses, so it
 * must run after the tree has its final shape.
 */
#include "orvanta/io/parquet/schema.hpp"

#include <functional>

#include "orvanta/io/parquet/error.hpp"

namespace orvanta::io::parquet {
namespace {

using namespace orvanta::columnar;

// Top-level columns have depth 0, so depth 64 is still accepted and 65 throws. Writing and reading
// share the limit; when reading, it bounds the recursion that the file's own schema drives.
constexpr int kMaxDepth = 64;

// Gives the byte width of a fixed-length decimal by growing a signed range until it covers the
// precision. For precision 9 the limit is 10^9 and cap goes 2^7, 2^15, 2^23, 2^31 = 2147483648, so
// the result is 4; precision 38 needs 2^127 and gives 16.
int decimal_bytes(int precision) {
    // Smallest n with 2^(8n-1) > 10^precision.
    int n = 1;
    long double limit = 1;
    for (int i = 0; i < precision; ++i) limit *= 10;
    long double cap = 128;  // 2^7
    while (cap < limit) {
        // One more byte adds eight bits of magnitude; the sign bit was already taken off in the
        // first byte.
        cap *= 256;
        ++n;
    }
    return n;
}

LogicalType logical_integer(int bits, bool is_signed) {
    LogicalType l;
    l.kind = LogicalKind::Integer;
    l.bit_width = static_cast<std::int8_t>(bits);
    l.is_signed = is_signed;
    return l;
}

// Any unit other than nanoseconds or microseconds becomes Millis, seconds included, so callers
// must rule out seconds first or the values would be labelled a thousand times too small.
LogicalType logical_time(LogicalKind kind, TimeUnit u, bool utc) {
    LogicalType l;
    l.kind = kind;
    l.adjusted_to_utc = utc;
    l.unit = u == TimeUnit::Nanosecond ? LogicalUnit::Nanos : u == TimeUnit::Microsecond ? LogicalUnit::Micros : LogicalUnit::Millis;
    return l;
}

// Fills in the physical type and annotations of one leaf. A case that cannot store its type leaves
// e.type unset, and the check after the switch turns that into the error, so a new case has to go
// through set().
void leaf_element(const Field& f, SchemaElement& e, Node& n) {
    // Writes the physical type to both the file's element and the node, which must agree. Type
    // lengths are not covered: the fixed-length cases assign them to both sides themselves.
    auto set = [&](PhysicalType p, LogicalType l = {}, std::optional<ConvertedType> c = std::nullopt) {
        e.type = p;
        e.logical = l;
        e.converted_type = c;
        n.physical = p;
    };
    const DataType& t = f.type;
    switch (t.id) {
        // A null column still needs a physical type in Parquet; the Unknown annotation is what
        // lets type_from_parquet turn it back into the null type instead of int32.
        case TypeId::Null: {
            LogicalType l;
            l.kind = LogicalKind::Unknown;
            set(PhysicalType::Int32, l);
            break;
        }
        case TypeId::Boolean: set(PhysicalType::Boolean); break;
        case TypeId::Int8: set(PhysicalType::Int32, logical_integer(8, true), ConvertedType::Int8); break;
        case TypeId::Int16: set(PhysicalType::Int32, logical_integer(16, true), ConvertedType::Int16); break;
        case TypeId::Int32: set(PhysicalType::Int32); break;
        case TypeId::Int64: set(PhysicalType::Int64); break;
        case TypeId::UInt8: set(PhysicalType::Int32, logical_integer(8, false), ConvertedType::Uint8); break;
        case TypeId::UInt16: set(PhysicalType::Int32, logical_integer(16, false), ConvertedType::Uint16); break;
        case TypeId::UInt32: set(PhysicalType::Int32, logical_integer(32, false), ConvertedType::Uint32); break;
        case TypeId::UInt64: set(PhysicalType::Int64, logical_integer(64, false), ConvertedType::Uint64); break;
        case TypeId::Float16: {
            LogicalType l;
            l.kind = LogicalKind::Float16;
            set(PhysicalType::FixedLenByteArray, l);
            e.type_length = n.type_length = 2;
            break;
        }
        case TypeId::Float32: set(PhysicalType::Float); break;
        case TypeId::Float64: set(PhysicalType::Double); break;
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        case TypeId::Utf8View: {
            LogicalType l;
            l.kind = LogicalKind::String;
            set(PhysicalType::ByteArray, l, ConvertedType::Utf8);
            break;
        }
        case TypeId::Binary:
        case TypeId::LargeBinary:
        case TypeId::BinaryView: set(PhysicalType::ByteArray); break;
        case TypeId::FixedSizeBinary:
            set(PhysicalType::FixedLenByteArray);
            e.type_length = n.type_length = t.fixed_size;
            break;
        case TypeId::Date32: {
            LogicalType l;
            l.kind = LogicalKind::Date;
            set(PhysicalType::Int32, l, ConvertedType::Date);
            break;
        }
        case TypeId::Time32:
            // logical_time would mark seconds as milliseconds, so they are left without a type and
            // rejected below. Top-level columns arrive here already changed to milliseconds by
            // storage_type.
            if (t.unit != TimeUnit::Millisecond) break;
            set(PhysicalType::Int32, logical_time(LogicalKind::Time, TimeUnit::Millisecond, false), ConvertedType::TimeMillis);
            break;
        // Converted types exist for milliseconds and microseconds but not for nanoseconds, so
        // nanosecond times carry the logical type alone.
        case TypeId::Time64:
            set(PhysicalType::Int64, logical_time(LogicalKind::Time, t.unit, false),
                t.unit == TimeUnit::Microsecond ? std::optional(ConvertedType::TimeMicros) : std::nullopt);
            break;
        // The element records whether a time zone is present, not which one. Without a stored
        // Arrow schema, a column in another zone therefore reads back as "UTC".
        case TypeId::Timestamp: {
            if (t.unit == TimeUnit::Second) break;
            std::optional<ConvertedType> c;
            if (t.unit == TimeUnit::Millisecond) c = ConvertedType::TimestampMillis;
            if (t.unit == TimeUnit::Microsecond) c = ConvertedType::TimestampMicros;
            set(PhysicalType::Int64, logical_time(LogicalKind::Timestamp, t.unit, t.timezone.has_value()), c);
            break;
        }
        // No annotation marks a duration: from the Parquet types alone it reads back as a plain
        // int64, and its unit is known from the stored Arrow schema.
        case TypeId::Duration: set(PhysicalType::Int64); break;
        case TypeId::Decimal128:
        case TypeId::Decimal256: {
            LogicalType l;
            l.kind = LogicalKind::Decimal;
            l.precision = t.precision;
            l.scale = t.scale;
            set(PhysicalType::FixedLenByteArray, l, ConvertedType::Decimal);
            // The width follows from the precision and not from the Arrow type: precision 20 takes
            // 9 bytes for Decimal128 and Decimal256 alike.
            e.type_length = n.type_length = decimal_bytes(t.precision);
            e.precision = t.precision;
            e.scale = t.scale;
            break;
        }
        default: break;
    }
    if (!e.type) throw ParquetError("the Parquet writer does not support columns of type " + t.to_string());
}

// Appends the elements of f and its descendants to out in depth-first order, parent before
// children, while filling the matching node. The order matters because the list has no links: a
// reader rebuilds the tree from the child counts alone.
void build_write(const Field& f, Repetition rep, Node& n, std::vector<SchemaElement>& out, int depth) {
    if (depth > kMaxDepth) throw ParquetError("columns nested too deeply");
    n.field = f;
    n.optional = rep == Repetition::Optional;
    // The element is addressed by index because the recursive calls append to out and may
    // reallocate it, which would leave a reference dangling.
    const std::size_t at = out.size();
    out.push_back({});
    out[at].name = f.name;
    out[at].repetition = rep;
    const auto child_rep = [](const Field& c) { return c.nullable ? Repetition::Optional : Repetition::Required; };
    switch (f.type.id) {
        case TypeId::Struct: {
            n.kind = Node::Kind::Struct;
            if (f.type.children.empty()) throw ParquetError("the Parquet writer cannot store a struct without fields");
            out[at].num_children = static_cast<std::int32_t>(f.type.children.size());
            for (const auto& c : f.type.children) {
                n.children.emplace_back();
                build_write(*c, child_rep(*c), n.children.back(), out, depth + 1);
            }
            return;
        }
        case TypeId::List:
        case TypeId::LargeList: {
            n.kind = Node::Kind::List;
            out[at].num_children = 1;
            out[at].converted_type = ConvertedType::List;
            out[at].logical.kind = LogicalKind::List;
            // A list takes three levels: the annotated group, a repeated group "list" and the
            // item. The middle group has an element but no node of its own, so a list node's
            // single child is the item.
            SchemaElement mid;
            mid.name = "list";
            mid.repetition = Repetition::Repeated;
            mid.num_children = 1;
            out.push_back(mid);
            const Field& item = *f.type.children.at(0);
            n.children.emplace_back();
            build_write(item.with_name("element"), child_rep(item), n.children.back(), out, depth + 1);
            // The element in the file keeps the name "element"; the node gets back the item name
            // of the Arrow type.
            n.children.back().field.name = item.name;
            return;
        }
        default:
            n.kind = Node::Kind::Leaf;
            // Passing out[at] by reference is fine here, since leaf_element does not append to
            // out.
            leaf_element(f, out[at], n);
            return;
    }
}

// Walks the tree depth first, handing down the levels reached so far. For an optional list of
// optional int32, the list gets def 1, its item slot starts at 2 and the leaf ends with def 3, rep
// 1 and list_defs {2}. Level 0 then means a null list, 1 an empty list, 2 a null item and 3 a
// value.
void assign_levels(Node& n, int def, int rep, int def_slot, FileSchema& s, std::vector<std::string>& path,
                   std::vector<int>& lists) {
    n.def = def + (n.optional ? 1 : 0);
    n.rep = rep;
    // The definition level from which a slot exists in the nearest enclosing list, or 0 outside
    // lists. Structs pass it on unchanged, as they add no slots.
    n.def_slot = def_slot;
    path.push_back(n.field.name);
    switch (n.kind) {
        case Node::Kind::Leaf:
            // The leaf number is its index in s.leaves, so it has to be taken before the push.
            // Depth-first order is also the order in which Parquet lays out column chunks.
            n.leaf = static_cast<int>(s.leaves.size());
            n.list_defs = lists;
            s.leaves.push_back(&n);
            s.leaf_paths.push_back(path);
            break;
        case Node::Kind::Struct:
            for (auto& c : n.children) assign_levels(c, n.def, rep, def_slot, s, path, lists);
            break;
        case Node::Kind::List:
            // The repeated group adds one level of each kind.
            path.push_back("list");
            // For a leaf, lists holds the level at which each enclosing list has an element,
            // outermost first. The pops after the recursion keep siblings from seeing this list's
            // entry.
            lists.push_back(n.def + 1);
            assign_levels(n.children[0], n.def + 1, rep + 1, n.def + 1, s, path, lists);
            lists.pop_back();
            path.pop_back();
            break;
    }
    path.pop_back();
}

// ---- Reading ----

struct Cursor {
    // Held by reference, so the element list must outlive the cursor. The index points at the next
    // element not yet consumed.
    const std::vector<SchemaElement>& e;
    std::size_t i = 0;
};

// Digits beyond what 128 bits hold need the wider type.
DataType decimal_of(int precision, int scale) {
    return precision > 38 ? decimal256(precision, scale) : decimal128(precision, scale);
}

// The form in which a stored Arrow type's values are assembled from the Parquet tree, at every depth:
// dictionaries as their values, fixed-size lists as lists, leaves as they are stored.
DataType assembled_type(const DataType& t) {
    auto item = [](const Field& f) { return f.with_type(assembled_type(f.type)); };
    switch (t.id) {
        case TypeId::Dictionary: return assembled_type(*t.value_type);
        case TypeId::FixedSizeList: return list(item(*t.children.at(0)));
        case TypeId::List: return list(item(*t.children.at(0)));
        case TypeId::LargeList: return large_list(item(*t.children.at(0)));
        case TypeId::Struct: {
            std::vector<Field> fields;
            for (const auto& c : t.children) fields.push_back(item(*c));
            return struct_(std::move(fields));
        }
        default: return storage_type(t);
    }
}

// Tries the logical type, then the older converted type, then the bare physical type; the first
// that gives an answer wins. The caller must have checked that e.type is set, since it is
// dereferenced at once.
DataType type_from_parquet(const SchemaElement& e) {
    const auto& l = e.logical;
    const auto pt = *e.type;
    auto unit_of = [](LogicalUnit u) {
        return u == LogicalUnit::Nanos ? TimeUnit::Nanosecond : u == LogicalUnit::Micros ? TimeUnit::Microsecond : TimeUnit::Millisecond;
    };
    switch (l.kind) {
        case LogicalKind::String:
        case LogicalKind::Json:
        case LogicalKind::Enum: return utf8();
        case LogicalKind::Integer:
            switch (l.bit_width) {
                case 8: return l.is_signed ? int8() : uint8();
                case 16: return l.is_signed ? int16() : uint16();
                case 32: return l.is_signed ? int32() : uint32();
                case 64: return l.is_signed ? int64() : uint64();
            }
            // An integer annotation with another bit width is ignored, and the converted or
            // physical type decides.
            break;
        case LogicalKind::Date: return date32();
        case LogicalKind::Time: return pt == PhysicalType::Int32 ? time32(TimeUnit::Millisecond) : time64(unit_of(l.unit));
        case LogicalKind::Timestamp: return timestamp(unit_of(l.unit), l.adjusted_to_utc ? std::optional<std::string>("UTC") : std::nullopt);
        case LogicalKind::Decimal: return decimal_of(l.precision, l.scale);
        case LogicalKind::Float16: return float16();
        case LogicalKind::Unknown: return null_type();
        default: break;
    }
    if (e.converted_type) {
        switch (*e.converted_type) {
            case ConvertedType::Utf8:
            case ConvertedType::Json:
            case ConvertedType::Enum: return utf8();
            case ConvertedType::Int8: return int8();
            case ConvertedType::Int16: return int16();
            case ConvertedType::Int32: return int32();
            case ConvertedType::Int64: return int64();
            case ConvertedType::Uint8: return uint8();
            case ConvertedType::Uint16: return uint16();
            case ConvertedType::Uint32: return uint32();
            case ConvertedType::Uint64: return uint64();
            case ConvertedType::Date: return date32();
            case ConvertedType::TimeMillis: return time32(TimeUnit::Millisecond);
            case ConvertedType::TimeMicros: return time64(TimeUnit::Microsecond);
            // The converted timestamp types carry no UTC flag and are defined as UTC-adjusted,
            // unlike the logical type above, which may give a timestamp without a zone.
            case ConvertedType::TimestampMillis: return timestamp(TimeUnit::Millisecond, "UTC");
            case ConvertedType::TimestampMicros: return timestamp(TimeUnit::Microsecond, "UTC");
            case ConvertedType::Decimal: return decimal_of(e.precision, e.scale);
            default: break;
        }
    }
    switch (pt) {
        case PhysicalType::Boolean: return boolean();
        case PhysicalType::Int32: return int32();
        case PhysicalType::Int64: return int64();
        case PhysicalType::Float: return float32();
        case PhysicalType::Double: return float64();
        case PhysicalType::ByteArray: return binary();
        case PhysicalType::FixedLenByteArray: return fixed_size_binary(e.type_length);
        case PhysicalType::Int96: break;
    }
    throw ParquetError("INT96 columns are not supported");
}

// Rejects a leaf whose Arrow type cannot be held by its physical type, which can happen when the
// type came from the stored schema: Int64 over an INT32 column throws. Fixed-size types must match
// in length too, while decimals may sit in any of four physical types.
void check_leaf_type(const Node& n) {
    using P = PhysicalType;
    const TypeId id = n.field.type.id;
    const P p = n.physical;
    bool ok = false;
    switch (id) {
        case TypeId::Null: ok = true; break;
        case TypeId::Boolean: ok = p == P::Boolean; break;
        case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::UInt8: case TypeId::UInt16:
        case TypeId::UInt32: case TypeId::Date32: case TypeId::Time32: ok = p == P::Int32; break;
        case TypeId::Int64: case TypeId::UInt64: case TypeId::Time64: case TypeId::Timestamp: case TypeId::Duration:
            ok = p == P::Int64;
            break;
        case TypeId::Date64: ok = p == P::Int32 || p == P::Int64; break;
        case TypeId::Float32: ok = p == P::Float; break;
        case TypeId::Float64: ok = p == P::Double; break;
        case TypeId::Float16: ok = p == P::FixedLenByteArray && n.type_length == 2; break;
        case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Utf8View: case TypeId::Binary:
        case TypeId::LargeBinary: case TypeId::BinaryView: ok = p == P::ByteArray; break;
        case TypeId::FixedSizeBinary: ok = p == P::FixedLenByteArray && n.type_length == n.field.type.fixed_size; break;
        case TypeId::Decimal128: case TypeId::Decimal256:
            ok = p == P::FixedLenByteArray || p == P::ByteArray || p == P::Int32 || p == P::Int64;
            break;
        case TypeId::Dictionary: ok = true; break;
        default: ok = false;
    }
    if (!ok) throw ParquetError("column " + n.field.name + ": stored type does not match " + n.field.type.to_string());
}

// Consumes one element and its whole subtree, leaving the cursor at the next sibling. The arrow
// argument, if not null, supplies the field; optionality comes from the file's repetition in
// either case, because the stored levels follow that and not Arrow's nullability.
Node build_read(Cursor& c, const Field* arrow, int depth) {
    if (depth > kMaxDepth) throw ParquetError("columns nested too deeply");
    if (c.i >= c.e.size()) throw ParquetError("schema ends early");
    const SchemaElement& e = c.e[c.i++];
    Node n;
    const Repetition rep = e.repetition.value_or(Repetition::Required);
    n.optional = rep == Repetition::Optional;
    if (e.type) {
        if (e.num_children != 0) throw ParquetError("schema leaf with children");
        n.kind = Node::Kind::Leaf;
        n.physical = *e.type;
        n.type_length = e.type_length;
        // Checked before type_from_parquet uses the length to build a fixed-size type. Lengths
        // from 1 to 1048576 pass.
        if (n.physical == PhysicalType::FixedLenByteArray && (e.type_length <= 0 || e.type_length > (1 << 20)))
            throw ParquetError("bad fixed length in schema");
        n.field = arrow ? *arrow : Field(e.name, type_from_parquet(e), n.optional);
        if (!arrow) n.field.nullable = n.optional;
        // Dictionary columns come back as their values.
        if (n.field.type.id == TypeId::Dictionary) n.field.type = *n.field.type.value_type;
        if (rep == Repetition::Repeated) {
            // A bare repeated leaf is a list of required items.
            Node item = n;
            item.optional = false;
            item.field = Field(e.name, n.field.type, false);
            // With no stored Arrow type, a repeated int32 x becomes a required list x of required
            // int32. assign_levels then gives the leaf def 1 and rep 1, so a row without values is
            // an empty list and not a null.
            Node list;
            list.kind = Node::Kind::List;
            list.optional = false;
            list.field = Field(e.name, columnar::list(item.field), false);
            list.children.push_back(std::move(item));
            return list;
        }
        check_leaf_type(n);
        return n;
    }
    // A child takes up at least one element, so a count above what remains cannot be met. The
    // check also makes the look at c.e[c.i] below valid, because a list with one child has at
    // least one element left.
    if (e.num_children < 0 || static_cast<std::size_t>(e.num_children) > c.e.size() - c.i)
        throw ParquetError("schema declares more children than it holds");
    const bool is_list = e.converted_type == ConvertedType::List || e.logical.kind == LogicalKind::List;
    const bool is_map = e.converted_type == ConvertedType::Map || e.converted_type == ConvertedType::MapKeyValue ||
                        e.logical.kind == LogicalKind::Map;
    if (is_map) throw ParquetError("map columns are not supported");
    if (is_list && e.num_children == 1) {
        const SchemaElement& mid = c.e[c.i];
        if (mid.repetition != Repetition::Repeated) throw ParquetError("list without a repeated group");
        n.kind = Node::Kind::List;
        const Field* item_arrow = nullptr;
        if (arrow) {
            if ((arrow->type.id != TypeId::List && arrow->type.id != TypeId::LargeList) || arrow->type.children.size() != 1)
                throw ParquetError("column " + e.name + ": stored Arrow type is not a list");
            item_arrow = arrow->type.children[0].get();
        }
        Node item;
        // A repeated group with one child is normally just a wrapper, but the format's
        // compatibility rules make the names "array" and the list's name plus "_tuple" mean that
        // the group is itself the item. For a list "a", a repeated group "a_tuple" with one field
        // gives a list of structs.
        if (!mid.type && mid.num_children == 1 && mid.name != "array" && mid.name != e.name + "_tuple") {
            ++c.i;  // three levels: the repeated group holds the item
            item = build_read(c, item_arrow, depth + 1);
        } else {
            // Two levels: the repeated node is the item itself, required.
            Cursor sub = c;
            SchemaElement copy = mid;
            // Left as Repeated, the item would be wrapped in a second list if it is a leaf, or
            // rejected if it is a struct.
            copy.repetition = Repetition::Required;
            // The change is made in a copy of the remaining elements, as the cursor's own list is
            // const. The inner cursor starts at 0, so its final index is the number of elements
            // consumed: an item struct with two leaves moves c.i on by 3.
            std::vector<SchemaElement> one(c.e.begin() + static_cast<std::ptrdiff_t>(c.i), c.e.end());
            one[0] = copy;
            Cursor inner{one, 0};
            item = build_read(inner, item_arrow, depth + 1);
            c.i += inner.i;
            (void)sub;
        }
        // Must come before the list type is built below, which copies the item's field, name
        // included.
        if (!item_arrow) item.field.name = "item";
        n.children.push_back(item);
        n.field = arrow ? *arrow : Field(e.name, columnar::list(item.field), n.optional);
        return n;
    }
    n.kind = Node::Kind::Struct;
    // A group without fields has no leaf to carry its levels.
    if (e.num_children == 0) throw ParquetError("column " + e.name + ": a group without fields");
    // Struct fields are matched by position and count; their names are not compared.
    if (arrow && (arrow->type.id != TypeId::Struct || arrow->type.children.size() != static_cast<std::size_t>(e.num_children)))
        throw ParquetError("column " + e.name + ": stored Arrow type is not a matching struct");
    std::vector<Field> fields;
    for (std::int32_t k = 0; k < e.num_children; ++k) {
        // The order of the calls is what pairs children with elements, as each call moves the
        // shared cursor past one subtree.
        n.children.push_back(build_read(c, arrow ? arrow->type.children[static_cast<std::size_t>(k)].get() : nullptr, depth + 1));
        fields.push_back(n.children.back().field);
    }
    n.field = arrow ? *arrow : Field(e.name, struct_(fields), n.optional);
    if (rep == Repetition::Repeated) throw ParquetError("repeated groups outside lists are not supported");
    return n;
}

}  // namespace

// Changes the outer type and looks through dictionaries, but returns lists and structs as they
// are. A timestamp in seconds becomes one in milliseconds with the same time zone, and a
// dictionary of date64 becomes date32.
DataType storage_type(const DataType& t) {
    switch (t.id) {
        case TypeId::Dictionary: return storage_type(*t.value_type);
        case TypeId::Date64: return date32();
        case TypeId::Time32: return time32(TimeUnit::Millisecond);
        case TypeId::Timestamp: return t.unit == TimeUnit::Second ? timestamp(TimeUnit::Millisecond, t.timezone) : t;
        default: return t;
    }
}

void finish_levels(FileSchema& s) {
    s.leaves.clear();
    s.leaf_paths.clear();
    std::vector<std::string> path;
    std::vector<int> lists;
    for (auto& r : s.roots) assign_levels(r, 0, 0, 0, s, path, lists);
}

// Builds the element list with the root at index 0, followed by the columns. An int32 column and a
// list of int32 give five elements: the root, the first column, the list, its repeated group and
// the item.
FileSchema schema_for_write(const Schema& schema) {
    FileSchema s;
    SchemaElement root;
    root.name = "arrow_schema";
    root.num_children = static_cast<std::int32_t>(schema.fields.size());
    s.elements.push_back(root);
    s.roots.resize(schema.fields.size());
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const Field& f = schema.fields[i].with_type(storage_type(schema.fields[i].type));
        build_write(f, f.nullable ? Repetition::Optional : Repetition::Required, s.roots[i], s.elements, 0);
    }
    finish_levels(s);
    return s;
}

FileSchema schema_for_read(const std::vector<SchemaElement>& elements, const Schema* arrow) {
    if (elements.empty()) throw ParquetError("file has no schema");
    FileSchema s;
    s.elements = elements;
    const auto& root = elements[0];
    if (root.num_children < 0 || static_cast<std::size_t>(root.num_children) >= elements.size() + 1)
        throw ParquetError("schema declares more children than it holds");
    // A stored schema with a different number of columns is dropped as a whole, and types come
    // from Parquet instead. A mismatch inside a column is treated more strictly and throws in
    // build_read.
    if (arrow && arrow->fields.size() != static_cast<std::size_t>(root.num_children)) arrow = nullptr;
    Cursor c{elements, 1};
    for (std::int32_t i = 0; i < root.num_children; ++i) {
        const Field* af = arrow ? &arrow->fields[static_cast<std::size_t>(i)] : nullptr;
        // Holds the adjusted field while build_read works from a pointer to it; the nodes copy
        // what they need, so it may end with the iteration.
        std::optional<Field> stored;
        if (af && !(assembled_type(af->type) == af->type)) stored = af->with_type(assembled_type(af->type));
        s.roots.push_back(build_read(c, stored ? &*stored : af, 0));
        // Keeps the original Arrow type beside the assembled one, for example a fixed-size list
        // whose node is built as a plain list.
        if (stored) s.roots.back().read_as = af->type;
    }
    // The columns must use up the list exactly. A root with one child, one leaf and a third
    // element stops at index 2 of 3 and throws.
    if (c.i != elements.size()) throw ParquetError("schema holds elements outside its tree");
    finish_levels(s);
    return s;
}

}  // namespace orvanta::io::parquet
