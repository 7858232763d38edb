#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::py {

// The `path` of a file function: a str, or an os.PathLike giving one; the binding layer's type
// error naming the argument otherwise.
std::string extract_path(PyObject* obj, std::string_view name);

// The `nodata` of the text readers: None gives the default list, a sequence (not a text) of texts and
// numbers replaces it whole; InvalidInput "nodata must hold numbers or strings" for any other element.
io::MissingValues extract_missing_values(PyObject* nodata);

// What a table writer accepts: a dict of arrays or any object offering the Arrow PyCapsule interface.
columnar::RecordBatch extract_writable_table(PyObject* data);

// Adds BlockModelFile, map_blocks and the Parquet, CSV and GSLIB functions.
void register_io_functions(PyObject* module);

}  // namespace orvanta::py
