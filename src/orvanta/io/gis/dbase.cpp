/*
 * Reads dBASE attribute tables into columnar record batches and writes batches back as dBASE
 * bytes. Both readers go through the template `read_table`, which takes its bytes from a source
 * that is either a whole buffer or a forward-only file: it parses the header, checks the declared
 * sizes, then fills one builder set per field from blocks of records. Writing takes two passes,
 * because a column's width is known only once all its cells are text: the first formats and
 * measures, the second lays out fixed-width records. Failures of content and of the columnar
 * library both leave as `FileFormatError`.
 */
#include "orvanta/io/gis/dbase.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/text.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/code_page.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/forward_bytes.hpp"

namespace orvanta::io {

namespace {

[[noreturn]] void dbase_fail(std::string text) { throw FileFormatError::shapefile(std::move(text)); }

// Does no bounds check: the caller must make sure that four bytes exist from `at`. The cast to
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t le32(std::string_view d, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
    return v;
}
std::uint16_t le16(std::string_view d, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}

// Decoded from the table's code page (malformed bytes as U+FFFD) and trimmed of white space.
std::string clean_text(const CodePage& page, std::string_view bytes) {
    return std::string(core::text::trim(page.decode(bytes)));
}

// `offset` counts from the start of a record, whose byte 0 is the deletion flag, so the first
// field starts at 1.
struct Field {
    std::string name;
    char type;
    std::size_t offset;
    std::size_t length;
};

// Fields of length zero take no bytes per record, so a small file can declare millions of rows of
// thousands of columns: the cells (8 bytes each at most, plus one row of text at a time) must fit in
// memory before any column is built.
void check_table_memory(std::uint64_t rows, std::uint64_t columns) {
    if (columns == 0) return;
    // The limit is the smaller of installed and currently available memory, if the latter is
    // known. As an example, 1000 rows of 10 columns count as 1000 * (8 * 10 + 48) = 128,000 bytes.
    std::uint64_t limit = core::physical_memory_bytes();
    if (const auto available = core::available_memory_bytes(); available && *available < limit) limit = *available;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(rows, 8 * columns + 48, &bytes) || bytes > limit)
        dbase_fail("attribute table too large for the available memory");
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// The bytes of a table held whole.
struct WholeBytes {
    std::string_view data;
    std::uint64_t size() const noexcept { return data.size(); }
    // Returns fewer than `n` bytes, or none, at the end of the data instead of failing, so callers
    // compare the size they got with the size they asked for. The view points into the caller's
    // buffer.
    std::string_view get(std::uint64_t at, std::uint64_t n) const {
        if (at >= data.size()) return {};
        return data.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
    }
};

// Records are read about this many bytes at a time.
constexpr std::uint64_t kBlockBytes = 256 * 1024;

// One column as its cells arrive, in record order.
struct ColumnBuilder {
    columnar::PrimitiveBuilder<double> numbers{columnar::float64()};
    columnar::BooleanBuilder logicals;
    columnar::StringBuilder texts;
};

// The table from `source` (size(), and get(at, n) with `at` never going back), read record block by
// record block.
template <class Source>
columnar::RecordBatch read_table(Source& source, const MissingValues& nodata, const std::string& code_page) {
    const CodePage page(code_page);
    const std::uint64_t size = source.size();
    const std::string_view head = source.get(0, 12);
    if (size < 12 || head.size() < 12) dbase_fail("file is truncated");
    // The three numbers are copied out of `head` at once, so nothing depends on that view after
    // the source is asked for more.
    const std::uint64_t records = le32(head, 4);
    const std::uint64_t header = le16(head, 8);
    const std::uint64_t record_length = le16(head, 10);
    if (header > size) dbase_fail("attribute file is truncated");
    const std::string_view data = source.get(0, header);
    if (data.size() < header) dbase_fail("attribute file is truncated");
    std::vector<Field> fields;
    std::size_t offset = 1, sum = 0;
    // Field descriptors are 32 bytes each and follow the 32-byte file header. The list ends at a
    // 0x0D byte or where the declared header has no room for another descriptor.
    for (std::size_t at = 32; at + 32 <= header; at += 32) {
        if (static_cast<unsigned char>(data[at]) == 0x0D) break;
        const std::string_view area = data.substr(at, 11);
        const std::size_t nul = area.find('\0');
        const char type = data[at + 11];
        // `strchr` also finds the terminator of its string, so a NUL type would count as a match
        // without the second test. These types hold binary values, which the text parsing below
        // cannot read.
        if (std::strchr("+BIOTY@", type) && type != '\0')
            dbase_fail(std::string("binary field type `") + type + "`");
        const std::size_t length = static_cast<unsigned char>(data[at + 16]);
        fields.push_back({clean_text(page, area.substr(0, nul)), type, offset, length});
        // Fields lie one after another without gaps. Lengths 10 and 5 give offsets 1 and 11 and a
        // sum of 15, so the record length must be at least 16 with the flag byte.
        offset += length;
        sum += length;
    }
    // Sizes from the header are checked against the data before anything is sized by them.
    if (header + records * record_length > size || record_length < 1 + sum)
        dbase_fail("attribute file is truncated");
    check_table_memory(records, fields.size());

    std::vector<ColumnBuilder> built(fields.size());
    // Reserved only after the size and memory checks, as the record count comes straight from the
    // header.
    for (std::size_t c = 0; c < fields.size(); ++c)
        if (fields[c].type == 'N' || fields[c].type == 'F') built[c].numbers.reserve(records);
    std::string decoded;
    // A cell, or null where it reads as missing. ASCII (nearly every cell) decodes to itself in every
    // code page, so it is trimmed where it lies.
    const auto cell_of = [&](std::string_view bytes) -> std::optional<std::string_view> {
        std::string_view cell;
        if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            cell = core::text::trim(bytes);
        } else {
            decoded = clean_text(page, bytes);
            cell = decoded;
        }
        if (nodata.matches(cell)) return std::nullopt;
        return cell;
    };
    // A record length of 100 gives 2621 records per block. The longest possible record, 65535
    // bytes, still gives 4, so a block always ends on a record boundary.
    const std::uint64_t per_block =
        fields.empty() ? records : std::max<std::uint64_t>(1, kBlockBytes / record_length);
    for (std::uint64_t first = 0; first < records && !fields.empty(); first += per_block) {
        const std::uint64_t n = std::min(per_block, records - first);
        const std::string_view block = source.get(header + first * record_length, n * record_length);
        // Only a file cut short since it was opened ends here.
        if (block.size() < n * record_length) dbase_fail("attribute file is truncated");
        // Goes through the block one field at a time, so each builder receives its cells in record
        // order across all blocks and the columns end with equal lengths.
        for (std::size_t c = 0; c < fields.size(); ++c) {
            const Field& f = fields[c];
            ColumnBuilder& out = built[c];
            for (std::uint64_t i = 0; i < n; ++i) {
                const auto at = static_cast<std::size_t>(i * record_length + f.offset);
                const auto cell = cell_of(block.substr(at, f.length));
                if (f.type == 'N' || f.type == 'F') {
                    double d;
                    // Text that does not parse as a number becomes null, not an error, so one bad
                    // cell does not cost the whole table.
                    cell && parse_float_text(*cell, d) ? out.numbers.append(d) : out.numbers.append_null();
                } else if (f.type == 'L') {
                    const char ch = cell ? (*cell)[0] : '\0';
                    if (cell && std::strchr("TtYy", ch)) out.logicals.append(true);
                    else if (cell && std::strchr("FfNn", ch)) out.logicals.append(false);
                    else out.logicals.append_null();
                } else {
                    // All remaining field types, dates among them, are kept as their trimmed text.
                    cell ? out.texts.append(*cell) : out.texts.append_null();
                }
            }
        }
    }
    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
    for (std::size_t c = 0; c < fields.size(); ++c) {
        const char type = fields[c].type;
        ColumnBuilder& b = built[c];
        // The same type test as in the filling loop picks the builder to finish; the two must stay
        // in step, or a column would come from a builder that received no cells.
        columns.emplace_back(fields[c].name, type == 'N' || type == 'F' ? b.numbers.finish()
                                             : type == 'L'              ? b.logicals.finish()
                                                                        : b.texts.finish());
    }
    try {
        // Without columns there is nothing to take the row count from, so it is passed explicitly.
        if (columns.empty())
            return columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {},
                                               static_cast<std::int64_t>(records));
        return columnar::RecordBatch::from_columns(columns);
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace

columnar::RecordBatch read_dbase_table(std::string_view data, const MissingValues& nodata,
                                       const std::string& code_page) {
    WholeBytes whole{data};
    return read_table(whole, nodata, code_page);
}

// Reads through `ForwardBytes`, which relies on `read_table` asking for the header first and then
// for the record blocks in rising order.
columnar::RecordBatch read_dbase_file(InputFile& file, const MissingValues& nodata,
                                      const std::string& code_page) {
    ForwardBytes bytes(file);
    return read_table(bytes, nodata, code_page);
}

std::string write_dbase_table(const columnar::RecordBatch& table) {
    using columnar::TypeId;
    struct Out {
        std::string name;
        char type;
        // Starts at 1 so that a column without any value still has a width, which also leaves room
        // for the `?` of a null logical.
        std::size_t length = 1;
        int decimals = 0;
        std::vector<std::optional<std::string>> cells;
    };
    std::vector<Out> outs;
    const auto rows = static_cast<std::size_t>(table.num_rows());
    try {
        for (std::size_t c = 0; c < table.num_columns(); ++c) {
            const std::string& name = table.field(c).name;
            const bool ascii = std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
            // The name area is 11 bytes including a closing NUL, which leaves 10 for the name.
            if (!ascii || name.size() > 10)
                dbase_fail("column name `" + name + "` must be ASCII of at most 10 bytes");
            const columnar::ArrayPtr& col = table.column(c);
            const TypeId id = col->type.id;
            Out o;
            o.name = name;
            o.type = 'C';
            o.cells.resize(rows);
            if (columnar::is_integer(id) || columnar::is_floating(id) || columnar::is_decimal(id)) {
                o.type = 'N';
                const columnar::ArrayPtr f = columnar::cast(col, columnar::float64());
                const double* v = f->values<double>();
                for (std::size_t r = 0; r < rows; ++r) {
                    const auto i = static_cast<std::int64_t>(r);
                    // NaN and infinities have no form in a numeric field, so they are written as
                    // blanks, like nulls.
                    if (!f->is_valid(i) || !std::isfinite(v[r])) continue;
                    std::string text = plain_number(v[r]);
                    const std::size_t dot = text.find('.');
                    // The column declares the most decimals found in its cells, capped at 15: a
                    // text of `1.25` counts 2. This affects only the descriptor; the cell text is
                    // not rounded to it.
                    if (dot != std::string::npos)
                        o.decimals = std::max(o.decimals, std::min(15, static_cast<int>(text.size() - dot - 1)));
                    o.cells[r] = std::move(text);
                }
            } else if (columnar::is_string_like(id)) {
                const columnar::ArrayPtr t = columnar::cast(col, columnar::utf8());
                for (std::size_t r = 0; r < rows; ++r)
                    if (t->is_valid(static_cast<std::int64_t>(r))) o.cells[r] = std::string(t->bytes_value(static_cast<std::int64_t>(r)));
            } else if (id == TypeId::Boolean) {
                o.type = 'L';
                for (std::size_t r = 0; r < rows; ++r)
                    if (col->is_valid(static_cast<std::int64_t>(r))) o.cells[r] = col->bool_value(static_cast<std::int64_t>(r)) ? "T" : "F";
            } else {
                dbase_fail("column `" + name + "` has unsupported type " + col->type.to_string());
            }
            for (const auto& cell : o.cells)
                if (cell) o.length = std::max(o.length, cell->size());
            // The width is stored in one byte of the descriptor and is measured in bytes, not
            // characters.
            if (o.length > 254) dbase_fail("column `" + name + "` has values over 254 bytes");
            outs.push_back(std::move(o));
        }
    } catch (const columnar::ArrowError& e) {
        throw FileFormatError(e);
    }
    std::size_t record_length = 1;
    for (const Out& o : outs) record_length += o.length;
    // These limits come from the widths of the header fields: 2046 columns need 32 * 2046 + 33 =
    // 65505 header bytes, one more would pass the 16-bit maximum of 65535, and the row count has
    // 32 bits.
    if (outs.size() > 2046 || record_length > 65535 || rows >= (std::size_t{1} << 32))
        dbase_fail("attribute table is too large for dBASE");

    // The 33 covers the 32-byte file header and the 0x0D that ends the descriptors. Two columns of
    // widths 3 and 1 with 2 rows make 97 + 2 * 5 + 1 = 108 bytes.
    const std::size_t header = 32 * outs.size() + 33;
    std::string out;
    out.reserve(header + rows * record_length + 1);
    out += '\x03';
    // This byte and the next two are the format's last-update date. They are constant, so the same
    // table gives the same bytes whenever it is written.
    out += static_cast<char>(70);
    out += '\x01';
    out += '\x01';
    put_le32(out, static_cast<std::uint32_t>(rows));
    put_le16(out, static_cast<std::uint16_t>(header));
    put_le16(out, static_cast<std::uint16_t>(record_length));
    out.append(20, '\0');
    for (const Out& o : outs) {
        // Filled with NULs first, which ends the name and leaves the unused descriptor bytes zero.
        std::string d(32, '\0');
        std::memcpy(d.data(), o.name.data(), o.name.size());
        d[11] = o.type;
        d[16] = static_cast<char>(o.length);
        d[17] = static_cast<char>(o.decimals);
        out += d;
    }
    out += '\x0D';
    for (std::size_t r = 0; r < rows; ++r) {
        // A space as the flag byte marks the record as not deleted.
        out += ' ';
        for (const Out& o : outs) {
            const auto& cell = o.cells[r];
            if (!cell) {
                // A null logical is "?", which GIS tools read as null where a blank reads as false.
                const bool logical = o.type == 'L';
                if (logical) out += '?';
                out.append(o.length - (logical ? 1 : 0), ' ');
            } else if (o.type == 'N') {
                // Numbers are padded on the left and other values on the right, as dBASE readers
                // expect. The padding cannot go negative because `length` is the widest cell of
                // the column.
                out.append(o.length - cell->size(), ' ');
                out += *cell;
            } else {
                out += *cell;
                out.append(o.length - cell->size(), ' ');
            }
        }
    }
    out += '\x1A';
    return out;
}

}  // namespace orvanta::io
