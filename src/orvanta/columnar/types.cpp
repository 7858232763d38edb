/*
 * Builds, compares and prints the columnar type descriptions, and answers lookups on metadata and
 * schemas. Each constructor function fills the DataType members its id uses and leaves the rest at
 * their defaults; comparison, printing and width lookup then switch on the id to decide which
 * members count. Nested types are reached through shared pointers to const, so printing and
 * comparison recurse while copies share the subtree. The switch code relies on the shape the
 * constructors give: one child for a list or map, and both type pointers set for a dictionary.
 */
#include "orvanta/columnar/types.hpp"

#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

DataType simple(TypeId id) {
    DataType t;
    t.id = id;
    return t;
}

const char* unit_name(TimeUnit u) {
    switch (u) {
        case TimeUnit::Second: return "Second";
        case TimeUnit::Millisecond: return "Millisecond";
        case TimeUnit::Microsecond: return "Microsecond";
        case TimeUnit::Nanosecond: return "Nanosecond";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast; a Time32
    // would then print as "Time32()".
    return "";
}

// Nullable is the unmarked case, so a required Int32 field named a prints as "a": non-null Int32.
// Metadata is left out, so two fields that compare unequal can still print alike.
std::string field_text(const Field& f, bool with_name) {
    std::string s;
    if (with_name) s += "\"" + f.name + "\": ";
    if (!f.nullable) s += "non-null ";
    return s + f.type.to_string();
}

// Child fields of lists show only the item type when named the usual "item".
std::string item_text(const Field& f) {
    // A nullable Int32 child called item gives List(Int32); called element it gives
    // List("element": Int32).
    return field_text(f, f.name != "item");
}

}  // namespace

std::string DataType::to_string() const {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new TypeId that has no text here.
    switch (id) {
        case TypeId::Null: return "Null";
        case TypeId::Boolean: return "Boolean";
        case TypeId::Int8: return "Int8";
        case TypeId::Int16: return "Int16";
        case TypeId::Int32: return "Int32";
        case TypeId::Int64: return "Int64";
        case TypeId::UInt8: return "UInt8";
        case TypeId::UInt16: return "UInt16";
        case TypeId::UInt32: return "UInt32";
        case TypeId::UInt64: return "UInt64";
        case TypeId::Float16: return "Float16";
        case TypeId::Float32: return "Float32";
        case TypeId::Float64: return "Float64";
        case TypeId::Utf8: return "Utf8";
        case TypeId::LargeUtf8: return "LargeUtf8";
        case TypeId::Utf8View: return "Utf8View";
        case TypeId::Binary: return "Binary";
        case TypeId::LargeBinary: return "LargeBinary";
        case TypeId::BinaryView: return "BinaryView";
        case TypeId::FixedSizeBinary: return "FixedSizeBinary(" + std::to_string(fixed_size) + ")";
        case TypeId::Date32: return "Date32";
        case TypeId::Date64: return "Date64";
        // The first literal is wrapped in std::string because unit_name returns a plain char
        // pointer, and two such pointers can't be added.
        case TypeId::Time32: return std::string("Time32(") + unit_name(unit) + ")";
        case TypeId::Time64: return std::string("Time64(") + unit_name(unit) + ")";
        case TypeId::Timestamp:
            return std::string("Timestamp(") + unit_name(unit) + ", " +
                   (timezone ? "Some(\"" + *timezone + "\")" : std::string("None")) + ")";
        case TypeId::Duration: return std::string("Duration(") + unit_name(unit) + ")";
        case TypeId::Decimal128:
            return "Decimal128(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
        case TypeId::Decimal256:
            return "Decimal256(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
        // at(0) throws std::out_of_range when the child is absent, where operator[] would read
        // past an empty vector.
        case TypeId::List: return "List(" + item_text(*children.at(0)) + ")";
        case TypeId::LargeList: return "LargeList(" + item_text(*children.at(0)) + ")";
        case TypeId::FixedSizeList:
            return "FixedSizeList(" + item_text(*children.at(0)) + ", " + std::to_string(fixed_size) + ")";
        case TypeId::Struct: {
            std::string s = "Struct(";
            for (std::size_t i = 0; i < children.size(); ++i) {
                if (i) s += ", ";
                // Struct members keep their name even when it is "item", since the name tells them
                // apart. No fields at all gives "Struct()".
                s += field_text(*children[i], true);
            }
            return s + ")";
        }
        case TypeId::Map:
            return "Map(" + field_text(*children.at(0), true) + ", " + (keys_sorted ? "sorted" : "unsorted") + ")";
        case TypeId::Dictionary:
            // Both pointers are followed without a null test, which dictionary() guarantees by
            // setting them together. The ordered flag isn't printed, so two dictionaries differing
            // only in it show the same text.
            return "Dictionary(" + index_type->to_string() + ", " + value_type->to_string() + ")";
    }
    return "Unknown";
}

// Compares just the members that have a meaning for the id, so a leftover value elsewhere doesn't
// matter: an Int32 with a precision set still equals int32().
bool operator==(const DataType& a, const DataType& b) {
    if (a.id != b.id) return false;
    switch (a.id) {
        case TypeId::Time32:
        case TypeId::Time64:
        case TypeId::Duration: return a.unit == b.unit;
        // Zones are compared as text, so "UTC" and "+00:00" differ, and a missing zone equals only
        // another missing zone.
        case TypeId::Timestamp: return a.unit == b.unit && a.timezone == b.timezone;
        case TypeId::Decimal128:
        case TypeId::Decimal256: return a.precision == b.precision && a.scale == b.scale;
        case TypeId::FixedSizeBinary: return a.fixed_size == b.fixed_size;
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList:
        case TypeId::Struct:
        case TypeId::Map: {
            // Tested for the whole nested group at once: types built by list() or struct_() hold
            // the defaults in both members, so the test only decides for fixed-size lists and
            // maps.
            if (a.fixed_size != b.fixed_size || a.keys_sorted != b.keys_sorted) return false;
            if (a.children.size() != b.children.size()) return false;
            // Compares the fields behind the pointers, not the pointers, so types built separately
            // can be equal. Name, nullability and metadata of a child count too: a list of "item"
            // differs from a list of "element".
            for (std::size_t i = 0; i < a.children.size(); ++i)
                if (!(*a.children[i] == *b.children[i])) return false;
            return true;
        }
        case TypeId::Dictionary:
            return a.ordered == b.ordered && *a.index_type == *b.index_type && *a.value_type == *b.value_type;
        // These ids carry no parameters, so equal ids are enough. A new id with parameters needs
        // its own case, or it would compare equal whatever they are.
        default: return true;
    }
}

bool is_signed_integer(TypeId id) {
    return id == TypeId::Int8 || id == TypeId::Int16 || id == TypeId::Int32 || id == TypeId::Int64;
}
bool is_unsigned_integer(TypeId id) {
    return id == TypeId::UInt8 || id == TypeId::UInt16 || id == TypeId::UInt32 || id == TypeId::UInt64;
}
bool is_integer(TypeId id) { return is_signed_integer(id) || is_unsigned_integer(id); }
bool is_floating(TypeId id) { return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64; }
bool is_decimal(TypeId id) { return id == TypeId::Decimal128 || id == TypeId::Decimal256; }
bool is_numeric(TypeId id) { return is_integer(id) || is_floating(id) || is_decimal(id); }
bool is_string_like(TypeId id) { return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View; }
bool is_binary_like(TypeId id) {
    return id == TypeId::Binary || id == TypeId::LargeBinary || id == TypeId::BinaryView ||
           id == TypeId::FixedSizeBinary;
}

int byte_width(const DataType& t) {
    switch (t.id) {
        case TypeId::Int8:
        case TypeId::UInt8: return 1;
        case TypeId::Int16:
        case TypeId::UInt16:
        case TypeId::Float16: return 2;
        case TypeId::Int32:
        case TypeId::UInt32:
        case TypeId::Float32:
        case TypeId::Date32:
        case TypeId::Time32: return 4;
        case TypeId::Int64:
        case TypeId::UInt64:
        case TypeId::Float64:
        case TypeId::Date64:
        case TypeId::Time64:
        case TypeId::Timestamp:
        case TypeId::Duration: return 8;
        case TypeId::Decimal128: return 16;
        case TypeId::Decimal256: return 32;
        case TypeId::FixedSizeBinary: return t.fixed_size;
        // A dictionary lands here as well; the width of its keys comes from calling this on
        // index_type.
        default: return 0;
    }
}

// The second test keeps a FixedSizeBinary of width 0 in the fixed-width group, although byte_width
// returns 0 for it.
bool is_fixed_width(const DataType& t) { return byte_width(t) > 0 || (t.id == TypeId::FixedSizeBinary); }

DataType null_type() { return simple(TypeId::Null); }
DataType boolean() { return simple(TypeId::Boolean); }
DataType int8() { return simple(TypeId::Int8); }
DataType int16() { return simple(TypeId::Int16); }
DataType int32() { return simple(TypeId::Int32); }
DataType int64() { return simple(TypeId::Int64); }
DataType uint8() { return simple(TypeId::UInt8); }
DataType uint16() { return simple(TypeId::UInt16); }
DataType uint32() { return simple(TypeId::UInt32); }
DataType uint64() { return simple(TypeId::UInt64); }
DataType float16() { return simple(TypeId::Float16); }
DataType float32() { return simple(TypeId::Float32); }
DataType float64() { return simple(TypeId::Float64); }
DataType utf8() { return simple(TypeId::Utf8); }
DataType large_utf8() { return simple(TypeId::LargeUtf8); }
DataType utf8_view() { return simple(TypeId::Utf8View); }
DataType binary() { return simple(TypeId::Binary); }
DataType large_binary() { return simple(TypeId::LargeBinary); }
DataType binary_view() { return simple(TypeId::BinaryView); }
DataType fixed_size_binary(std::int32_t width) {
    DataType t = simple(TypeId::FixedSizeBinary);
    t.fixed_size = width;
    return t;
}
DataType date32() { return simple(TypeId::Date32); }
DataType date64() { return simple(TypeId::Date64); }
DataType time32(TimeUnit unit) {
    DataType t = simple(TypeId::Time32);
    t.unit = unit;
    return t;
}
DataType time64(TimeUnit unit) {
    DataType t = simple(TypeId::Time64);
    t.unit = unit;
    return t;
}
DataType timestamp(TimeUnit unit, std::optional<std::string> timezone) {
    DataType t = simple(TypeId::Timestamp);
    t.unit = unit;
    t.timezone = std::move(timezone);
    return t;
}
DataType duration(TimeUnit unit) {
    DataType t = simple(TypeId::Duration);
    t.unit = unit;
    return t;
}
// Both numbers take part in equality, so Decimal128(10, 2) and Decimal128(12, 2) are different
// types.
DataType decimal128(std::int32_t precision, std::int32_t scale) {
    DataType t = simple(TypeId::Decimal128);
    t.precision = precision;
    t.scale = scale;
    return t;
}
DataType decimal256(std::int32_t precision, std::int32_t scale) {
    DataType t = simple(TypeId::Decimal256);
    t.precision = precision;
    t.scale = scale;
    return t;
}
DataType list(Field item) {
    DataType t = simple(TypeId::List);
    // The child becomes a shared const object, so copying the type later costs a reference count
    // and no copy can alter the child of another.
    t.children.push_back(std::make_shared<const Field>(std::move(item)));
    return t;
}
DataType large_list(Field item) {
    DataType t = simple(TypeId::LargeList);
    t.children.push_back(std::make_shared<const Field>(std::move(item)));
    return t;
}
DataType fixed_size_list(Field item, std::int32_t size) {
    DataType t = simple(TypeId::FixedSizeList);
    t.children.push_back(std::make_shared<const Field>(std::move(item)));
    t.fixed_size = size;
    return t;
}
DataType struct_(std::vector<Field> fields) {
    DataType t = simple(TypeId::Struct);
    // Field order is kept and counts in equality: the same two fields swapped make a different
    // type.
    for (auto& f : fields) t.children.push_back(std::make_shared<const Field>(std::move(f)));
    return t;
}
DataType map(Field entries, bool keys_sorted) {
    DataType t = simple(TypeId::Map);
    t.children.push_back(std::make_shared<const Field>(std::move(entries)));
    t.keys_sorted = keys_sorted;
    return t;
}
DataType dictionary(DataType index_type, DataType value_type, bool ordered) {
    // Checked before anything is moved, because the message still needs index_type. A Utf8 index
    // is refused here; the value type may be anything.
    if (!is_integer(index_type.id))
        throw ArrowError(ArrowError::Kind::InvalidArgument,
                         "dictionary index type must be an integer, not " + index_type.to_string());
    DataType t = simple(TypeId::Dictionary);
    t.index_type = std::make_shared<const DataType>(std::move(index_type));
    t.value_type = std::make_shared<const DataType>(std::move(value_type));
    t.ordered = ordered;
    return t;
}

// Ids that need parameters are refused, since defaults would give a list without a child or a
// decimal of precision 0. A new id of that sort must be listed here, as the default branch accepts
// it.
DataType type_from_id(TypeId id) {
    switch (id) {
        case TypeId::FixedSizeBinary:
        case TypeId::Time32:
        case TypeId::Time64:
        case TypeId::Timestamp:
        case TypeId::Duration:
        case TypeId::Decimal128:
        case TypeId::Decimal256:
        case TypeId::List:
        case TypeId::LargeList:
        case TypeId::FixedSizeList:
        case TypeId::Struct:
        case TypeId::Map:
        case TypeId::Dictionary:
            throw ArrowError(ArrowError::Kind::InvalidArgument, "type needs parameters");
        default: return simple(id);
    }
}

std::optional<std::string> KeyValueMetadata::get(std::string_view key) const {
    // The first match wins, which matters because the constructor taking pairs may bring duplicate
    // keys. The result is a copy and stays valid after later changes.
    for (const auto& [k, v] : pairs_)
        if (k == key) return v;
    return std::nullopt;
}

void KeyValueMetadata::set(std::string key, std::string value) {
    for (auto& [k, v] : pairs_) {
        // Only the first match changes, and it keeps its position. Later duplicates keep their old
        // value, but get() never reaches them.
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs_.emplace_back(std::move(key), std::move(value));
}

void KeyValueMetadata::erase(std::string_view key) {
    // Removes every pair with this key, duplicates included, and keeps the order of the others. An
    // absent key changes nothing.
    std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

// Like the two methods below, works on a copy, so the other members carry over and a field shared
// by several types is never altered.
Field Field::with_name(std::string n) const {
    Field f = *this;
    f.name = std::move(n);
    return f;
}
Field Field::with_type(DataType t) const {
    Field f = *this;
    f.type = std::move(t);
    return f;
}
Field Field::with_metadata(KeyValueMetadata m) const {
    Field f = *this;
    f.metadata = std::move(m);
    return f;
}

std::optional<std::size_t> Schema::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) return i;
    return std::nullopt;
}

const Field* Schema::find(std::string_view name) const {
    auto i = index_of(name);
    // The test asks whether a position was found, so a match at position 0 still counts. The
    // pointer refers into fields and is good only while the schema lives and that vector isn't
    // changed.
    return i ? &fields[*i] : nullptr;
}

}  // namespace orvanta::columnar
