/*
 * Builds changed copies of an attribute table and reads or writes the unit kept in a column's
 * field metadata. An edit copies the field list, and the column list when the data changes, alters
 * the copies and assembles a new batch, so the input table stays as it was. Schema-level metadata
 * is carried over by these edits as it stands; handed_out_metadata is the separate step that drops
 * a pandas entry which no longer describes the columns. Columnar errors raised while such an edit
 * is assembled leave as CoreError.
 */
#include "orvanta/core/table.hpp"

#include "orvanta/json/value.hpp"

#include "orvanta/core/error.hpp"
#include "orvanta/core/units.hpp"

namespace orvanta::core {

using columnar::ArrowError;
using columnar::Field;
using columnar::RecordBatch;

AttributeTable batch_with_column(const AttributeTable& table, std::string_view name, columnar::ArrayPtr column) {
    const std::int64_t n = column->length;
    // Checked before anything is copied, so a wrong length is reported with both row counts and
    // not as an Arrow error.
    if (n != table.num_rows())
        throw CoreError::length_mismatch(static_cast<std::uint64_t>(table.num_rows()),
                                         static_cast<std::uint64_t>(n));
    Field field(std::string(name), column->type, true);
    std::vector<Field> fields = table.schema()->fields;
    std::vector<columnar::ArrayPtr> columns = table.columns();
    // The field and the array are changed at the same index, because schema and columns must stay
    // parallel.
    if (const auto at = table.index_of(name)) {
        fields[*at] = std::move(field);
        columns[*at] = std::move(column);
    } else {
        fields.push_back(std::move(field));
        columns.push_back(std::move(column));
    }
    try {
        // `column` has been moved from by now, so the row count has to come from `n`, read at the
        // top.
        return RecordBatch::make(columnar::make_schema(std::move(fields), table.schema()->metadata), std::move(columns),
                                 n);
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

namespace {

// Changes ASCII letters only, whatever the locale, so that a recorded `Int64` compares equal to
// `int64`.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whether a column of this Arrow type can stand for a pandas column recorded with `numpy_type`; only
// the types our tables produce are judged, any other is taken on trust.
bool dtype_fits(const columnar::DataType& type, const std::string& numpy_type) {
    using columnar::TypeId;
    const std::string t = lower(numpy_type);
    switch (type.id) {
        case TypeId::Float16: return t == "float16";
        case TypeId::Float32: return t == "float32";
        case TypeId::Float64: return t == "float64";
        case TypeId::Int8: return t == "int8";
        case TypeId::Int16: return t == "int16";
        case TypeId::Int32: return t == "int32";
        case TypeId::Int64: return t == "int64";
        case TypeId::UInt8: return t == "uint8";
        case TypeId::UInt16: return t == "uint16";
        case TypeId::UInt32: return t == "uint32";
        case TypeId::UInt64: return t == "uint64";
        case TypeId::Boolean: return t == "bool" || t == "boolean";
        case TypeId::Utf8:
        case TypeId::LargeUtf8:
        // Text columns are recorded under several names; the prefix lets `str`, `string` and
        // `string[python]` pass alike.
        case TypeId::Utf8View: return t == "object" || t.starts_with("str");
        default: return true;
    }
}

// Entries are matched by position: the counts must be equal and entry i must name field i, so a
// reordered table fails even when the set of names is the same.
bool pandas_entry_matches(const columnar::Schema& schema, const std::string& text) {
    json::Value v;
    try {
        v = json::parse(text);
    } catch (const std::exception&) {
        return false;
    }
    const json::Value* columns = v.is_object() ? v.find("columns") : nullptr;
    if (!columns || !columns->is_array() || columns->items().size() != schema.fields.size()) return false;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const json::Value& c = columns->items()[i];
        const json::Value* name = c.is_object() ? c.find("field_name") : nullptr;
        const json::Value* numpy_type = c.is_object() ? c.find("numpy_type") : nullptr;
        if (!name || !name->is_string() || name->as_string() != schema.fields[i].name) return false;
        // A missing or non-text numpy_type does not count against the entry, whereas a missing
        // field_name does.
        if (numpy_type && numpy_type->is_string() && !dtype_fits(schema.fields[i].type, numpy_type->as_string()))
            return false;
    }
    return true;
}

}  // namespace

columnar::KeyValueMetadata handed_out_metadata(const columnar::Schema& schema) {
    columnar::KeyValueMetadata m = schema.metadata;
    // The entry is removed from the copy only; other keys and the table's own schema keep their
    // values.
    if (const auto entry = m.get("pandas"); entry && !pandas_entry_matches(schema, *entry)) m.erase("pandas");
    return m;
}

AttributeTable empty_table(std::int64_t rows, columnar::KeyValueMetadata metadata) {
    return RecordBatch::make(columnar::make_schema({}, std::move(metadata)), {}, rows);
}

// A known column without a unit gives nullopt, while an unknown column throws, so callers can tell
// the two apart.
std::optional<std::string> column_unit(const AttributeTable& table, std::string_view column) {
    const Field* field = table.schema()->find(column);
    if (field == nullptr) throw CoreError::column_not_found(std::string(column));
    return field->metadata.get("unit");
}

// Follows field order and leaves out columns without a unit.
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
    // The text is stored trimmed, so ` g/t ` becomes `g/t`. It is not parsed here;
    // batch_with_checked_column_unit does that first.
    if (unit) fields[*at].metadata.set("unit", unit_as_read(*unit));
    else fields[*at].metadata.erase("unit");
    try {
        return table.with_schema(columnar::make_schema(std::move(fields), table.schema()->metadata));
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
}

AttributeTable batch_with_checked_column_unit(const AttributeTable& table, std::string_view column,
                                              const std::optional<std::string>& unit) {
    // Called only for its exception; the text, not the parsed unit, is what gets stored.
    if (unit) parse_unit(*unit);
    return batch_with_column_unit(table, column, unit);
}

}  // namespace orvanta::core
