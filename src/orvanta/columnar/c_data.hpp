#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/columnar/types.hpp"

// The Arrow C data interface and C stream interface, as fixed by their public ABI.
extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace orvanta::columnar {

// Export. The out-structures are overwritten; the consumer owns them and must call their release.
// Exported arrays keep our buffers alive until released; nothing is copied except the few bytes that
// the interface needs beside the buffers (the view buffer sizes).
void export_field(const Field& field, ArrowSchema* out);
// A schema is exported as a non-nullable struct named "" over its fields, with the schema metadata.
void export_schema(const Schema& schema, ArrowSchema* out);
void export_array(const ArrayPtr& array, ArrowArray* out);
// A record batch is exported as a struct array without nulls whose children are the columns.
void export_record_batch(const RecordBatch& batch, ArrowArray* out);
// A stream over the batches (all with `schema`), yielding them in order.
void export_stream(SchemaPtr schema, std::vector<RecordBatch> batches, ArrowArrayStream* out);

// Import. Each import takes ownership of the structure it is given (its release callback is then
// called exactly once, when the last array built on it goes away, or at once on failure) and leaves
// it marked released. Everything is validated before use; failures throw ArrowError.
Field import_field(ArrowSchema* schema);
// Reads a schema that stays owned by the caller (a requested schema): nothing is released.
Field read_field(const ArrowSchema* schema);
// The schema of a struct-typed ArrowSchema: its children become the fields, its metadata the schema's.
SchemaPtr import_schema(ArrowSchema* schema);
ArrayPtr import_array(ArrowArray* array, const DataType& type);
// A struct array read as a record batch with the given schema (the struct must have no null rows).
RecordBatch import_record_batch(ArrowArray* array, const SchemaPtr& schema);

// Reads a stream batch by batch. Takes ownership of the stream (released once, by the destructor)
// and reads its schema at construction.
class StreamReader {
public:
    explicit StreamReader(ArrowArrayStream* stream);
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    const SchemaPtr& schema() const noexcept { return schema_; }
    // The next batch, or nothing at the end of the stream.
    std::optional<RecordBatch> next();

private:
    [[noreturn]] void fail(int code, const char* what);
    ArrowArrayStream stream_{};
    SchemaPtr schema_;
};

struct StreamContents {
    SchemaPtr schema;
    std::vector<RecordBatch> batches;
};
// Reads a whole stream and releases it.
StreamContents import_stream(ArrowArrayStream* stream);

}  // namespace orvanta::columnar
