/*
 * Stores block models as Parquet files whose schema metadata carries a JSON text under the key
 * orvanta. To write, BlockFileWriter::create is followed by write_chunk for each piece and a
 * closing finish; the Parquet writer is made at the first chunk, which supplies its schema. To
 * read, BlockFileMeta::read describes a file, BlockChunkReader::open checks that it is unchanged,
 * and next_chunk turns row batches into models. Reserved columns hold cell indices and sub-block
 * extents and are kept apart from user columns. Both sides remember the last cell to enforce order
 * across chunks.
 */
#include "orvanta/io/block_file.hpp"

#include <algorithm>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/parquet/error.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;
using core::BlockModel;

bool is_reserved(std::string_view name) { return name.rfind(kReservedPrefix, 0) == 0; }

// Runs a step whose inner-library failures become file errors of their own variant.
template <class F>
auto wrapped(F&& f) -> decltype(f()) {
    // A FileFormatError passes through unchanged and keeps its own kind, while core, Arrow and
    // Parquet errors are converted. JSON errors have their own handler in BlockFileMeta::read.
    try {
        return f();
    } catch (const FileFormatError&) {
        throw;
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const ArrowError& e) {
        throw FileFormatError(e);
    } catch (const parquet::ParquetError& e) {
        throw FileFormatError(e);
    }
}

// read_file_layout compares against these same words, so a change here must be made there too.
const char* layout_text(BlockFileLayout::Kind k) {
    switch (k) {
        case BlockFileLayout::Kind::Masked: return "masked";
        case BlockFileLayout::Kind::Subblocked: return "subblocked";
        default: return "regular";
    }
}

BlockFileLayout::Kind chunk_kind(const BlockModel& m) { return BlockFileLayout::of(m).kind; }

// The type and null checks come before the raw values are read, since a bare buffer has nothing to
// mark a null slot or a column of another type. The result is a copy and does not depend on the
// batch.
std::vector<std::uint64_t> read_index_column(const RecordBatch& batch) {
    const auto col = batch.column_by_name(kIndexColumn);
    if (!col) throw FileFormatError::metadata(std::string("missing column ") + kIndexColumn);
    if (col->type.id != TypeId::UInt64) throw FileFormatError::metadata(std::string("column ") + kIndexColumn + " must be UInt64");
    if (col->null_count > 0) throw FileFormatError::metadata(std::string("column ") + kIndexColumn + " holds nulls");
    const auto* v = col->values<std::uint64_t>();
    return std::vector<std::uint64_t>(v, v + col->length);
}

// All six columns are checked before any value is copied. The file holds one column per bound
// while the model takes six bounds per row, so value r of column k becomes out[r][k].
std::vector<core::Extent> read_extent_columns(const RecordBatch& batch) {
    std::array<ArrayPtr, 6> cols;
    for (std::size_t k = 0; k < 6; ++k) {
        cols[k] = batch.column_by_name(kExtentColumns[k]);
        if (!cols[k]) throw FileFormatError::metadata(std::string("missing column ") + kExtentColumns[k]);
        if (cols[k]->type.id != TypeId::Float64)
            throw FileFormatError::metadata(std::string("column ") + kExtentColumns[k] + " must be Float64");
        if (cols[k]->null_count > 0) throw FileFormatError::metadata(std::string("column ") + kExtentColumns[k] + " holds nulls");
    }
    std::vector<core::Extent> out(static_cast<std::size_t>(batch.num_rows()));
    for (std::size_t k = 0; k < 6; ++k) {
        const double* v = cols[k]->values<double>();
        for (std::size_t r = 0; r < out.size(); ++r) out[r][k] = v[r];
    }
    return out;
}

// Coordinates are compared exactly, with no tolerance, and a NaN never matches. Chunks must
// therefore carry the very numbers the writer was created with.
bool same_grid(const core::BlockGrid& a, const core::BlockGrid& b) {
    for (int k = 0; k < 3; ++k)
        if (!(a.origin[k] == b.origin[k]) || !(a.size[k] == b.size[k]) || !(a.rotation[k] == b.rotation[k]) ||
            a.count[k] != b.count[k])
            return false;
    return true;
}

}  // namespace

BlockFileLayout BlockFileLayout::of(const BlockModel& model) {
    if (std::holds_alternative<core::MaskedLayout>(model.layout())) return {Kind::Masked, std::nullopt};
    if (const auto* s = std::get_if<core::SubblockedLayout>(&model.layout())) return {Kind::Subblocked, s->subgrid};
    return {Kind::Regular, std::nullopt};
}

// A missing key, a wrong type, a wrong length and a non-numeric entry all end in the same error,
// and nothing is converted until each entry has been checked.
std::array<double, 3> read_point_member(const json::Value& meta, const char* key) {
    const json::Value* v = meta.is_object() ? meta.find(key) : nullptr;
    if (!v || !v->is_array() || v->items().size() != 3 ||
        !std::all_of(v->items().begin(), v->items().end(), [](const json::Value& x) { return x.is_number(); }))
        throw FileFormatError::metadata(std::string("`") + key + "` must hold 3 values");
    return {v->items()[0].as_double(), v->items()[1].as_double(), v->items()[2].as_double()};
}

core::BlockGrid read_file_grid(const json::Value& meta) {
    core::BlockGrid g;
    g.origin = read_point_member(meta, "origin");
    g.size = read_point_member(meta, "size");
    const json::Value* c = meta.is_object() ? meta.find("count") : nullptr;
    if (!c || !c->is_array() || c->items().size() != 3 ||
        !std::all_of(c->items().begin(), c->items().end(), [](const json::Value& x) {
            // A count may arrive as an unsigned or a signed integer; both are accepted if not
            // negative. Other number forms are refused, so a count is never rounded.
            return x.kind() == json::Value::Kind::Unsigned || (x.kind() == json::Value::Kind::Signed && x.as_signed() >= 0);
        }))
        throw FileFormatError::metadata("`count` must hold 3 values");
    for (int k = 0; k < 3; ++k) {
        const auto& x = c->items()[static_cast<std::size_t>(k)];
        g.count[static_cast<std::size_t>(k)] = x.kind() == json::Value::Kind::Unsigned ? x.as_unsigned() : static_cast<std::uint64_t>(x.as_signed());
    }
    g.rotation = read_point_member(meta, "rotation");
    return g;
}

// Tolerant about the layout word but strict about the sub-grid: an absent, non-text or unknown
// layout yields the default, whereas a sub-grid that is present must be three integers.
BlockFileLayout read_file_layout(const json::Value& meta) {
    const json::Value* l = meta.is_object() ? meta.find("layout") : nullptr;
    if (!l || !l->is_string()) return {};
    if (l->as_string() == "masked") return {BlockFileLayout::Kind::Masked, std::nullopt};
    if (l->as_string() != "subblocked") return {};
    BlockFileLayout out{BlockFileLayout::Kind::Subblocked, std::nullopt};
    const json::Value* g = meta.find("grid");
    // A sub-blocked file without a sub-grid is valid; metadata_text writes null in that case.
    if (!g || g->is_null()) return out;
    std::array<std::uint32_t, 3> counts{};
    if (!g->is_array() || g->items().size() != 3) throw FileFormatError::metadata("sub-grid must hold 3 counts");
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& x = g->items()[k];
        // The range is checked before narrowing to 32 bits, since 4294967296 would otherwise wrap
        // to 0.
        const bool ok = (x.kind() == json::Value::Kind::Unsigned && x.as_unsigned() <= 4294967295u) ||
                        (x.kind() == json::Value::Kind::Signed && x.as_signed() >= 0 && x.as_signed() <= 4294967295);
        if (!ok) throw FileFormatError::metadata("sub-grid must hold 3 counts");
        counts[k] = static_cast<std::uint32_t>(x.kind() == json::Value::Kind::Unsigned ? x.as_unsigned() : static_cast<std::uint64_t>(x.as_signed()));
    }
    out.subgrid = counts;
    return out;
}

std::vector<std::string> user_column_names(const std::vector<Field>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields)
        if (!is_reserved(f.name)) out.push_back(f.name);
    return out;
}

// start is the file position of the batch's first row and matters only for a regular layout read
// in pieces; whole says that the batch is the complete model. The length unit is not set here, so
// next_chunk adds it afterwards.
BlockModel block_model_from_batch(const core::BlockGrid& grid, const BlockFileLayout& layout,
                                  const std::optional<std::string>& crs, const RecordBatch& batch, std::uint64_t start,
                                  bool whole) {
    // Reserved columns and the orvanta entry describe the file, not the blocks, so the attributes
    // go without them. The batch itself stays intact, because the index and extents are read from
    // it further down.
    const RecordBatch table = wrapped([&] {
        std::vector<Field> fields;
        std::vector<ArrayPtr> cols;
        for (std::size_t i = 0; i < batch.num_columns(); ++i)
            if (!is_reserved(batch.field(i).name)) {
                fields.push_back(batch.field(i));
                cols.push_back(batch.column(i));
            }
        KeyValueMetadata meta = batch.schema()->metadata;
        meta.erase("orvanta");
        return RecordBatch::make(make_schema(std::move(fields), std::move(meta)), std::move(cols), batch.num_rows());
    });
    const auto n = static_cast<std::uint64_t>(batch.num_rows());
    BlockModel model = [&] {
        switch (layout.kind) {
            case BlockFileLayout::Kind::Regular:
                if (whole) return wrapped([&] { return BlockModel::new_regular(grid, table); });
                else {
                    // Part of a regular grid is represented as a masked model over consecutive
                    // cells: start = 1000 and 500 rows give cells 1000 to 1499.
                    std::vector<std::uint64_t> cells(n);
                    for (std::uint64_t k = 0; k < n; ++k) cells[k] = start + k;
                    return wrapped([&] { return BlockModel::new_masked(grid, std::move(cells), table); });
                }
            case BlockFileLayout::Kind::Masked: {
                auto cells = read_index_column(batch);
                return wrapped([&] { return BlockModel::new_masked(grid, std::move(cells), table); });
            }
            case BlockFileLayout::Kind::Subblocked: {
                auto extents = read_extent_columns(batch);
                auto parents = read_index_column(batch);
                return wrapped([&] {
                    return BlockModel::new_subblocked(grid, std::move(parents), std::move(extents), layout.subgrid, table);
                });
            }
        }
        throw InternalFault("unknown block layout");
    }();
    model.crs = crs;
    return model;
}

// Builds the description without turning rows into blocks. The metadata entry must exist, parse
// and have the kind block_model before layout and grid are interpreted. The file's identity is
// recorded so that BlockChunkReader::open can notice a replacement.
BlockFileMeta BlockFileMeta::read(const std::string& path) {
    auto file = wrapped([&] { return parquet::FileReader::open(path); });
    const auto entry = file->schema()->metadata.get("orvanta");
    if (!entry) throw FileFormatError::metadata("not a block model file");
    json::Value meta;
    try {
        meta = json::parse(*entry);
    } catch (const json::JsonError& e) {
        throw FileFormatError::metadata(e.display());
    }
    const json::Value* kind = meta.is_object() ? meta.find("kind") : nullptr;
    if (!kind || !kind->is_string() || kind->as_string() != "block_model")
        throw FileFormatError::metadata("not a block model file");
    BlockFileMeta out;
    out.path = path;
    out.layout = read_file_layout(meta);
    out.grid = read_file_grid(meta);
    // A grid its constructor refuses (a far corner past the float range) is refused at open, as the
    // whole-file reader refuses it, rather than at the first chunk.
    wrapped([&] { out.grid.validate(); });
    // Both entries are optional: a missing, null or non-text value leaves the member unset.
    if (const auto* c = meta.find("crs"); c && c->is_string()) out.crs = c->as_string();
    if (const auto* u = meta.find("length_unit"); u && u->is_string()) out.length_unit = u->as_string();
    out.rows = static_cast<std::uint64_t>(file->num_rows());
    out.columns = user_column_names(file->schema()->fields);
    out.identity = file->input().identity();
    return out;
}

// ---- Writer ----

BlockFileWriter::BlockFileWriter(BlockFileWriter&&) noexcept = default;
BlockFileWriter& BlockFileWriter::operator=(BlockFileWriter&&) noexcept = default;
BlockFileWriter::~BlockFileWriter() = default;

// Creates the output at once but no Parquet writer yet; that needs a schema, which the first chunk
// supplies.
BlockFileWriter BlockFileWriter::create(const std::string& path, const core::BlockGrid& grid, const BlockFileLayout& layout,
                                        const std::optional<std::string>& crs) {
    BlockFileWriter w;
    w.grid_ = grid;
    w.layout_ = layout;
    w.crs_ = crs;
    w.file_ = OutputFile::create(path);
    return w;
}

// Without this call the length_unit key is left out of the metadata, while a call with an empty
// optional writes it as null. Call it before the first write_chunk, whose schema the Parquet
// writer is created with.
BlockFileWriter& BlockFileWriter::set_length_unit(const std::optional<std::string>& unit) {
    length_unit_ = unit;
    return *this;
}

// Each pair is a column name and its unit, applied by write_chunk; names that match no attribute
// are skipped. This too has to come before the first chunk.
BlockFileWriter& BlockFileWriter::set_extra_metadata(std::vector<std::pair<std::string, std::string>> units) {
    units_ = std::move(units);
    return *this;
}

// Keys are written in alphabetical order, and the reading functions above look them up by these
// names. The key grid means the sub-grid counts; the block grid itself is stored as count, origin,
// rotation and size.
std::string BlockFileWriter::metadata_text() const {
    std::string out;
    json::Writer w(out);
    auto triple = [&](const auto& v) {
        w.begin_array();
        for (const auto& x : v) {
            // Cell counts have to be written as integers, because read_file_grid rejects any other
            // number form.
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, double>) w.number(x);
            else w.unsigned_integer(x);
        }
        w.end_array();
    };
    auto text_or_null = [&](const std::optional<std::string>& s) { s ? w.string(*s) : w.null(); };
    w.begin_object();
    w.key("count");
    triple(grid_.count);
    w.key("crs");
    text_or_null(crs_);
    if (layout_.kind == BlockFileLayout::Kind::Subblocked) {
        w.key("grid");
        if (layout_.subgrid) {
            w.begin_array();
            for (auto c : *layout_.subgrid) w.unsigned_integer(c);
            w.end_array();
        } else {
            w.null();
        }
    }
    w.key("kind");
    w.string("block_model");
    w.key("layout");
    w.string(layout_text(layout_.kind));
    if (length_unit_) {
        w.key("length_unit");
        text_or_null(*length_unit_);
    }
    w.key("origin");
    triple(grid_.origin);
    w.key("rotation");
    triple(grid_.rotation);
    w.key("size");
    triple(grid_.size);
    w.end_object();
    return out;
}

// Runs the checks first, then assembles the reserved columns, and writes last. rows_written_ and
// last_cell_ move only after the batch has been written, so a chunk refused by a check does not
// disturb the sequence.
void BlockFileWriter::write_chunk(const BlockModel& chunk) {
    using K = BlockFileLayout::Kind;
    if (!same_grid(chunk.grid(), grid_)) throw FileFormatError::metadata("chunk geometry differs from the file's");
    const K ck = chunk_kind(chunk);
    const std::uint64_t n = chunk.row_count();
    std::vector<std::uint64_t> cells;
    switch (layout_.kind) {
        case K::Regular: {
            bool ok = false;
            // A regular chunk covers the whole grid and so fits only as the first. Masked chunks
            // fit if they continue the count without a gap: after 1000 rows the next must hold
            // cells 1000, 1001, 1002 and so on.
            if (ck == K::Regular) ok = rows_written_ == 0;
            if (ck == K::Masked) {
                cells = chunk.row_cells(0, n);
                ok = true;
                for (std::uint64_t k = 0; k < n && ok; ++k) ok = cells[k] == rows_written_ + k;
            }
            if (!ok) throw FileFormatError::metadata("a regular file takes every cell once, in index order");
            break;
        }
        case K::Masked:
            if (ck == K::Subblocked) throw FileFormatError::metadata("sub-blocks cannot go to a masked file");
            break;
        case K::Subblocked:
            if (ck != K::Subblocked) throw FileFormatError::metadata("a sub-blocked file takes sub-blocked chunks");
            break;
    }
    const RecordBatch& attributes = chunk.attributes();
    // A regular file with attributes stores no cell index: its rows are its cells.
    const bool writes_index = layout_.kind != K::Regular || attributes.num_columns() == 0;
    if (cells.empty() && n > 0 && writes_index) cells = chunk.row_cells(0, n);
    // A file that reads back: masked cells increase and sub-block parents never decrease across chunks.
    if (n > 0 && last_cell_) {
        // Only the chunk's first cell is compared with the previous chunk's last. After cell 41 a
        // masked chunk must start at 42 or later, but a sub-blocked one may start at 41 again, as
        // the sub-blocks of one parent can be split between chunks.
        if (layout_.kind == K::Masked && cells.front() <= *last_cell_)
            throw FileFormatError::metadata("masked cells must increase across chunks");
        if (layout_.kind == K::Subblocked && cells.front() < *last_cell_)
            throw FileFormatError::metadata("sub-block parents must not decrease across chunks");
    }
    // Reserved names this file writes cannot be attribute names; later chunks keep the first's columns.
    std::vector<std::string> reserved;
    if (writes_index) reserved.push_back(kIndexColumn);
    if (layout_.kind == K::Subblocked) reserved.insert(reserved.end(), kExtentColumns.begin(), kExtentColumns.end());
    for (const auto& f : attributes.schema()->fields)
        if (std::find(reserved.begin(), reserved.end(), f.name) != reserved.end())
            throw FileFormatError::metadata("column " + f.name + " is reserved for the file's own use");
    std::vector<std::pair<std::string, DataType>> columns;
    for (const auto& f : attributes.schema()->fields) columns.emplace_back(f.name, f.type);
    // Names, types and order must all agree with the first chunk; parquet_ being set means that
    // columns_ has been recorded.
    if (parquet_ && columns != columns_) throw FileFormatError::metadata("chunk columns differ from the file's");

    // Reserved columns from the cells (and extents) of the rows.
    std::vector<Field> fields = attributes.schema()->fields;
    // Attributes come first and reserved columns are appended after them; the unit step below
    // relies on that order.
    std::vector<ArrayPtr> arrays = attributes.columns();
    // Has to be taken before cells is moved into the index array. When no cells were fetched, the
    // model is asked for its last row's cell.
    const std::optional<std::uint64_t> last = n == 0 ? std::nullopt
                                              : std::optional<std::uint64_t>(cells.empty() ? chunk.row_cell(n - 1) : cells.back());
    if (writes_index) {
        fields.emplace_back(kIndexColumn, uint64(), false);
        arrays.push_back(make_uint64_array(std::move(cells)));
    }
    if (layout_.kind == K::Subblocked) {
        for (std::size_t k = 0; k < 6; ++k) {
            std::vector<double> v(n);
            for (std::uint64_t r = 0; r < n; ++r) v[r] = chunk.row_extent(r)[k];
            fields.emplace_back(kExtentColumns[k], float64(), false);
            arrays.push_back(make_float64_array(std::move(v)));
        }
    }
    RecordBatch table = attributes;
    for (const auto& column_unit : units_)
        if (table.index_of(column_unit.first))
            table = wrapped([&] { return core::batch_with_column_unit(table, column_unit.first, column_unit.second); });
    // Units affect the field descriptions, so just the fields are copied back over the leading
    // attribute positions; the arrays stay as collected.
    for (std::size_t i = 0; i < table.num_columns(); ++i) fields[i] = table.field(i);
    KeyValueMetadata meta = attributes.schema()->metadata;
    meta.set("orvanta", metadata_text());
    const RecordBatch batch = wrapped([&] {
        return RecordBatch::make(make_schema(std::move(fields), std::move(meta)), std::move(arrays), static_cast<std::int64_t>(n));
    });

    // The output moves into the Parquet writer here, so file_ is needed only until the first
    // chunk.
    if (!parquet_) {
        if (!file_.is_open()) throw InternalFault("a file until the first chunk");
        parquet_ = std::make_unique<ParquetTableWriter>(
            ParquetTableWriter::create(std::move(file_), batch.schema(), kRowGroupRows));
        columns_ = std::move(columns);
    }
    parquet_->write_batch(batch);
    rows_written_ += n;
    if (last) last_cell_ = last;
}

// Both members are moved out before any check, so the writer is spent whether or not this
// succeeds. For a regular file the row count, together with the consecutive cells enforced by
// write_chunk, shows that each cell was written once. close is reached only after the checks pass.
void BlockFileWriter::finish() {
    auto parquet = std::move(parquet_);
    OutputFile file = std::move(file_);
    if (layout_.kind == BlockFileLayout::Kind::Regular && rows_written_ != grid_.cell_count())
        throw FileFormatError::metadata("a regular file needs all " + std::to_string(grid_.cell_count()) + " cells, got " +
                                        std::to_string(rows_written_));
    if (!parquet) throw FileFormatError::metadata("no blocks were written");
    parquet->close();
}

// A whole model is a single chunk; the unit is set first because it goes into that chunk's
// metadata.
void write_block_model_file(const std::string& path, const BlockModel& model) {
    auto w = BlockFileWriter::create(path, model.grid(), BlockFileLayout::of(model), model.crs);
    w.set_length_unit(model.length_unit);
    w.write_chunk(model);
    w.finish();
}

// ---- Chunk reader ----

BlockChunkReader::BlockChunkReader(BlockChunkReader&&) noexcept = default;
BlockChunkReader& BlockChunkReader::operator=(BlockChunkReader&&) noexcept = default;
BlockChunkReader::~BlockChunkReader() = default;

BlockChunkReader BlockChunkReader::open(const BlockFileMeta& meta, std::uint64_t rows,
                                        const std::optional<std::vector<std::string>>& columns) {
    if (rows == 0) throw FileFormatError::metadata("chunks need at least one row");
    auto file = wrapped([&] { return parquet::FileReader::open(meta.path); });
    // Another file under the name, or this one rewritten, would give the chunks of one grid the values
    // of another.
    if (meta.identity && file->input().identity() != *meta.identity)
        throw FileFormatError::io_text("the file changed while it was read");
    const auto& schema = *file->schema();
    std::vector<std::size_t> picks;
    for (const auto& name : columns ? *columns : meta.columns) {
        const auto at = schema.index_of(name);
        if (!at) throw FileFormatError::metadata("no column " + name);
        picks.push_back(*at);
    }
    // Reserved columns are added whatever the caller selected, since block_model_from_batch needs
    // the index and extents to place the rows.
    for (std::size_t i = 0; i < schema.fields.size(); ++i)
        if (is_reserved(schema.fields[i].name)) picks.push_back(i);
    const auto total = static_cast<std::uint64_t>(file->num_rows());
    // What the first chunk would meet, refused before any row is read: a regular file holds every
    // cell of a valid grid once.
    wrapped([&] {
        meta.grid.validate();
        if (meta.layout.kind == BlockFileLayout::Kind::Regular && total != meta.grid.cell_count())
            throw core::CoreError::length_mismatch(meta.grid.cell_count(), total);
    });
    BlockChunkReader r;
    // The batch size is the smallest of three limits: no batch is larger than the file, and
    // INT64_MAX keeps the cast to a signed number from overflowing when rows is huge.
    const auto batch = static_cast<std::int64_t>(std::min<std::uint64_t>({total, rows, std::uint64_t{INT64_MAX}}));
    // Chunks are read on the calling thread: memory stays within a chunk's copies.
    r.reader_ = wrapped([&] { return std::make_unique<parquet::BatchReader>(file, picks, batch, false); });
    r.crs_ = meta.crs;
    r.length_unit_ = meta.length_unit;
    r.grid_ = meta.grid;
    r.layout_ = meta.layout;
    return r;
}

// Returns nothing once the batches are used up. Regular files too come back as masked chunks,
// because whole is false below, and write_chunk accepts such chunks for a regular file when they
// arrive in order.
std::optional<BlockModel> BlockChunkReader::next_chunk() {
    // After a failure the rows are no longer matched to their cells: every later call fails alike.
    if (failed_) std::rethrow_exception(failed_);
    try {
        std::optional<RecordBatch> batch;
        try {
            batch = reader_->next();
        } catch (const parquet::ParquetError& e) {
            throw FileFormatError::of_kind(FileFormatError::Kind::Arrow, e.display());
        } catch (const ArrowError& e) {
            throw FileFormatError(e);
        }
        if (!batch) return std::nullopt;
        // The start is saved before the offset moves on: batches of 1000 rows start at 0, 1000 and
        // 2000.
        const std::uint64_t start = offset_;
        offset_ += static_cast<std::uint64_t>(batch->num_rows());
        BlockModel m = block_model_from_batch(grid_, layout_, crs_, *batch, start, false);
        // The whole model's checks across chunks: masked cells increase, sub-block parents never decrease.
        if (layout_.kind != BlockFileLayout::Kind::Regular && m.row_count() > 0) {
            // The same rule as in write_chunk: equal cells at a chunk border are an error for a
            // mask but fine for sub-block parents. Empty chunks leave last_cell_ untouched.
            const bool masked = layout_.kind == BlockFileLayout::Kind::Masked;
            const std::uint64_t first = m.row_cell(0);
            if (last_cell_ && (masked ? first <= *last_cell_ : first < *last_cell_))
                throw FileFormatError(core::CoreError::invalid_geometry(masked ? "mask index must be strictly increasing"
                                                                               : "parent indices must be sorted"));
            last_cell_ = m.row_cell(m.row_count() - 1);
        }
        m.length_unit = length_unit_;
        return m;
    } catch (...) {
        // Any exception type is kept, not just file errors; offset_ may already have advanced past
        // the failed batch.
        failed_ = std::current_exception();
        throw;
    }
}

// Owns the writer and the receiving end while the loop runs, and hands a FileFormatError back as a
// value instead of letting it leave the function. An empty result means that finish succeeded.
std::optional<FileFormatError> write_block_chunk_from_thread(BlockFileWriter writer, ChannelReceiver<BlockModel> chunks) {
    try {
        for (;;) {
            std::optional<BlockModel> chunk = chunks.receive();
            if (!chunk) {
                // An empty receive has two meanings, a normal end or an aborted sender. After an
                // abort finish is skipped, because for a masked or sub-blocked file it would
                // accept the chunks so far as complete.
                if (chunks.aborted()) {
                    chunks.close();
                    return FileFormatError::metadata("writing stopped before the last chunk; the file is incomplete");
                }
                chunks.close();
                writer.finish();
                return std::nullopt;
            }
            writer.write_chunk(*chunk);
        }
    } catch (const FileFormatError& e) {
        // Closes the receiving side when writing fails. The channel is already closed if finish
        // was what threw, so close has to accept a second call.
        chunks.close();
        return e;
    }
}

}  // namespace orvanta::io
