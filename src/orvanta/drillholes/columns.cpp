/*
 * Turns table columns into vectors of optional values: a column is looked up by name, cast to text
 * or double, and copied row by row, with null slots left empty.
 */
#include "orvanta/drillholes/columns.hpp"

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::drillholes {

const columnar::ArrayPtr& find_column(const columnar::RecordBatch& table, std::string_view name) {
    // When a name occurs more than once, the first column wins.
    for (std::size_t i = 0; i < table.num_columns(); ++i)
        if (table.field(i).name == name) return table.column(i);
    throw Error("column " + std::string(name) + " not found");
}

OptionalTexts array_to_texts(const columnar::ArrayPtr& column) {
    // Casting first lets ids stored in another castable type be compared as text.
    const columnar::ArrayPtr text = columnar::cast(column, columnar::utf8());
    OptionalTexts out(static_cast<std::size_t>(text->length));
    for (std::int64_t i = 0; i < text->length; ++i)
        if (text->is_valid(i)) out[static_cast<std::size_t>(i)] = std::string(text->bytes_value(i));
    return out;
}

OptionalTexts read_text_column(const columnar::RecordBatch& table, std::string_view name) {
    return array_to_texts(find_column(table, name));
}

OptionalNumbers read_number_column(const columnar::RecordBatch& table, std::string_view name) {
    const columnar::ArrayPtr values = columnar::cast(find_column(table, name), columnar::float64());
    OptionalNumbers out(static_cast<std::size_t>(values->length));
    // The raw buffer has a slot for null rows too, so validity is tested before a value is copied.
    const double* v = values->values<double>();
    for (std::int64_t i = 0; i < values->length; ++i)
        if (values->is_valid(i)) out[static_cast<std::size_t>(i)] = v[i];
    return out;
}

}  // namespace orvanta::drillholes
