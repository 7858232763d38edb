#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/types.hpp"

namespace orvanta::columnar {

// A table of equal-length columns with a schema. The row count is kept on its own so that a batch
// without columns still has rows. Columns and schema are shared; a batch is never modified.
class RecordBatch {
public:
    RecordBatch() : schema_(std::make_shared<const Schema>()) {}

    // Checks the columns against the schema: one per field, the field's type, the same length, no
    // null in a non-nullable field. Without columns the row count must be given.
    static RecordBatch make(SchemaPtr schema, std::vector<ArrayPtr> columns,
                            std::optional<std::int64_t> num_rows = std::nullopt);
    // Builds the schema from the names with nullable fields of the columns' types.
    static RecordBatch from_columns(const std::vector<std::pair<std::string, ArrayPtr>>& columns,
                                    KeyValueMetadata metadata = {});

    const SchemaPtr& schema() const noexcept { return schema_; }
    const std::vector<ArrayPtr>& columns() const noexcept { return columns_; }
    const ArrayPtr& column(std::size_t i) const { return columns_.at(i); }
    const Field& field(std::size_t i) const { return schema_->fields.at(i); }
    std::int64_t num_rows() const noexcept { return num_rows_; }
    std::size_t num_columns() const noexcept { return columns_.size(); }
    std::optional<std::size_t> index_of(std::string_view name) const { return schema_->index_of(name); }
    // The column of that name, or null.
    ArrayPtr column_by_name(std::string_view name) const;

    // Same columns under another schema (metadata changes); the schema must still match the columns.
    RecordBatch with_schema(SchemaPtr schema) const;
    RecordBatch slice(std::int64_t start, std::int64_t length) const;

private:
    RecordBatch(SchemaPtr schema, std::vector<ArrayPtr> columns, std::int64_t num_rows)
        : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(num_rows) {}

    SchemaPtr schema_;
    std::vector<ArrayPtr> columns_;
    std::int64_t num_rows_ = 0;
};

// Logical equality: equal schemas and equal column values.
bool batches_equal(const RecordBatch& a, const RecordBatch& b);

}  // namespace orvanta::columnar
