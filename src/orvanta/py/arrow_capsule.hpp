#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// The Arrow PyCapsule interface: capsules named "arrow_schema", "arrow_array" and
// "arrow_array_stream" whose destructors release a structure the consumer did not take.
Ref make_schema_capsule(const columnar::Schema& schema);
Ref make_stream_capsule(columnar::SchemaPtr schema, std::vector<columnar::RecordBatch> batches);

// `__arrow_c_schema__`, `__arrow_c_array__` and `__arrow_c_stream__` of an attribute table.
// `requested_schema` is None (or null) or a schema capsule; the table is then cast to its type.
Ref export_table_schema(const columnar::RecordBatch& table);
Ref export_table_arrow_array(const columnar::RecordBatch& table, PyObject* requested_schema);
Ref export_table_arrow_stream(const columnar::RecordBatch& table, PyObject* requested_schema);

// The record batches an object offering `__arrow_c_array__` (one) or `__arrow_c_stream__` (any
// number) hands over, in stream order, with their schema; nothing when it offers neither or its
// capsules cannot be imported. Throws when reading the batches fails.
struct ArrowBatches {
    columnar::SchemaPtr schema;
    std::vector<columnar::RecordBatch> batches;
};
std::optional<ArrowBatches> import_arrow_batches(PyObject* data);

// The Arrow path of attribute-table import: an object offering `__arrow_c_array__` (one record batch)
// or `__arrow_c_stream__` (its batches concatenated in stream order). Returns nothing when the object
// offers neither or its capsules cannot be imported; throws when reading or concatenating the
// batches fails.
std::optional<columnar::RecordBatch> import_arrow_table(PyObject* data);

// `join_arrow_batches` concatenates imported batches as `import_arrow_table` does, and
// `arrow_batches_join_safely` tells when that join cannot fail.
columnar::RecordBatch join_arrow_batches(const ArrowBatches& parts);
bool arrow_batches_join_safely(const ArrowBatches& parts);

}  // namespace orvanta::py
