/*
 * Selects rows and converts numeric attribute columns by way of the columnar take and cast
 * kernels. A unit conversion reads the column's stored unit, derives one factor, scales a float64
 * copy and then writes back the values and the new unit. The grade-tonnage variant picks its
 * target from the column's median and then runs through the same conversion. Null values stay null
 * on these paths.
 */
#include <cmath>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/units.hpp"

// Table operations that go through the columnar kernels (take, cast).
namespace orvanta::core {

using columnar::ArrowError;

namespace {

// The standard cast to float64, failing on a value it cannot convert rather than nulling it.
columnar::ArrayPtr to_float64(const columnar::ArrayPtr& values) {
    return columnar::cast(values, columnar::float64(), columnar::CastOptions{false});
}

// `values` must already be float64, because its buffer is read as double. Null slots are
// multiplied too, but their validity is carried over, so they remain null.
columnar::ArrayPtr scaled(const columnar::Array& values, double factor) {
    std::vector<double> out(static_cast<std::size_t>(values.length));
    std::vector<bool> valid(out.size());
    const double* v = values.values<double>();
    for (std::int64_t i = 0; i < values.length; ++i) {
        valid[static_cast<std::size_t>(i)] = values.is_valid(i);
        out[static_cast<std::size_t>(i)] = v[i] * factor;
    }
    return columnar::make_float64_array(std::move(out), &valid);
}

}  // namespace

AttributeTable take_rows(const AttributeTable& table, std::span<const std::uint32_t> indices) {
    // Without columns there is no array to take from, so the row count comes from the number of
    // indices: three indices give three rows.
    if (table.num_columns() == 0)
        return columnar::RecordBatch::make(table.schema(), {}, static_cast<std::int64_t>(indices.size()));
    try {
        const auto index = columnar::make_uint32_array(std::vector<std::uint32_t>(indices.begin(), indices.end()));
        return columnar::take(table, *index);
    } catch (const ArrowError& e) {
        throw CoreError::invalid_geometry(e.display());
    }
}

AttributeTable convert_column_to_unit(const AttributeTable& table, std::string_view column,
                                      std::string_view target_unit) {
    // Throws for an unknown column, so the lookup by name further down finds one.
    const auto unit = column_unit(table, column);
    const std::string name(column);
    if (!unit) throw CoreError::units("column `" + name + "` has no unit");
    Unit from;
    try {
        // A stored unit that does not parse is reported together with its column; an error in
        // target_unit, parsed next, passes through unchanged.
        from = parse_unit(*unit);
    } catch (const CoreError&) {
        throw CoreError::units("the unit `" + *unit + "` of column `" + name + "` is not understood");
    }
    const Unit to = parse_unit(target_unit);
    const double factor = parsed_unit_conversion(from, *unit, to, target_unit);
    columnar::ArrayPtr converted;
    try {
        converted = to_float64(table.column_by_name(column));
    } catch (const ArrowError&) {
        throw CoreError::units("column `" + name + "` is not numeric");
    }
    // The values go in first, because batch_with_column creates a field without metadata; a unit
    // set before it would be lost.
    const AttributeTable replaced = batch_with_column(table, column, scaled(*converted, factor));
    return batch_with_checked_column_unit(replaced, column, std::string(target_unit));
}

std::vector<std::optional<double>> column_values_as_f64(const AttributeTable& table, std::string_view column) {
    const auto values = table.column_by_name(column);
    if (!values) throw CoreError::column_not_found(std::string(column));
    // Tested before the cast, so that the outcome for text columns does not depend on what the
    // cast accepts.
    if (!columnar::is_numeric(values->type.id))
        throw CoreError::units("column " + std::string(column) + " is not numeric");
    columnar::ArrayPtr cast;
    try {
        cast = to_float64(values);
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
    // Elements start as nullopt and only valid rows are filled, which keeps a null apart from 0.
    std::vector<std::optional<double>> out(static_cast<std::size_t>(cast->length));
    const double* v = cast->values<double>();
    for (std::int64_t i = 0; i < cast->length; ++i)
        if (cast->is_valid(i)) out[static_cast<std::size_t>(i)] = v[i];
    return out;
}

AttributeTable convert_grade_tonnage_columns(const AttributeTable& table, std::string_view column,
                                             std::string_view current_unit,
                                             const std::array<std::string, 3>& candidates) {
    const auto values = table.column_by_name(column);
    if (!values) return table;
    columnar::ArrayPtr cast;
    try {
        cast = to_float64(values);
    } catch (const ArrowError& e) {
        throw CoreError::arrow(e);
    }
    // Nulls are left out so that they do not shift the median. If nothing remains, the median
    // counts as 0 and the first candidate is chosen.
    std::vector<double> present;
    present.reserve(static_cast<std::size_t>(cast->length));
    for (std::int64_t i = 0; i < cast->length; ++i)
        if (cast->is_valid(i)) present.push_back(cast->values<double>()[i]);
    const ChosenUnit chosen = choose_unit_by_median(present, current_unit, candidates);
    // convert_column_to_unit takes the source unit from the field metadata, so current_unit has to
    // be recorded there first.
    const AttributeTable with_unit = batch_with_column_unit(table, column, std::string(current_unit));
    return convert_column_to_unit(with_unit, column, chosen.unit);
}

}  // namespace orvanta::core
