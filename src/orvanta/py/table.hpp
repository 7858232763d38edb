#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// The `Table` class: one attribute table (record batch) per object, never changed after creation.
PyTypeObject* table_type();
void add_table_class(PyObject* module);
bool is_table(PyObject* o);
// The table of a `Table` object (or of an instance of a subclass).
const columnar::RecordBatch& table_value(PyObject* o);

// Helpers that hand tables to Python.
Ref new_table_object(columnar::RecordBatch table);
// A new `Table` of named float64 columns of one length, without units.
Ref new_table_object(std::vector<std::pair<std::string, std::vector<double>>>&& columns);
Ref new_optional_table_object(std::optional<columnar::RecordBatch> table);
void set_table_item(PyObject* dict, const char* key, columnar::RecordBatch table);
void set_dict_float(PyObject* dict, const char* key, double value);

// Any table-like Python object or dict of arrays as an attribute table; InvalidInput "expected an
// Arrow-compatible table or a dict of arrays" otherwise.
columnar::RecordBatch extract_attribute_table(PyObject* data);
// No columns, `rows` rows.
columnar::RecordBatch make_empty_batch(std::int64_t rows);
// Whether `data` is a mapping without entries, which stands for no columns at all.
bool is_empty_mapping(PyObject* data);
// The attributes of a container of `rows` rows: those `data` holds, or none (a table of no columns
// and `rows` rows) when `data` is absent or an empty mapping.
columnar::RecordBatch extract_container_attributes(PyObject* data, std::int64_t rows);

// The `values` of `with_column`: a sequence of texts and None becomes a text column, anything else
// float64 values with NaN as null; exactly n of them.
columnar::ArrayPtr extract_column_values(PyObject* values, std::size_t n);
// The table with the unit of each named column set (None removes it); units must parse.
columnar::RecordBatch with_column_units(const columnar::RecordBatch& table,
                                        const std::vector<std::pair<std::string, std::optional<std::string>>>& units);
// The body of `with_columns`: every column of `data` added or replaced, then its units set.
columnar::RecordBatch table_with_columns(const columnar::RecordBatch& table, PyObject* data);

// One column as a NumPy array: bool for Boolean columns, float64 (NaN for null; a `UnitArray` when
// the column has a unit) for numbers, otherwise an object array of texts with None for null.
Ref column_to_numpy(const columnar::RecordBatch& table, std::string_view name);
// {column name: unit} of the columns whose field metadata has "unit", in column order.
Ref column_units_dict(const columnar::RecordBatch& table);
// "\n  name: Type" for every column.
std::string format_column_listing(const columnar::RecordBatch& table);
// MissingColumn "no column {}{}; columns: {}".
[[noreturn]] void raise_missing_column(std::string_view name, const std::vector<std::string>& columns);
// The module, or ImportError "Table.{} needs {}: pip install {} or conda install -c conda-forge {}"
// caused by the import failure.
Ref import_optional_module(const char* method, const char* module, const char* packages);

}  // namespace orvanta::py
