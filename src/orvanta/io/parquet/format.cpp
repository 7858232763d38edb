/*
 * Converts the Parquet file footer and the page headers between C++ structs and Thrift bytes. The
 * writers emit fields by numeric id and leave out optional members that are not set. The readers
 * loop over the fields of a struct, pick those whose id and type they know and skip the rest, so
 * files with additional fields still load. Required members are ticked off while reading and
 * checked when the struct ends. The ids are the wire format: a change to one must be made in the
 * writer and the reader alike.
 */
#include "orvanta/io/parquet/format.hpp"

#include <initializer_list>

#include "orvanta/io/parquet/error.hpp"
#include "orvanta/io/parquet/thrift.hpp"

namespace orvanta::io::parquet {
namespace {

using thrift::Type;

// Writes the logical type as field 10 of a schema element. It is a Thrift union, a struct with one
// field, and the id of that field is the numeric value of the kind, so the LogicalKind values are
// part of the file format. Kinds without parameters take the default branch and leave an empty
// struct, whose presence alone carries the meaning.
void write_logical(thrift::Writer& w, const LogicalType& l) {
    w.field_struct(10);
    w.field_struct(static_cast<std::int16_t>(l.kind));
    switch (l.kind) {
        case LogicalKind::Decimal:
            w.field_i32(1, l.scale);
            w.field_i32(2, l.precision);
            break;
        case LogicalKind::Time:
        case LogicalKind::Timestamp:
            w.field_bool(1, l.adjusted_to_utc);
            // The unit is a union as well: field 2 holds a struct whose one field, an empty
            // struct, has the unit's number as its id. Hence two structs are opened and two closed
            // here.
            w.field_struct(2);
            w.field_struct(static_cast<std::int16_t>(l.unit));
            w.end_struct();
            w.end_struct();
            break;
        case LogicalKind::Integer:
            w.field_byte(1, l.bit_width);
            w.field_bool(2, l.is_signed);
            break;
        default: break;
    }
    w.end_struct();
    w.end_struct();
}

// The caller passes the field id because the struct is embedded in another one, as field 12 of the
// column metadata. Each member is written only if set, so an unknown null count stays distinct
// from zero, and a missing bound from an empty string. Fields 1 and 2 are the older max and min, 5
// and 6 their replacements; both pairs are kept apart.
void write_statistics(thrift::Writer& w, std::int16_t id, const Statistics& s) {
    w.field_struct(id);
    if (s.max) w.field_binary(1, *s.max);
    if (s.min) w.field_binary(2, *s.min);
    if (s.null_count) w.field_i64(3, *s.null_count);
    if (s.max_value) w.field_binary(5, *s.max_value);
    if (s.min_value) w.field_binary(6, *s.min_value);
    w.end_struct();
}

// Walks one struct up to its Stop and hands each field header to f. The contract with f is strict:
// return true after consuming the whole value, or false with the value untouched so that it is
// skipped here. Breaking it either way leaves the reader in the middle of a value, and the bytes
// after it are taken for field headers.
template <class F>
void each_field(thrift::Reader& r, F&& f) {
    r.begin_struct();
    for (;;) {
        const auto h = r.next_field();
        if (h.type == Type::Stop) break;
        if (!f(h)) r.skip(h.type);
    }
    r.end_struct();
}

// A known id with another type does not match, so the field is skipped like an unknown one. If it
// was a required member, the struct then fails as lacking it.
bool is(const thrift::Reader::FieldHeader& h, std::int16_t id, Type t) { return h.id == id && h.type == t; }
// The compact protocol stores a boolean field's value in the type of its header, so there are two
// types to accept, and read_bool takes the header to find out which it was.
bool is_bool(const thrift::Reader::FieldHeader& h, std::int16_t id) {
    return h.id == id && (h.type == Type::True || h.type == Type::False);
}

// Calls f once for each element; f must consume exactly one. An empty list returns before the type
// check, since its declared element type describes nothing. A list of another type is an error and
// not skipped, because its header has already been read and each_field could no longer skip it as
// a whole.
template <class F>
void each_element(thrift::Reader& r, Type expected, F&& f) {
    auto [t, n] = r.read_list_header();
    if (n == 0) return;
    if (t != expected) throw ParquetError("list of the wrong element type in Thrift data");
    for (std::size_t i = 0; i < n; ++i) f();
}

// The required members of one Thrift struct, ticked off as they are read: a struct that ends
// without one is damaged, not a struct with a default.
class Required {
public:
    // A name's place in the list is the number later passed to got(), so the two must be changed
    // together. The pointers are copied out of the initializer list, whose array does not outlive
    // the call, but the texts are not copied: they have to be literals or live as long.
    Required(const char* structure, std::initializer_list<const char*> names) : structure_(structure), names_(names) {}
    // Marks member k (its place in the list given) as read; returns true for use in field readers.
    bool got(std::size_t k) {
        // One bit per member, so a struct can have at most 32 required ones. Column metadata has
        // eight: once all are read the mask is 0xFF, and without the last it is 0x7F, which makes
        // check() name data_page_offset. Reading a member twice sets the same bit again.
        seen_ |= std::uint32_t{1} << k;
        return true;
    }
    void check() const {
        for (std::size_t k = 0; k < names_.size(); ++k)
            if (!(seen_ & (std::uint32_t{1} << k)))
                throw ParquetError(std::string(structure_) + " lacks its required member " + names_[k]);
    }

private:
    const char* structure_;
    std::vector<const char*> names_;
    std::uint32_t seen_ = 0;
};

// Reads the union that write_logical produces: the field id becomes the kind, and the kind decides
// which parameters are required. A kind with no case of its own gets an empty list of required
// members and has its fields skipped, so a type this code does not know still passes through with
// its number. If a union holds several members, the kind of the last one stays.
LogicalType read_logical(thrift::Reader& r) {
    LogicalType l;
    each_field(r, [&](const auto& h) {
        if (h.type != Type::Struct) return false;
        l.kind = static_cast<LogicalKind>(h.id);
        Required req = l.kind == LogicalKind::Decimal ? Required("DecimalType", {"scale", "precision"})
                       : l.kind == LogicalKind::Time || l.kind == LogicalKind::Timestamp
                           ? Required(l.kind == LogicalKind::Time ? "TimeType" : "TimestampType", {"isAdjustedToUTC", "unit"})
                       : l.kind == LogicalKind::Integer ? Required("IntType", {"bitWidth", "isSigned"})
                                                        : Required("LogicalType", {});
        each_field(r, [&](const auto& g) {
            switch (l.kind) {
                case LogicalKind::Decimal:
                    // The comma operator stores the value first and then returns true from got().
                    // The readers below use this form throughout; ending in a bool also keeps the
                    // lambda's return type the same in each branch.
                    if (is(g, 1, Type::I32)) return l.scale = r.read_i32(), req.got(0);
                    if (is(g, 2, Type::I32)) return l.precision = r.read_i32(), req.got(1);
                    return false;
                case LogicalKind::Time:
                case LogicalKind::Timestamp:
                    if (is_bool(g, 1)) return l.adjusted_to_utc = r.read_bool(g), req.got(0);
                    if (is(g, 2, Type::Struct)) {
                        bool unit = false;
                        each_field(r, [&](const auto& u) {
                            if (u.type != Type::Struct) return false;
                            l.unit = static_cast<LogicalUnit>(u.id);
                            unit = true;
                            return false;  // skip the empty struct
                        });
                        // A union without a member would otherwise leave the unit at its initial
                        // value, and times would be scaled by a unit the file never stated.
                        if (!unit) throw ParquetError("TimeUnit names no unit");
                        return req.got(1);
                    }
                    return false;
                case LogicalKind::Integer:
                    if (is(g, 1, Type::Byte)) return l.bit_width = r.read_byte(), req.got(0);
                    if (is_bool(g, 2)) return l.is_signed = r.read_bool(g), req.got(1);
                    return false;
                default: return false;
            }
        });
        req.check();
        return true;
    });
    return l;
}

// Nothing is required here: a member that is absent leaves its optional empty, so the caller can
// tell a missing bound from an empty one.
Statistics read_statistics(thrift::Reader& r) {
    Statistics s;
    each_field(r, [&](const auto& h) {
        if (is(h, 1, Type::Binary)) return s.max = r.read_binary(), true;
        if (is(h, 2, Type::Binary)) return s.min = r.read_binary(), true;
        if (is(h, 3, Type::I64)) return s.null_count = r.read_i64(), true;
        if (is(h, 5, Type::Binary)) return s.max_value = r.read_binary(), true;
        if (is(h, 6, Type::Binary)) return s.min_value = r.read_binary(), true;
        return false;
    });
    return s;
}

// Reads the metadata of one column chunk. The numbers given to got() follow the list of names and
// not the field ids: data_page_offset is field 9 but member 7. The dictionary offset and the
// statistics are optional, so they return plain true and are not ticked off.
ColumnMetaData read_column_meta(thrift::Reader& r) {
    ColumnMetaData m;
    Required req("ColumnMetaData", {"type", "encodings", "path_in_schema", "codec", "num_values",
                                    "total_uncompressed_size", "total_compressed_size", "data_page_offset"});
    each_field(r, [&](const auto& h) {
        if (is(h, 1, Type::I32)) return m.type = static_cast<PhysicalType>(r.read_i32()), req.got(0);
        if (is(h, 2, Type::List)) {
            // The list is consumed element by element, and the member counts as read even if the
            // list is empty.
            each_element(r, Type::I32, [&] { m.encodings.push_back(static_cast<Encoding>(r.read_i32())); });
            return req.got(1);
        }
        if (is(h, 3, Type::List)) {
            each_element(r, Type::Binary, [&] { m.path_in_schema.push_back(r.read_binary()); });
            return req.got(2);
        }
        if (is(h, 4, Type::I32)) return m.codec = static_cast<Codec>(r.read_i32()), req.got(3);
        if (is(h, 5, Type::I64)) return m.num_values = r.read_i64(), req.got(4);
        if (is(h, 6, Type::I64)) return m.total_uncompressed_size = r.read_i64(), req.got(5);
        if (is(h, 7, Type::I64)) return m.total_compressed_size = r.read_i64(), req.got(6);
        if (is(h, 9, Type::I64)) return m.data_page_offset = r.read_i64(), req.got(7);
        if (is(h, 11, Type::I64)) return m.dictionary_page_offset = r.read_i64(), true;
        if (is(h, 12, Type::Struct)) return m.statistics = read_statistics(r), true;
        return false;
    });
    req.check();
    return m;
}

}  // namespace

const char* codec_name(Codec c) {
    switch (c) {
        case Codec::Uncompressed: return "UNCOMPRESSED";
        case Codec::Snappy: return "SNAPPY";
        case Codec::Gzip: return "GZIP";
        case Codec::Lzo: return "LZO";
        case Codec::Brotli: return "BROTLI";
        case Codec::Lz4: return "LZ4";
        case Codec::Zstd: return "ZSTD";
        case Codec::Lz4Raw: return "LZ4_RAW";
    }
    // Reached by a number that is no enumerator: read_column_meta casts the codec straight from
    // the file. With no default label in the switch, compilers can warn when a new codec has no
    // name here.
    return "unknown";
}

// Writes the footer in one pass, appending to out. Lists give their element count before the
// elements, so the vectors must be complete by now, and nothing compares the counts with each
// other, such as num_children with the elements that follow.
void write_file_metadata(const FileMetaData& m, std::vector<std::uint8_t>& out) {
    thrift::Writer w(out);
    w.begin_struct();
    w.field_i32(1, m.version);
    w.field_list(2, Type::Struct, m.schema.size());
    for (const auto& e : m.schema) {
        w.begin_struct();
        if (e.type) w.field_i32(1, static_cast<std::int32_t>(*e.type));
        // Comparing an optional with a value is false when it is empty, so groups do not get here.
        // Only fixed-length byte arrays need a length; the other physical types imply theirs.
        if (e.type == PhysicalType::FixedLenByteArray) w.field_i32(2, e.type_length);
        if (e.repetition) w.field_i32(3, static_cast<std::int32_t>(*e.repetition));
        w.field_binary(4, e.name);
        // An element has either a type, and is a leaf, or a child count, and is a group. A group
        // with no children still writes its 0.
        if (!e.type) w.field_i32(5, e.num_children);
        if (e.converted_type) {
            w.field_i32(6, static_cast<std::int32_t>(*e.converted_type));
            // Scale and precision go out here only beside the older decimal annotation. The
            // logical type writes its own pair, so a decimal that carries both annotations states
            // them twice.
            if (*e.converted_type == ConvertedType::Decimal) {
                w.field_i32(7, e.scale);
                w.field_i32(8, e.precision);
            }
        }
        if (e.field_id) w.field_i32(9, *e.field_id);
        if (e.logical.kind != LogicalKind::None) write_logical(w, e.logical);
        w.end_struct();
    }
    w.field_i64(3, m.num_rows);
    w.field_list(4, Type::Struct, m.row_groups.size());
    for (const auto& g : m.row_groups) {
        w.begin_struct();
        w.field_list(1, Type::Struct, g.columns.size());
        for (const auto& c : g.columns) {
            w.begin_struct();
            // The chunk's own file_offset comes first, then the metadata as a nested struct in
            // field 3. Field 1, the path of another file, is not written, which matches the
            // reader: it refuses chunks that have one.
            w.field_i64(2, c.file_offset);
            w.field_struct(3);
            const auto& cm = c.meta;
            w.field_i32(1, static_cast<std::int32_t>(cm.type));
            w.field_list(2, Type::I32, cm.encodings.size());
            for (auto e : cm.encodings) w.elem_i32(static_cast<std::int32_t>(e));
            w.field_list(3, Type::Binary, cm.path_in_schema.size());
            for (const auto& p : cm.path_in_schema) w.elem_binary(p);
            w.field_i32(4, static_cast<std::int32_t>(cm.codec));
            w.field_i64(5, cm.num_values);
            w.field_i64(6, cm.total_uncompressed_size);
            w.field_i64(7, cm.total_compressed_size);
            w.field_i64(9, cm.data_page_offset);
            if (cm.dictionary_page_offset) w.field_i64(11, *cm.dictionary_page_offset);
            if (cm.statistics) write_statistics(w, 12, *cm.statistics);
            w.end_struct();
            w.end_struct();
        }
        w.field_i64(2, g.total_byte_size);
        w.field_i64(3, g.num_rows);
        // These three are optional, and read_file_metadata skips them, so they do not come back
        // when a footer is read and written again.
        if (g.file_offset) w.field_i64(5, *g.file_offset);
        if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
        if (g.ordinal) w.field_i16(7, *g.ordinal);
        w.end_struct();
    }
    if (!m.key_value_metadata.empty()) {
        w.field_list(5, Type::Struct, m.key_value_metadata.size());
        for (const auto& kv : m.key_value_metadata) {
            w.begin_struct();
            w.field_binary(1, kv.key);
            // A key without a value is distinct from a key with an empty one, and the difference
            // survives a round trip.
            if (kv.value) w.field_binary(2, *kv.value);
            w.end_struct();
        }
    }
    if (m.created_by) w.field_binary(6, *m.created_by);
    // The list has one entry per leaf column, not per schema element: a root, one group and three
    // leaves give 3. Each entry is a union whose field 1, an empty struct, selects the order
    // defined by the column's type. That order tells readers how min_value and max_value were
    // compared.
    if (m.type_defined_order) {
        std::size_t leaves = 0;
        for (const auto& e : m.schema)
            if (e.type) ++leaves;
        w.field_list(7, Type::Struct, leaves);
        for (std::size_t i = 0; i < leaves; ++i) {
            w.begin_struct();
            w.field_struct(1);
            w.end_struct();
            w.end_struct();
        }
    }
    w.end_struct();
}

// Reads what write_file_metadata wrote, and footers of other writers. Each nested element is built
// in a local variable, checked and only then moved into its vector, so a damaged one throws before
// it is added. Members of the result hold what the file states; that the row counts or the schema
// tree agree is not examined here.
FileMetaData read_file_metadata(const std::uint8_t* data, std::size_t size) {
    thrift::Reader r(data, size);
    FileMetaData m;
    m.version = 0;
    Required req("FileMetaData", {"version", "schema", "num_rows", "row_groups"});
    each_field(r, [&](const auto& h) {
        if (is(h, 1, Type::I32)) return m.version = r.read_i32(), req.got(0);
        if (is(h, 2, Type::List)) {
            each_element(r, Type::Struct, [&] {
                SchemaElement e;
                // The name is the only required member of a schema element, so a flag is enough.
                // It records presence and not content: an empty name is accepted.
                bool named = false;
                each_field(r, [&](const auto& f) {
                    if (is(f, 1, Type::I32)) return e.type = static_cast<PhysicalType>(r.read_i32()), true;
                    if (is(f, 2, Type::I32)) return e.type_length = r.read_i32(), true;
                    if (is(f, 3, Type::I32)) return e.repetition = static_cast<Repetition>(r.read_i32()), true;
                    if (is(f, 4, Type::Binary)) return e.name = r.read_binary(), named = true;
                    if (is(f, 5, Type::I32)) return e.num_children = r.read_i32(), true;
                    if (is(f, 6, Type::I32)) return e.converted_type = static_cast<ConvertedType>(r.read_i32()), true;
                    if (is(f, 7, Type::I32)) return e.scale = r.read_i32(), true;
                    if (is(f, 8, Type::I32)) return e.precision = r.read_i32(), true;
                    if (is(f, 9, Type::I32)) return e.field_id = r.read_i32(), true;
                    if (is(f, 10, Type::Struct)) return e.logical = read_logical(r), true;
                    return false;
                });
                if (!named) throw ParquetError("SchemaElement lacks its required member name");
                m.schema.push_back(std::move(e));
            });
            return req.got(1);
        }
        if (is(h, 3, Type::I64)) return m.num_rows = r.read_i64(), req.got(2);
        if (is(h, 4, Type::List)) {
            each_element(r, Type::Struct, [&] {
                RowGroup g;
                Required group("RowGroup", {"columns", "total_byte_size", "num_rows"});
                each_field(r, [&](const auto& f) {
                    if (is(f, 1, Type::List)) {
                        each_element(r, Type::Struct, [&] {
                            ColumnChunk c;
                            // Both must be seen before the chunk is kept. Thrift itself would let
                            // the metadata be absent, but without it there is no type, codec or
                            // page offset to read the column by.
                            bool has_meta = false, has_offset = false;
                            each_field(r, [&](const auto& k) {
                                // A path means the chunk's offsets count from the start of another
                                // file. Applied to this one they would point at unrelated bytes,
                                // so the file is refused, even if the path is empty.
                                if (is(k, 1, Type::Binary))
                                    throw ParquetError("column chunks in other files are not supported");
                                if (is(k, 2, Type::I64)) return c.file_offset = r.read_i64(), has_offset = true;
                                if (is(k, 3, Type::Struct)) return c.meta = read_column_meta(r), has_meta = true;
                                return false;
                            });
                            if (!has_offset) throw ParquetError("ColumnChunk lacks its required member file_offset");
                            if (!has_meta) throw ParquetError("column chunk without metadata");
                            g.columns.push_back(std::move(c));
                        });
                        return group.got(0);
                    }
                    if (is(f, 2, Type::I64)) return g.total_byte_size = r.read_i64(), group.got(1);
                    if (is(f, 3, Type::I64)) return g.num_rows = r.read_i64(), group.got(2);
                    return false;
                });
                // Runs before the row group is stored. An empty column list passes, since only its
                // presence is ticked off.
                group.check();
                m.row_groups.push_back(std::move(g));
            });
            return req.got(3);
        }
        if (is(h, 5, Type::List)) {
            each_element(r, Type::Struct, [&] {
                KeyValue kv;
                // As with schema elements, only the key is required; a missing value leaves the
                // optional empty.
                bool keyed = false;
                each_field(r, [&](const auto& f) {
                    if (is(f, 1, Type::Binary)) return kv.key = r.read_binary(), keyed = true;
                    if (is(f, 2, Type::Binary)) return kv.value = r.read_binary(), true;
                    return false;
                });
                if (!keyed) throw ParquetError("KeyValue lacks its required member key");
                m.key_value_metadata.push_back(std::move(kv));
            });
            return true;
        }
        if (is(h, 6, Type::Binary)) return m.created_by = r.read_binary(), true;
        return false;
    });
    req.check();
    return m;
}

// Writes the three common members and then each sub-header that is set. The page type is written
// as given and not derived from the sub-headers, so the caller has to set both to match:
// DataPageV2 goes with data_page_v2, for example.
void write_page_header(const PageHeader& h, std::vector<std::uint8_t>& out) {
    thrift::Writer w(out);
    w.begin_struct();
    w.field_i32(1, static_cast<std::int32_t>(h.type));
    w.field_i32(2, h.uncompressed_page_size);
    w.field_i32(3, h.compressed_page_size);
    if (h.data_page) {
        w.field_struct(5);
        w.field_i32(1, h.data_page->num_values);
        w.field_i32(2, static_cast<std::int32_t>(h.data_page->encoding));
        w.field_i32(3, static_cast<std::int32_t>(h.data_page->definition_level_encoding));
        w.field_i32(4, static_cast<std::int32_t>(h.data_page->repetition_level_encoding));
        w.end_struct();
    }
    if (h.dictionary_page) {
        w.field_struct(7);
        w.field_i32(1, h.dictionary_page->num_values);
        w.field_i32(2, static_cast<std::int32_t>(h.dictionary_page->encoding));
        w.end_struct();
    }
    if (h.data_page_v2) {
        const auto& v = *h.data_page_v2;
        w.field_struct(8);
        w.field_i32(1, v.num_values);
        w.field_i32(2, v.num_nulls);
        w.field_i32(3, v.num_rows);
        w.field_i32(4, static_cast<std::int32_t>(v.encoding));
        w.field_i32(5, v.definition_levels_byte_length);
        w.field_i32(6, v.repetition_levels_byte_length);
        w.field_bool(7, v.is_compressed);
        w.end_struct();
    }
    w.end_struct();
}

// Returns the header with the number of bytes it took. A header does not state its own length, so
// the caller may pass more bytes than it needs and find the page body at data plus the second
// member.
std::pair<PageHeader, std::size_t> read_page_header(const std::uint8_t* data, std::size_t size) {
    thrift::Reader r(data, size);
    PageHeader p;
    Required req("PageHeader", {"type", "uncompressed_page_size", "compressed_page_size"});
    each_field(r, [&](const auto& h) {
        if (is(h, 1, Type::I32)) return p.type = static_cast<PageType>(r.read_i32()), req.got(0);
        if (is(h, 2, Type::I32)) return p.uncompressed_page_size = r.read_i32(), req.got(1);
        if (is(h, 3, Type::I32)) return p.compressed_page_size = r.read_i32(), req.got(2);
        if (is(h, 5, Type::Struct)) {
            DataPageHeader d;
            Required dreq("DataPageHeader", {"num_values", "encoding", "definition_level_encoding", "repetition_level_encoding"});
            each_field(r, [&](const auto& f) {
                if (is(f, 1, Type::I32)) return d.num_values = r.read_i32(), dreq.got(0);
                if (is(f, 2, Type::I32)) return d.encoding = static_cast<Encoding>(r.read_i32()), dreq.got(1);
                if (is(f, 3, Type::I32)) return d.definition_level_encoding = static_cast<Encoding>(r.read_i32()), dreq.got(2);
                if (is(f, 4, Type::I32)) return d.repetition_level_encoding = static_cast<Encoding>(r.read_i32()), dreq.got(3);
                return false;
            });
            // Checked before the sub-header is stored, so one that is present in the result has
            // all its required members. Whether the page type has its matching sub-header is not
            // compared here.
            dreq.check();
            p.data_page = d;
            return true;
        }
        if (is(h, 7, Type::Struct)) {
            DictionaryPageHeader d;
            Required dreq("DictionaryPageHeader", {"num_values", "encoding"});
            each_field(r, [&](const auto& f) {
                if (is(f, 1, Type::I32)) return d.num_values = r.read_i32(), dreq.got(0);
                if (is(f, 2, Type::I32)) return d.encoding = static_cast<Encoding>(r.read_i32()), dreq.got(1);
                return false;
            });
            dreq.check();
            p.dictionary_page = d;
            return true;
        }
        if (is(h, 8, Type::Struct)) {
            DataPageHeaderV2 d;
            Required dreq("DataPageHeaderV2", {"num_values", "num_nulls", "num_rows", "encoding",
                                               "definition_levels_byte_length", "repetition_levels_byte_length"});
            each_field(r, [&](const auto& f) {
                if (is(f, 1, Type::I32)) return d.num_values = r.read_i32(), dreq.got(0);
                if (is(f, 2, Type::I32)) return d.num_nulls = r.read_i32(), dreq.got(1);
                if (is(f, 3, Type::I32)) return d.num_rows = r.read_i32(), dreq.got(2);
                if (is(f, 4, Type::I32)) return d.encoding = static_cast<Encoding>(r.read_i32()), dreq.got(3);
                if (is(f, 5, Type::I32)) return d.definition_levels_byte_length = r.read_i32(), dreq.got(4);
                if (is(f, 6, Type::I32)) return d.repetition_levels_byte_length = r.read_i32(), dreq.got(5);
                // The one optional member read here: it returns plain true, and if the field is
                // absent is_compressed keeps the initial value of the struct.
                if (is_bool(f, 7)) return d.is_compressed = r.read_bool(f), true;
                return false;
            });
            dreq.check();
            p.data_page_v2 = d;
            return true;
        }
        return false;
    });
    req.check();
    // Thrift integers are signed, so damage can turn a size into -1, which would become an
    // enormous length once converted to std::size_t. The test comes after check(), when both sizes
    // are known to have been read.
    if (p.compressed_page_size < 0 || p.uncompressed_page_size < 0)
        throw ParquetError("page header declares a negative size");
    return {p, r.position()};
}

}  // namespace orvanta::io::parquet
