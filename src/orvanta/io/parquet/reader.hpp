#pragma once

// Parquet file reader: footer, stored Arrow schema, and record batches of chosen top-level columns.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/parquet/format.hpp"
#include "orvanta/io/parquet/schema.hpp"

namespace orvanta::io::parquet {

class RowGroupCursor;

class FileReader {
public:
    // Reads and checks the footer. Throws FileFormatError (Io) or ParquetError.
    static std::shared_ptr<FileReader> open(const std::string& path);

    // The Arrow schema: the stored one (or one from the Parquet types) with the plain key-value pairs
    // as schema metadata, the stored schema's own entries added for keys not already present.
    const columnar::SchemaPtr& schema() const noexcept { return schema_; }
    std::int64_t num_rows() const noexcept { return meta_.num_rows; }
    const FileMetaData& metadata() const noexcept { return meta_; }
    std::size_t num_row_groups() const noexcept { return meta_.row_groups.size(); }
    // The size of the file opened, in bytes.
    std::uint64_t file_bytes() const noexcept { return file_.size(); }
    // Throws FileFormatError (Io) when the file no longer has the size and time it had when opened:
    // every read of its data ends with this check.
    void check_unchanged() const { file_.check_unchanged(); }

    // Top-level columns `columns` (schema positions, increasing) of one row group, their column
    // chunks decoded in parallel or on the calling thread alone (which keeps memory to one copy per
    // chunk: freed blocks of other threads are not reused). Throws ParquetError.
    columnar::RecordBatch read_row_group(std::size_t group, const std::vector<std::size_t>& columns,
                                         bool parallel = true) const;
    // Every row group of the columns (schema positions, increasing) as one batch of num_rows() rows
    // (at least one): the column chunks of all row groups decode in parallel, flat fixed-width
    // columns straight into their final buffers. Reports the error read_row_group would report first
    // going through the row groups in order. Columns decoded in place take at most `memory` bytes
    // together. Throws ParquetError.
    columnar::RecordBatch read_all_row_groups(const std::vector<std::size_t>& columns,
                                              std::uint64_t memory = UINT64_MAX) const;
    // The file, as it was when opened.
    const InputFile& input() const noexcept { return file_; }

private:
    friend class RowGroupCursor;

    // The reads themselves; their public forms check that the file is still as it was opened.
    static std::shared_ptr<FileReader> read_footer(std::shared_ptr<FileReader> r);
    columnar::RecordBatch read_group(std::size_t group, const std::vector<std::size_t>& columns, bool parallel) const;
    columnar::RecordBatch read_groups(const std::vector<std::size_t>& columns, std::uint64_t memory) const;

    InputFile file_;
    FileMetaData meta_;
    std::unique_ptr<FileSchema> tree_;
    columnar::SchemaPtr schema_;
    std::vector<std::vector<std::size_t>> root_leaves_;  // leaves of each top-level column
};

// Batches of `batch_size` rows (the last may be shorter) of the chosen columns, across row groups.
// Pages are read and decoded as the rows of a batch need them, so memory follows the batch size.
class BatchReader {
public:
    BatchReader(std::shared_ptr<FileReader> file, std::vector<std::size_t> columns, std::int64_t batch_size,
                bool parallel = true);
    BatchReader(BatchReader&&) noexcept;
    BatchReader& operator=(BatchReader&&) noexcept;
    ~BatchReader();
    const columnar::SchemaPtr& schema() const noexcept { return schema_; }
    // The next batch, or nothing at the end. Throws ParquetError; after a failure every later call
    // throws the same error.
    std::optional<columnar::RecordBatch> next();

private:
    std::optional<columnar::RecordBatch> next_batch();

    std::shared_ptr<FileReader> file_;
    std::vector<std::size_t> columns_;
    std::int64_t batch_size_;
    bool parallel_;
    columnar::SchemaPtr schema_;
    std::size_t next_group_ = 0;
    std::unique_ptr<RowGroupCursor> group_;  // the row group being read
    std::exception_ptr failed_;
};

}  // namespace orvanta::io::parquet
