#pragma once

// Parquet file writer: column chunks are encoded independently (so callers may encode them in
// parallel) and appended in order by one thread.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/parquet/format.hpp"
#include "orvanta/io/parquet/schema.hpp"

namespace orvanta::io::parquet {

struct LeafOptions {
    bool dictionary = false;
    Encoding encoding = Encoding::Plain;  // Plain, ByteStreamSplit or DeltaBinaryPacked
};

// One encoded column chunk, offsets relative to its first byte.
struct EncodedChunk {
    std::vector<std::uint8_t> bytes;
    ColumnMetaData meta;
};

class FileWriter {
public:
    // Writes the header. `options` holds one entry per leaf of the schema.
    FileWriter(OutputFile file, columnar::SchemaPtr schema, std::vector<LeafOptions> options);

    const FileSchema& file_schema() const noexcept { return *schema_; }
    std::size_t leaf_count() const noexcept { return schema_->leaves.size(); }
    // Encodes leaf `leaf` of the rows of `column` (the top-level column that holds it). Thread-safe.
    EncodedChunk encode_leaf(std::size_t leaf, const columnar::ArrayPtr& top_level_column) const;
    // The same of the pieces taken as one column (the same bytes as their join); the chunk's bytes
    // go into `room` (a buffer used before, emptied first).
    EncodedChunk encode_leaf(std::size_t leaf, std::span<const columnar::ArrayPtr> pieces,
                             std::vector<std::uint8_t> room = {}) const;
    void append_row_group(std::int64_t rows, std::vector<EncodedChunk> chunks);
    // The same, a chunk at a time: begin, one append per leaf in order, end.
    void begin_row_group();
    // Writes the chunk's bytes (left for the caller to use again) and takes its metadata.
    void append_chunk(EncodedChunk& chunk);
    void end_row_group(std::int64_t rows);
    // Footer with the stored Arrow schema; closes the file.
    void close();
    // Top-level field holding each leaf.
    std::size_t leaf_root(std::size_t leaf) const noexcept { return leaf_roots_[leaf]; }

private:
    OutputFile file_;
    columnar::SchemaPtr arrow_;
    std::unique_ptr<FileSchema> schema_;
    std::vector<std::size_t> leaf_roots_;
    std::vector<LeafOptions> options_;
    FileMetaData meta_;
    RowGroup open_;  // the row group being appended
};

}  // namespace orvanta::io::parquet
