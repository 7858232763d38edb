#include "orvanta/core/table.hpp"

#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {

using columnar::ArrowError;
using columnar::Field;
using columnar::RecordBatch;

AttributeTable batch_with_column(const AttributeTable& table, std::string_view name, columnar::ArrayPtr column) {
    const std::int64_t n = column->length;
    if (n != table.num_rows())
        throw CoreError::length_mismatch(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(table.num_rows()));
    Field field(std::string(name), column->type, true);
    std::vector<Field> fields = table.schema()->fields;
    std::vector<columnar::ArrayPtr> columns = table.columns();
    if (const auto at = table.index_of(name)) {
        fields[*at] = std::move(field);
        columns[*at] = std::move(column);
    } else {
        fields.push_back(std::move(field));
        columns.push_back(std::move(column));
    }
    try {
        return RecordBatch::make(columnar::make_schema(std::move(fields), table.schema()->metadata), std::move(columns),
                                 n);
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

AttributeTable empty_table(std::int64_t rows, columnar::KeyValueMetadata metadata) {
    return RecordBatch::make(columnar::make_schema({}, std::move(metadata)), {}, rows);
}

std::optional<std::string> column_unit(const AttributeTable& table, std::string_view column) {
    const Field* field = table.schema()->find(column);
    if (field == nullptr) throw CoreError::column_not_found(std::string(column));
    return field->metadata.get("unit");
}

std::vector<std::pair<std::string, std::string>> column_units(const AttributeTable& table) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : table.schema()->fields)
        if (auto unit = f.metadata.get("unit")) out.emplace_back(f.name, std::move(*unit));
    return out;
}

AttributeTable batch_with_column_unit(const AttributeTable& table, std::string_view column,
                                      const std::optional<std::string>& unit) {
    const auto at = table.index_of(column);
    if (!at) throw CoreError::column_not_found(std::string(column));
    std::vector<Field> fields = table.schema()->fields;
    if (unit) fields[*at].metadata.set("unit", *unit);
    else fields[*at].metadata.erase("unit");
    try {
        return table.with_schema(columnar::make_schema(std::move(fields), table.schema()->metadata));
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

AttributeTable batch_with_checked_column_unit(const AttributeTable& table, std::string_view column,
                                              const std::optional<std::string>& unit) {
    if (unit) parse_unit(*unit);
    return batch_with_column_unit(table, column, unit);
}

}  // namespace orvanta::core
