/*
 * Holds the in-memory form of a Parquet footer and of page headers, with the calls that turn both
 * into Thrift bytes and back. A FileMetaData carries a flat schema list and row groups, whose
 * column chunks say where their pages lie. A reader parses the footer first, finds a chunk through
 * its offsets, then calls read_page_header ahead of each page to learn its kind and sizes. Enum
 * values are the numbers stored in files, so renumbering one breaks existing data.
 */
#pragma once

// Parquet footer and page-header structures and their Thrift forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::io::parquet {

enum class PhysicalType : std::int32_t {
    Boolean = 0,
    Int32 = 1,
    Int64 = 2,
    Int96 = 3,
    Float = 4,
    Double = 5,
    ByteArray = 6,
    FixedLenByteArray = 7,
};
enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };
enum class Encoding : std::int32_t {
    Plain = 0,
    PlainDictionary = 2,
    Rle = 3,
    BitPacked = 4,
    DeltaBinaryPacked = 5,
    DeltaLengthByteArray = 6,
    DeltaByteArray = 7,
    RleDictionary = 8,
    ByteStreamSplit = 9,
};
enum class Codec : std::int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7 };
enum class PageType : std::int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };
enum class ConvertedType : std::int32_t {
    Utf8 = 0, Map = 1, MapKeyValue = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, TimeMillis = 7,
    TimeMicros = 8, TimestampMillis = 9, TimestampMicros = 10, Uint8 = 11, Uint16 = 12, Uint32 = 13,
    Uint64 = 14, Int8 = 15, Int16 = 16, Int32 = 17, Int64 = 18, Json = 19, Bson = 20, Interval = 21,
};

// Values from 1 up are the field ids of Parquet's LogicalType union, which reserves 9; None means
// no annotation was stored.
enum class LogicalKind : std::int32_t {
    None = 0, String = 1, Map = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, Time = 7, Timestamp = 8,
    Integer = 10, Unknown = 11, Json = 12, Bson = 13, Uuid = 14, Float16 = 15,
};
enum class LogicalUnit : std::int32_t { Millis = 1, Micros = 2, Nanos = 3 };

// The union flattened: kind decides which of the other members mean anything.
struct LogicalType {
    LogicalKind kind = LogicalKind::None;
    std::int32_t scale = 0, precision = 0;       // Decimal
    bool adjusted_to_utc = false;                 // Time, Timestamp
    LogicalUnit unit = LogicalUnit::Millis;       // Time, Timestamp
    std::int8_t bit_width = 0;                    // Integer
    bool is_signed = true;                        // Integer
};

// Elements are listed depth first, each group followed by its num_children children. Groups have
// no type, and the root comes first, so a file with one column has two elements.
struct SchemaElement {
    std::optional<PhysicalType> type;
    std::int32_t type_length = 0;
    std::optional<Repetition> repetition;
    std::string name;
    std::int32_t num_children = 0;
    std::optional<ConvertedType> converted_type;
    std::int32_t scale = 0, precision = 0;
    std::optional<std::int32_t> field_id;
    LogicalType logical;
};

struct KeyValue {
    std::string key;
    std::optional<std::string> value;
};

struct Statistics {
    std::optional<std::string> max, min;             // legacy signed order
    std::optional<std::int64_t> null_count;
    // Ordered by the column order declared in the footer, unlike the older pair above.
    std::optional<std::string> max_value, min_value;
};

struct ColumnMetaData {
    PhysicalType type = PhysicalType::Int32;
    std::vector<Encoding> encodings;
    std::vector<std::string> path_in_schema;
    Codec codec = Codec::Uncompressed;
    // Counts level entries, nulls included: a flat chunk must have as many as its group has rows,
    // a repeated leaf may have more.
    std::int64_t num_values = 0;
    std::int64_t total_uncompressed_size = 0;
    // Covers page headers too; the reader takes it as the chunk's length from its first page.
    std::int64_t total_compressed_size = 0;
    std::int64_t data_page_offset = 0;
    // The chunk starts here when this is positive and below data_page_offset: with 4 and 120 it
    // starts at 4, with 0 and 120 at 120.
    std::optional<std::int64_t> dictionary_page_offset;
    std::optional<Statistics> statistics;
};

struct ColumnChunk {
    std::int64_t file_offset = 0;
    ColumnMetaData meta;
};

struct RowGroup {
    // One per schema leaf, in leaf order; opening a file fails on any other count.
    std::vector<ColumnChunk> columns;
    std::int64_t total_byte_size = 0;
    std::int64_t num_rows = 0;
    std::optional<std::int64_t> file_offset;
    std::optional<std::int64_t> total_compressed_size;
    std::optional<std::int16_t> ordinal;
};

struct FileMetaData {
    std::int32_t version = 2;
    std::vector<SchemaElement> schema;
    std::int64_t num_rows = 0;
    std::vector<RowGroup> row_groups;
    std::vector<KeyValue> key_value_metadata;
    std::optional<std::string> created_by;
    bool type_defined_order = false;  // column orders written for every leaf
};

// In a v1 page the levels sit inside the compressed body, each run behind a 4-byte length.
struct DataPageHeader {
    std::int32_t num_values = 0;
    Encoding encoding = Encoding::Plain;
    Encoding definition_level_encoding = Encoding::Rle;
    Encoding repetition_level_encoding = Encoding::Rle;
};
struct DictionaryPageHeader {
    std::int32_t num_values = 0;
    Encoding encoding = Encoding::Plain;
};
// In a v2 page the levels come first, uncompressed and without length prefixes, so these byte
// lengths locate the values: in a 100-byte page with 6 level bytes, the values take 94.
struct DataPageHeaderV2 {
    std::int32_t num_values = 0, num_nulls = 0, num_rows = 0;
    Encoding encoding = Encoding::Plain;
    std::int32_t definition_levels_byte_length = 0;
    std::int32_t repetition_levels_byte_length = 0;
    bool is_compressed = true;
};
struct PageHeader {
    PageType type = PageType::DataPage;
    std::int32_t uncompressed_page_size = 0;
    // Bytes of the page after its header, and so the distance to the next header.
    std::int32_t compressed_page_size = 0;
    std::optional<DataPageHeader> data_page;
    std::optional<DictionaryPageHeader> dictionary_page;
    std::optional<DataPageHeaderV2> data_page_v2;
};

void write_file_metadata(const FileMetaData& m, std::vector<std::uint8_t>& out);
// Takes the bare Thrift bytes, without the trailing length and magic. Throws ParquetError when a
// required member is absent or has the wrong Thrift type.
FileMetaData read_file_metadata(const std::uint8_t* data, std::size_t size);
void write_page_header(const PageHeader& h, std::vector<std::uint8_t>& out);
// Reads a page header from the front of the bytes; returns it and the bytes it took.
std::pair<PageHeader, std::size_t> read_page_header(const std::uint8_t* data, std::size_t size);

const char* codec_name(Codec c);

}  // namespace orvanta::io::parquet
