#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::columnar {

// Logical types of the Arrow columnar format that this layer reads, keeps and writes.
enum class TypeId : std::uint8_t {
    Null,
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Utf8View,
    Binary,
    LargeBinary,
    BinaryView,
    FixedSizeBinary,
    Date32,
    Date64,
    Time32,
    Time64,
    Timestamp,
    Duration,
    Decimal128,
    Decimal256,
    List,
    LargeList,
    FixedSizeList,
    Struct,
    Map,
    Dictionary,
};

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };

struct Field;
using FieldPtr = std::shared_ptr<const Field>;
struct DataType;
using DataTypePtr = std::shared_ptr<const DataType>;

// A data type is a small value: nested parts (child fields, dictionary value type) are shared.
struct DataType {
    TypeId id = TypeId::Null;
    TimeUnit unit = TimeUnit::Second;       // Time32/Time64/Timestamp/Duration
    std::optional<std::string> timezone;    // Timestamp
    std::int32_t precision = 0;             // Decimal128/Decimal256
    std::int32_t scale = 0;                 // Decimal128/Decimal256
    std::int32_t fixed_size = 0;            // FixedSizeBinary byte width, FixedSizeList item count
    std::vector<FieldPtr> children;         // List/LargeList/FixedSizeList/Map: one; Struct: any
    DataTypePtr index_type;                 // Dictionary: an integer type
    DataTypePtr value_type;                 // Dictionary
    bool ordered = false;                   // Dictionary
    bool keys_sorted = false;               // Map

    // The display text, as Arrow users read it: "Float64", "Utf8", "Timestamp(Millisecond, Some(\"UTC\"))".
    std::string to_string() const;

    friend bool operator==(const DataType& a, const DataType& b);
};

// Layout facts used by kernels and the C data interface.
bool is_integer(TypeId id);
bool is_signed_integer(TypeId id);
bool is_unsigned_integer(TypeId id);
bool is_floating(TypeId id);
bool is_decimal(TypeId id);
// Integers, floats and decimals: the types whose values are numbers.
bool is_numeric(TypeId id);
bool is_string_like(TypeId id);  // Utf8, LargeUtf8, Utf8View
bool is_binary_like(TypeId id);  // Binary, LargeBinary, BinaryView, FixedSizeBinary
// Fixed-width value buffer at index 1 (every primitive, temporal and decimal type, FixedSizeBinary).
bool is_fixed_width(const DataType& t);
// Bytes per value for fixed-width types (0 for Boolean, which is bit-packed, and for others).
int byte_width(const DataType& t);

// Type constructors.
DataType null_type();
DataType boolean();
DataType int8();
DataType int16();
DataType int32();
DataType int64();
DataType uint8();
DataType uint16();
DataType uint32();
DataType uint64();
DataType float16();
DataType float32();
DataType float64();
DataType utf8();
DataType large_utf8();
DataType utf8_view();
DataType binary();
DataType large_binary();
DataType binary_view();
DataType fixed_size_binary(std::int32_t width);
DataType date32();
DataType date64();
DataType time32(TimeUnit unit);
DataType time64(TimeUnit unit);
DataType timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
DataType duration(TimeUnit unit);
DataType decimal128(std::int32_t precision, std::int32_t scale);
DataType decimal256(std::int32_t precision, std::int32_t scale);
DataType list(Field item);
DataType large_list(Field item);
DataType fixed_size_list(Field item, std::int32_t size);
DataType struct_(std::vector<Field> fields);
DataType map(Field entries, bool keys_sorted = false);
DataType dictionary(DataType index_type, DataType value_type, bool ordered = false);
// A simple type by id (no parameters); throws ArrowError for parameterised ids.
DataType type_from_id(TypeId id);

// Ordered key-value pairs (field and schema metadata). Order is kept so that a round trip through
// another library gives the same bytes back.
class KeyValueMetadata {
public:
    KeyValueMetadata() = default;
    KeyValueMetadata(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

    const std::vector<std::pair<std::string, std::string>>& pairs() const noexcept { return pairs_; }
    bool empty() const noexcept { return pairs_.empty(); }
    std::size_t size() const noexcept { return pairs_.size(); }
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key).has_value(); }
    // Replaces the value of an existing key in place, otherwise appends.
    void set(std::string key, std::string value);
    void erase(std::string_view key);

    friend bool operator==(const KeyValueMetadata&, const KeyValueMetadata&) = default;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Field {
    std::string name;
    DataType type;
    bool nullable = true;
    KeyValueMetadata metadata;

    Field() = default;
    Field(std::string name_, DataType type_, bool nullable_ = true, KeyValueMetadata metadata_ = {})
        : name(std::move(name_)), type(std::move(type_)), nullable(nullable_), metadata(std::move(metadata_)) {}

    Field with_name(std::string n) const;
    Field with_type(DataType t) const;
    Field with_metadata(KeyValueMetadata m) const;

    friend bool operator==(const Field&, const Field&) = default;
};

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

struct Schema {
    std::vector<Field> fields;
    KeyValueMetadata metadata;

    Schema() = default;
    explicit Schema(std::vector<Field> fields_, KeyValueMetadata metadata_ = {})
        : fields(std::move(fields_)), metadata(std::move(metadata_)) {}

    std::size_t num_fields() const noexcept { return fields.size(); }
    // Position of the first field with exactly this name.
    std::optional<std::size_t> index_of(std::string_view name) const;
    const Field* find(std::string_view name) const;

    friend bool operator==(const Schema&, const Schema&) = default;
};

inline SchemaPtr make_schema(std::vector<Field> fields, KeyValueMetadata metadata = {}) {
    return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace orvanta::columnar
