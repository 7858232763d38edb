#pragma once

#include <Python.h>

#include <cstddef>

#include "orvanta/columnar/array.hpp"
#include "orvanta/py/arrow_capsule.hpp"
#include "orvanta/py/table.hpp"

namespace orvanta::py {

// The `values` of every container's with_column: a sequence of texts (None as null) becomes a text
// column, anything else float64 values with NaN as null; exactly n of them.
columnar::ArrayPtr extract_column_values(PyObject* values, std::size_t n);

}  // namespace orvanta::py
