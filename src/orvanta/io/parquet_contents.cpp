/*
 * Saves point sets, polylines and plain tables as Parquet, and on reading turns a file back into
 * the matching type. Points and polylines are written as ordinary columns plus a small JSON text
 * naming the kind, the crs and the length unit. The reader looks for such a text under the
 * metadata key "orvanta" and lets its kind choose the result; without one the rows come back as a
 * plain table. Failures in the core and Arrow layers are rethrown as FileFormatError where the
 * conversions here wrap them.
 */
#include "orvanta/io/parquet_contents.hpp"

#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/block_file.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file_points.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;

// An absent crs or unit is written as an explicit null, which string_member reads back as nullopt,
// so all three keys are present whatever the input.
std::string entry(const char* kind, const std::optional<std::string>& crs, const std::optional<std::string>& unit) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("crs");
    crs ? w.string(*crs) : w.null();
    w.key("kind");
    w.string(kind);
    w.key("length_unit");
    unit ? w.string(*unit) : w.null();
    w.end_object();
    return out;
}

// Lenient by design of its result: a non-object, a missing key and a value of another type all
// give nullopt, so a crs stored as the number 5 reads as no crs and raises no error.
std::optional<std::string> string_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    const json::Value* m = v.find(key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->as_string();
}

// Coordinates from the numeric columns `x`, `y`, `z` (no nulls); the rest stays as attributes.
core::PointSet split_coordinate_columns(const RecordBatch& batch) {
    std::array<std::vector<std::optional<double>>, 3> xyz;
    const char* names[3] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        if (!batch.index_of(names[k])) throw core::CoreError::column_not_found(names[k]);
        const auto col = batch.column_by_name(names[k]);
        // Refusing nulls here is what lets the loop below dereference each optional unchecked.
        if (!is_numeric(col->type.id) || col->null_count > 0) throw core::CoreError::non_numeric_coordinate(names[k]);
        xyz[static_cast<std::size_t>(k)] = core::column_values_as_f64(batch, names[k]);
    }
    std::vector<core::Vec3> coords(static_cast<std::size_t>(batch.num_rows()));
    for (std::size_t r = 0; r < coords.size(); ++r) coords[r] = {*xyz[0][r], *xyz[1][r], *xyz[2][r]};
    // The point set's constructor refuses these; a file gives no way around it.
    check_finite_coordinates(coords);
    std::vector<Field> fields;
    std::vector<ArrayPtr> cols;
    for (std::size_t i = 0; i < batch.num_columns(); ++i) {
        const auto& n = batch.field(i).name;
        // Attributes keep their file order: id, x, y, z, grade leaves id, grade.
        if (n == "x" || n == "y" || n == "z") continue;
        fields.push_back(batch.field(i));
        cols.push_back(batch.column(i));
    }
    // The row count is passed explicitly because a file holding only x, y and z leaves no
    // attribute column to take it from.
    return core::PointSet::make(std::move(coords),
                                RecordBatch::make(make_schema(std::move(fields), batch.schema()->metadata), std::move(cols),
                                                  batch.num_rows()));
}

// Runs f and returns its result; an ArrowError is first wrapped as a CoreError, so both arrive as
// FileFormatError. Other exception types pass through unchanged.
template <class F>
auto core_step(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    } catch (const ArrowError& e) {
        throw FileFormatError(core::CoreError::arrow(e));
    }
}

std::string quoted(const std::string& s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

}  // namespace

// Replaces the metadata as a whole and does not merge, so callers pass every entry they want kept.
RecordBatch with_schema_metadata(const RecordBatch& batch, KeyValueMetadata metadata) {
    try {
        return RecordBatch::make(make_schema(batch.schema()->fields, std::move(metadata)), batch.columns(), batch.num_rows());
    } catch (const ArrowError& e) {
        throw FileFormatError(e);
    }
}

void write_parquet_points(const std::string& path, const core::PointSet& points) {
    // Checked before the table is built, so a bad coordinate throws before the write starts.
    check_finite_coordinates(points.coords());
    const RecordBatch table = core_step([&] { return points.to_table(); });
    write_parquet_with_metadata(path, table, entry("points", points.crs, points.length_unit));
}

void write_parquet_polylines(const std::string& path, const PolylinesTable& polylines) {
    write_parquet_with_metadata(path, polylines.table, entry("polylines", polylines.crs, polylines.length_unit));
}

void write_parquet_table(const std::string& path, const RecordBatch& given) {
    KeyValueMetadata metadata = core::handed_out_metadata(*given.schema());
    // The batch is given a new schema only if handed_out_metadata changed something; fields stay
    // the same either way.
    const RecordBatch table = metadata == given.schema()->metadata
                                  ? given
                                  : given.with_schema(make_schema(given.schema()->fields, std::move(metadata)));
    write_parquet_batches(path, table.schema(), {table});
}

void write_parquet_table_parts(const std::string& path, const SchemaPtr& schema, std::span<const RecordBatch> parts) {
    KeyValueMetadata metadata = core::handed_out_metadata(*schema);
    if (metadata == schema->metadata) {
        write_parquet_parts(path, schema, parts);
        return;
    }
    const SchemaPtr written = make_schema(schema->fields, std::move(metadata));
    std::vector<RecordBatch> relabelled;
    relabelled.reserve(parts.size());
    // Each part gets the very schema passed to the writer, so parts and file agree on metadata.
    for (const auto& p : parts) relabelled.push_back(p.with_schema(written));
    write_parquet_parts(path, written, relabelled);
}

ParquetContents read_parquet_file(const std::string& path, std::uint64_t memory) {
    RecordBatch batch = read_parquet_table(path, memory);
    const auto text = batch.schema()->metadata.get("orvanta");
    if (!text) return batch;
    json::Value meta;
    try {
        meta = json::parse(*text);
    } catch (const json::JsonError& e) {
        // Text that is present but does not parse is an error, unlike absent text.
        throw FileFormatError::metadata(e.display());
    }
    const auto crs = string_member(meta, "crs");
    const auto unit = string_member(meta, "length_unit");
    KeyValueMetadata rest = batch.schema()->metadata;
    rest.erase("orvanta");
    const json::Value* kind = meta.is_object() ? meta.find("kind") : nullptr;
    // Valid JSON without a string kind, such as [1] or {"kind":null}, still yields the plain
    // table, with its "orvanta" entry left in place because only the copy in rest lost it.
    if (!kind || !kind->is_string()) return batch;
    const std::string& k = kind->as_string();
    if (k == "points") {
        auto points = core_step([&] { return split_coordinate_columns(with_schema_metadata(batch, rest)); });
        points.crs = crs;
        points.length_unit = unit;
        return points;
    }
    if (k == "polylines") return PolylinesTable{with_schema_metadata(batch, rest), crs, unit};
    // The grid and layout come from the same JSON, and the batch is handed over with its metadata
    // unstripped.
    if (k == "block_model") {
        const auto grid = read_file_grid(meta);
        const auto layout = read_file_layout(meta);
        auto model = block_model_from_batch(grid, layout, crs, batch, 0, true);
        model.length_unit = unit;
        return model;
    }
    throw FileFormatError::metadata("unknown kind " + quoted(k));
}

}  // namespace orvanta::io
