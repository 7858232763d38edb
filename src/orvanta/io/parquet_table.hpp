#pragma once

// The module's way into and out of Parquet: fixed writer settings, row groups encoded in parallel,
// the `orvanta` schema metadata entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/file.hpp"

namespace orvanta::io {

namespace parquet {
class FileWriter;
}

inline constexpr std::int64_t kRowGroupRows = 1048576;

class ParquetTableWriter {
public:
    // Throws FileFormatError (Parquet).
    static ParquetTableWriter create(OutputFile file, columnar::SchemaPtr schema, std::int64_t row_group_rows);
    ParquetTableWriter(ParquetTableWriter&&) noexcept;
    ParquetTableWriter& operator=(ParquetTableWriter&&) noexcept;
    ~ParquetTableWriter();

    // Columns matched by position with the creation schema.
    void write_batch(const columnar::RecordBatch& batch);
    // The parts taken as one batch (the same row groups and bytes), without joining them first.
    void write_batches(std::span<const columnar::RecordBatch> parts);
    void close();
    const columnar::SchemaPtr& schema() const noexcept { return schema_; }

private:
    ParquetTableWriter() = default;
    std::unique_ptr<parquet::FileWriter> writer_;
    columnar::SchemaPtr schema_;
    std::int64_t rows_per_group_ = kRowGroupRows;
};

void write_parquet_with_metadata(const std::string& path, const columnar::RecordBatch& batch,
                                 const std::optional<std::string>& metadata);
void write_parquet_batches(const std::string& path, const columnar::SchemaPtr& schema,
                           const std::vector<columnar::RecordBatch>& batches);
// The parts (of `schema`) written as one table.
void write_parquet_parts(const std::string& path, const columnar::SchemaPtr& schema,
                         std::span<const columnar::RecordBatch> parts);
// Columns decoded in place take at most `memory` bytes together; the others grow as they are read.
columnar::RecordBatch read_parquet_table(const std::string& path, std::uint64_t memory = UINT64_MAX);
// The same, calling `opened` with the row count the file's footer declares (not yet checked against
// its pages) and the size of the file opened once the footer is read, before any column is decoded.
columnar::RecordBatch read_parquet_table(const std::string& path, std::uint64_t memory,
                                         const std::function<void(std::int64_t rows, std::uint64_t file_bytes)>& opened);

}  // namespace orvanta::io
