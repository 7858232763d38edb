/*
 * Builds, looks up, slices and compares tables whose columns share one row count. Batches put
 * together from a caller's columns or schema pass through make, which reports a mismatch as an
 * InvalidArgument ArrowError. slice goes straight to the private constructor instead, since it
 * cuts columns that already belong to a batch.
 */
#include "orvanta/columnar/record_batch.hpp"

#include "orvanta/columnar/error.hpp"

namespace orvanta::columnar {

namespace {

[[noreturn]] void record_batch_invalid(const std::string& message) {
    throw ArrowError(ArrowError::Kind::InvalidArgument, message);
}

}  // namespace

RecordBatch RecordBatch::make(SchemaPtr schema, std::vector<ArrayPtr> columns, std::optional<std::int64_t> num_rows) {
    if (!schema) schema = std::make_shared<const Schema>();
    if (columns.size() != schema->fields.size())
        record_batch_invalid("number of columns(" + std::to_string(columns.size()) +
                             ") must match number of fields(" + std::to_string(schema->fields.size()) +
                             ") in schema");
    // Without columns there is no columns[0] to take the length from below, so the count has to
    // come from the caller.
    if (columns.empty() && !num_rows)
        record_batch_invalid("must either specify a row count or at least one column");
    const std::int64_t rows = num_rows ? *num_rows : columns[0]->length;
    if (rows < 0) record_batch_invalid("row count must not be negative");
    for (const auto& c : columns) {
        if (!c) record_batch_invalid("a record batch column is missing");
        if (c->length != rows)
            record_batch_invalid(num_rows ? "all columns in a record batch must have the specified row count"
                                          : "all columns in a record batch must have the same length");
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Field& f = schema->fields[i];
        if (!(columns[i]->type == f.type))
            record_batch_invalid("column types must match schema types, expected " + f.type.to_string() +
                                 " but found " + columns[i]->type.to_string() + " at column index " +
                                 std::to_string(i));
        // Only nulls actually present count: a nullable column without any passes for a
        // non-nullable field.
        if (!f.nullable && columns[i]->null_count > 0)
            record_batch_invalid("Column '" + f.name +
                                 "' is declared as non-nullable but contains null values");
    }
    return RecordBatch(std::move(schema), std::move(columns), rows);
}

// An empty list throws, because make is given no row count here.
RecordBatch RecordBatch::from_columns(const std::vector<std::pair<std::string, ArrayPtr>>& columns,
                                      KeyValueMetadata metadata) {
    std::vector<Field> fields;
    std::vector<ArrayPtr> arrays;
    for (const auto& [name, array] : columns) {
        // Checked before make runs, as the field's type is read from the array on the next line.
        if (!array) record_batch_invalid("a record batch column is missing");
        fields.emplace_back(name, array->type, true);
        arrays.push_back(array);
    }
    return make(make_schema(std::move(fields), std::move(metadata)), std::move(arrays));
}

ArrayPtr RecordBatch::column_by_name(std::string_view name) const {
    auto i = schema_->index_of(name);
    return i ? columns_[*i] : nullptr;
}

// Passing num_rows_ on lets a batch without columns keep its rows.
RecordBatch RecordBatch::with_schema(SchemaPtr schema) const { return make(std::move(schema), columns_, num_rows_); }

RecordBatch RecordBatch::slice(std::int64_t start, std::int64_t length) const {
    // Written as a subtraction because start + length could overflow. Of 10 rows, start 8 with
    // length 3 fails (3 > 2), while start 10 with length 0 gives an empty batch.
    if (start < 0 || length < 0 || start > num_rows_ || length > num_rows_ - start)
        record_batch_invalid("slice [" + std::to_string(start) + ", +" + std::to_string(length) +
                             ") is out of bounds of a batch of " + std::to_string(num_rows_) + " rows");
    std::vector<ArrayPtr> cols;
    cols.reserve(columns_.size());
    // Qualified because the member slice hides the free function for arrays.
    for (const auto& c : columns_) cols.push_back(columnar::slice(c, start, length));
    return RecordBatch(schema_, std::move(cols), length);
}

bool batches_equal(const RecordBatch& a, const RecordBatch& b) {
    // Row counts are compared on their own, since batches without columns have no arrays to tell
    // them apart.
    if (!(*a.schema() == *b.schema()) || a.num_rows() != b.num_rows()) return false;
    for (std::size_t i = 0; i < a.num_columns(); ++i)
        if (!arrays_equal(*a.column(i), *b.column(i))) return false;
    return true;
}

}  // namespace orvanta::columnar
