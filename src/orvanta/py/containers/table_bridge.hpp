#pragma once

#include <Python.h>

#include <string_view>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// The attribute-table operations the containers need from the table layer.

// A dict of arrays, or any object with the Arrow PyCapsule interface.
columnar::RecordBatch extract_attribute_table(PyObject* data);
// One column's values for n rows: texts (None as null) or numbers (NaN as null).
columnar::ArrayPtr extract_column_values(PyObject* values, std::size_t n);
// A column as NumPy: float64 (a UnitArray when it has a unit), bool, or object texts.
Ref column_to_numpy(const columnar::RecordBatch& table, std::string_view name);
Ref column_units_dict(const columnar::RecordBatch& table);
// A one-batch Arrow C stream capsule.
Ref export_table_arrow_stream(const columnar::RecordBatch& table, PyObject* requested_schema);

}  // namespace orvanta::py
