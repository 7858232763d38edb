/*
 * Moves tables between the columnar library and Python through the Arrow PyCapsule protocol. On
 * export a table first gets its handed-out metadata, is cast if a schema was requested, and is
 * then written into heap structures that capsules own. On import an object is asked for an array
 * or a stream, and its schema and batches are collected, to be joined into one table by a separate
 * step. An object that does not offer a readable table gives an empty result, so a caller can try
 * another reading. Pending Python errors are cleared on the paths that return empty after a failed
 * call.
 */
#include "orvanta/py/arrow_capsule.hpp"

#include <cstdlib>

#include "orvanta/columnar/c_data.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/columnar/error.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

namespace col = orvanta::columnar;

namespace {

// Runs when the capsule dies. A consumer that moved the structure out has set its release callback
// to null, so the callback runs only for contents still owned here; the heap block is deleted in
// both cases, because a move copies the contents and leaves the block behind.
void schema_capsule_destructor(PyObject* capsule) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (!s) {
        // A destructor has no caller to raise to, so the error is reported as unraisable.
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

// Follows the same ownership rule as the schema destructor: contents nobody imported are released,
// then the block is freed.
void array_capsule_destructor(PyObject* capsule) {
    auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (!a) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (a->release) a->release(a);
    delete a;
}

void stream_capsule_destructor(PyObject* capsule) {
    auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!s) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (s->release) s->release(s);
    delete s;
}

// Wraps a filled structure; on failure the structure is released here.
template <class T>
Ref wrap(T* item, const char* name, PyCapsule_Destructor destructor) {
    // PyCapsule_New keeps the name pointer without copying the text, so `name` must outlive the
    // capsule; the callers pass string literals.
    PyObject* capsule = PyCapsule_New(item, name, destructor);
    if (!capsule) {
        if (item->release) item->release(item);
        delete item;
        throw PythonErrorSet{};
    }
    return Ref::steal(capsule);
}

Ref make_array_capsule(const col::ArrayPtr& array) {
    auto* a = new ArrowArray{};
    try {
        col::export_array(array, a);
    } catch (...) {
        // No capsule owns the structure yet, so a failed export has to free it here.
        delete a;
        throw;
    }
    return wrap(a, "arrow_array", array_capsule_destructor);
}

Ref make_field_capsule(const col::Field& field) {
    auto* s = new ArrowSchema{};
    try {
        col::export_field(field, s);
    } catch (...) {
        delete s;
        throw;
    }
    return wrap(s, "arrow_schema", schema_capsule_destructor);
}

// The requested schema's type, read without taking the capsule's structure.
std::optional<col::Field> requested_field(PyObject* requested) {
    if (!requested || requested == Py_None) return std::nullopt;
    if (!PyCapsule_CheckExact(requested))
        raise_wrong_kind("requested_schema", requested, "a capsule");
    auto* s = static_cast<const ArrowSchema*>(PyCapsule_GetPointer(requested, "arrow_schema"));
    // A capsule of another name makes PyCapsule_GetPointer set a Python error, which is passed on
    // as it is.
    if (!s) throw PythonErrorSet{};
    return col::read_field(s);
}

// Views a table as one struct array whose children are its columns. The struct layout has a single
// validity buffer, left empty here because no row as a whole is null.
col::ArrayPtr struct_of(const col::RecordBatch& table) {
    auto s = std::make_shared<col::Array>();
    s->type = col::struct_(table.schema()->fields);
    s->length = table.num_rows();
    s->buffers = {col::Buffer()};
    s->children = table.columns();
    return s;
}

// The table cast to a requested struct type; its fields become the schema.
col::RecordBatch cast_table(const col::RecordBatch& table, const col::Field& requested) {
    // Columns are cast by position, so a request that names them differently (reordered or renamed)
    // would put values under the wrong names: it is refused like any other impossible cast.
    bool same_names = requested.type.children.size() == table.num_columns();
    // For a table with columns (a, b), a request for (b, a) is refused, as is one for (a). The
    // count is compared first, which keeps the index within the requested children.
    for (std::size_t i = 0; same_names && i < table.num_columns(); ++i)
        same_names = requested.type.children[i]->name == table.field(i).name;
    if (requested.type.id != col::TypeId::Struct || !same_names)
        throw col::ArrowError(col::ArrowError::Kind::Cast, "Casting from " + col::struct_(table.schema()->fields).to_string() +
                                                               " to " + requested.type.to_string() + " not supported");
    col::ArrayPtr cast = col::cast(struct_of(table), requested.type);
    std::vector<col::Field> fields;
    for (const auto& f : requested.type.children) fields.push_back(*f);
    // Metadata of the request replaces that of the table; a request without any keeps what the
    // table had.
    col::KeyValueMetadata metadata = requested.metadata.empty() ? table.schema()->metadata : requested.metadata;
    // The row count is passed on separately, so it does not depend on there being a column to take
    // it from.
    return col::RecordBatch::make(col::make_schema(std::move(fields), std::move(metadata)), cast->children,
                                  table.num_rows());
}

bool has_attr(PyObject* o, const char* name) {
    // Errors other than a missing attribute count as missing too: the object is then no table.
    Ref attr = Ref::steal(PyObject_GetAttrString(o, name));
    // The error must be cleared, since further Python calls may not run with one pending.
    if (!attr) PyErr_Clear();
    return static_cast<bool>(attr);
}

}  // namespace

Ref make_schema_capsule(const col::Schema& schema) {
    auto* s = new ArrowSchema{};
    try {
        col::export_schema(schema, s);
    } catch (...) {
        delete s;
        throw;
    }
    return wrap(s, "arrow_schema", schema_capsule_destructor);
}

Ref make_stream_capsule(col::SchemaPtr schema, std::vector<col::RecordBatch> batches) {
    auto* s = new ArrowArrayStream{};
    col::export_stream(std::move(schema), std::move(batches), s);
    return wrap(s, "arrow_array_stream", stream_capsule_destructor);
}

namespace {

// The table under the schema metadata it is handed out with (a stale pandas entry left out).
col::RecordBatch handed_out(const col::RecordBatch& table) {
    col::KeyValueMetadata metadata = core::handed_out_metadata(*table.schema());
    // Unchanged metadata needs no new schema, so the table is returned as given.
    if (metadata == table.schema()->metadata) return table;
    return table.with_schema(col::make_schema(table.schema()->fields, std::move(metadata)));
}

}  // namespace

Ref export_table_schema(const col::RecordBatch& table) { return make_schema_capsule(*handed_out(table).schema()); }

Ref export_table_arrow_array(const col::RecordBatch& given, PyObject* requested_schema) {
    const col::RecordBatch table = handed_out(given);
    auto requested = requested_field(requested_schema);
    col::RecordBatch out = requested ? cast_table(table, *requested) : table;
    // The array protocol has no table type: the table travels as an unnamed, non-nullable struct
    // field, and the table's metadata is attached to that field.
    Ref schema = make_field_capsule(col::Field("", col::struct_(out.schema()->fields), false, out.schema()->metadata));
    Ref array = make_array_capsule(struct_of(out));
    Ref pair = check(PyTuple_New(2));
    // PyTuple_SetItem takes over the reference, so the Ref must give it up; otherwise it would be
    // dropped twice.
    PyTuple_SetItem(pair.get(), 0, schema.release());
    PyTuple_SetItem(pair.get(), 1, array.release());
    return pair;
}

Ref export_table_arrow_stream(const col::RecordBatch& given, PyObject* requested_schema) {
    const col::RecordBatch table = handed_out(given);
    auto requested = requested_field(requested_schema);
    col::RecordBatch out = requested ? cast_table(table, *requested) : table;
    // The whole table goes out as a stream of one batch.
    return make_stream_capsule(out.schema(), {out});
}

// The array method is preferred when an object has both. A failure there ends the import with an
// empty result, and the stream method is not tried.
std::optional<ArrowBatches> import_arrow_batches(PyObject* data) {
    col::SchemaPtr schema;
    std::vector<col::RecordBatch> batches;
    if (has_attr(data, "__arrow_c_array__")) {
        Ref pair = Ref::steal(PyObject_CallMethod(data, "__arrow_c_array__", nullptr));
        // Covers a call that raised as well as one that returned something other than a pair;
        // clearing is harmless when no error is set.
        if (!pair || !PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
            PyErr_Clear();
            return std::nullopt;
        }
        PyObject* sc = PyTuple_GetItem(pair.get(), 0);
        PyObject* ac = PyTuple_GetItem(pair.get(), 1);
        if (!PyCapsule_IsValid(sc, "arrow_schema") || !PyCapsule_IsValid(ac, "arrow_array")) return std::nullopt;
        try {
            // The schema comes first because an Arrow array structure carries no types of its own
            // and cannot be interpreted without it.
            schema = col::import_schema(static_cast<ArrowSchema*>(PyCapsule_GetPointer(sc, "arrow_schema")));
            batches.push_back(
                col::import_record_batch(static_cast<ArrowArray*>(PyCapsule_GetPointer(ac, "arrow_array")), schema));
        } catch (const col::ArrowError&) {
            return std::nullopt;
        }
    } else if (has_attr(data, "__arrow_c_stream__")) {
        Ref capsule = Ref::steal(PyObject_CallMethod(data, "__arrow_c_stream__", nullptr));
        if (!capsule || !PyCapsule_IsValid(capsule.get(), "arrow_array_stream")) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
        // A stream whose schema cannot be read is no table; a failure while reading batches is reported.
        std::optional<col::StreamReader> reader;
        try {
            reader.emplace(stream);
        } catch (const col::ArrowError&) {
            return std::nullopt;
        }
        // Batches are read outside the try block above, so an error in the middle of the stream
        // reaches the caller instead of passing for "no table".
        schema = reader->schema();
        while (auto batch = reader->next()) batches.push_back(std::move(*batch));
    } else {
        return std::nullopt;
    }
    return ArrowBatches{std::move(schema), std::move(batches)};
}

col::RecordBatch join_arrow_batches(const ArrowBatches& parts) {
    const auto& schema = parts.schema;
    const auto& batches = parts.batches;
    // A single batch is returned without concatenation, under its own schema rather than
    // parts.schema.
    if (batches.size() == 1) return batches[0];
    if (batches.empty()) {
        // A stream may hold no batches at all; one zero-length column per field then preserves the
        // names and types.
        std::vector<col::ArrayPtr> columns;
        for (const auto& f : schema->fields) columns.push_back(col::make_null_array(f.type, 0));
        return col::RecordBatch::make(schema, std::move(columns), 0);
    }
    return col::concatenate(schema, batches);
}

// An empty result means that the object offered no readable table; errors from reading or joining
// batches are thrown.
std::optional<col::RecordBatch> import_arrow_table(PyObject* data) {
    auto parts = import_arrow_batches(data);
    if (!parts) return std::nullopt;
    return join_arrow_batches(*parts);
}

// Checks, without building anything, that every batch has the declared fields and that each column
// type is one this function admits for joining.
bool arrow_batches_join_safely(const ArrowBatches& parts) {
    for (const auto& b : parts.batches)
        if (b.schema()->fields != parts.schema->fields) return false;
    for (std::size_t c = 0; c < parts.schema->fields.size(); ++c) {
        const col::DataType& t = parts.schema->fields[c].type;
        if (t.id == col::TypeId::Utf8 || t.id == col::TypeId::Binary) {
            // 32-bit offsets: the joined bytes must stay within their range.
            std::int64_t bytes = 0;
            for (const auto& b : parts.batches) {
                const col::Array& a = *b.column(c);
                // An empty array may come without an offsets buffer, so its offsets are not read.
                if (a.length == 0) continue;
                // The array's own offset is added because a slice starts inside the buffer. With
                // offsets {0, 3, 5, 9}, offset 1 and length 2, the slice covers 9 - 3 = 6 bytes.
                const std::int32_t* o = a.buffers[1].as<std::int32_t>() + a.offset;
                bytes += o[a.length] - o[0];
            }
            // The sum is 64-bit so that it can pass the limit without overflowing: two batches of
            // 1.5 billion bytes give 3 billion, above 2147483647, and are refused.
            if (bytes > INT32_MAX) return false;
        } else if (!(t.id == col::TypeId::Boolean || t.id == col::TypeId::LargeUtf8 || t.id == col::TypeId::LargeBinary ||
                     (col::is_fixed_width(t) && t.id != col::TypeId::Dictionary && t.children.empty()))) {
            // Reached by dictionary types, types with children and any other layout not admitted
            // above.
            return false;
        }
    }
    return true;
}

}  // namespace orvanta::py
