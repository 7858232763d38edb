#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

using ColumnUnitPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Project-wide defaults: a unit per column name and a length unit for coordinates. Readers copy
// them under their own lock and never hold one while calling into Python.
columnar::RecordBatch apply_default_column_units(columnar::RecordBatch table,
                                                 const std::vector<std::pair<std::string, std::string>>* explicit_units);
std::optional<std::string> resolve_length_unit(const std::optional<std::string>& given);

// A column's unit ("unit" in its field metadata) and a new table with it written unchecked.
// Both raise InvalidInput "column `{}` not found" for an absent column.
std::optional<std::string> column_unit(const columnar::RecordBatch& table, std::string_view column);
columnar::RecordBatch with_column_unit(const columnar::RecordBatch& table, std::string_view column,
                                       const std::optional<std::string>& unit);

// Units that travel with Python values.
std::optional<std::string> find_carried_unit(PyObject* values, PyObject* lookup = nullptr);
// The carried unit a fitted model keeps (and writes in its state, whose restore checks it): it must be a
// unit the parser reads, else InvalidInput "argument '{name}': " and the parser's text, and it is kept
// as the parser reads it, without the spaces around it.
std::optional<std::string> kept_unit(std::optional<std::string> carried, std::string_view name);
columnar::RecordBatch apply_column_unit(columnar::RecordBatch table, std::string_view column, PyObject* values,
                                        const std::optional<std::string>& explicit_unit);
columnar::RecordBatch set_column_units(columnar::RecordBatch table, const ColumnUnitPairs& pairs);
Ref wrap_unit_array(Ref array, const std::optional<std::string>& unit);
std::optional<std::string> get_crs_attribute(PyObject* obj);
std::optional<std::string> get_length_unit_attribute(PyObject* obj);
void check_same_crs_as_object(const std::optional<std::string>& own_crs, PyObject* other, std::string_view own_label,
                              std::string_view other_label);

// Before comparing another object's coordinates with one's own: the same length unit (exact texts)
// and the same CRS, where both sides declare them.
void check_same_length_unit_and_crs(const std::optional<std::string>& own_unit, const std::optional<std::string>& own_crs,
                                    PyObject* other, std::string_view own_label, std::string_view other_label);

// Units of grade-tonnage tables and co-kriging results.
columnar::RecordBatch apply_grade_tonnage_units(columnar::RecordBatch table, const std::optional<std::string>& tonnage_unit,
                                                const std::optional<std::string>& grade_unit,
                                                const std::vector<std::string>& ratio_columns);
Ref wrap_cokriging_result_units(Ref prediction, const std::optional<std::string>& unit);

// Reads an optional text argument; another type is the binding layer's error naming it.
std::optional<std::string> optional_text_arg(PyObject* obj, std::string_view name);
std::string text_arg(PyObject* obj, std::string_view name);

// Adds _conversion, _same_crs, _quantity, set_units, _unit_defaults and _restore_unit_defaults.
void register_units(PyObject* module);

}  // namespace orvanta::py
