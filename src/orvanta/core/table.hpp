#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::core {

// Per-row attributes of every container: one record batch, shared by value and never modified.
using AttributeTable = columnar::RecordBatch;

// Adds the column, or replaces the first column of that name in place. The new field is nullable and
// has no metadata (a replaced column loses its unit). Throws CoreError.
AttributeTable batch_with_column(const AttributeTable& table, std::string_view name, columnar::ArrayPtr column);
// Rows by index, in index order, keeping the schema and its field metadata. Throws CoreError.
AttributeTable take_rows(const AttributeTable& table, std::span<const std::uint32_t> indices);

// A table without columns and with `rows` rows.
AttributeTable empty_table(std::int64_t rows, columnar::KeyValueMetadata metadata = {});

// Schema metadata as a table hands it out. pandas' own entry ("pandas") describes the columns and
// dtypes of the frame a table came from, and pandas restores those dtypes over the table's; it is
// dropped once it no longer matches the table: other column names or order, or a column whose Arrow
// type cannot hold the dtype it records (a text column turned into numbers), or an entry that does
// not parse.
columnar::KeyValueMetadata handed_out_metadata(const columnar::Schema& schema);

// ---- Column units (field metadata key "unit") ----

// Throws CoreError::ColumnNotFound.
std::optional<std::string> column_unit(const AttributeTable& table, std::string_view column);
std::vector<std::pair<std::string, std::string>> column_units(const AttributeTable& table);
// Sets (or with nullopt removes) the unit of a column. Throws CoreError.
AttributeTable batch_with_column_unit(const AttributeTable& table, std::string_view column,
                                      const std::optional<std::string>& unit);
// The same after checking that the unit parses.
AttributeTable batch_with_checked_column_unit(const AttributeTable& table, std::string_view column,
                                              const std::optional<std::string>& unit);
// The column's values in the target unit (float64), with the target as its unit. Throws CoreError.
AttributeTable convert_column_to_unit(const AttributeTable& table, std::string_view column,
                                      std::string_view target_unit);

// One value per row (none for null) of a numeric column. Throws CoreError: ColumnNotFound for an
// unknown name, Arrow for a failed cast, Units "column {} is not numeric" for other types.
std::vector<std::optional<double>> column_values_as_f64(const AttributeTable& table, std::string_view column);

// The column in the unit the median reads best in, among three candidates from small to large.
// Without that column the table comes back unchanged. Throws CoreError (Arrow for a failed cast).
AttributeTable convert_grade_tonnage_columns(const AttributeTable& table, std::string_view column,
                                             std::string_view current_unit,
                                             const std::array<std::string, 3>& candidates);

}  // namespace orvanta::core
