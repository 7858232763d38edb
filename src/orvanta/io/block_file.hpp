#pragma once

// Block-model files: one BlockModel in a Parquet file, written and read chunk by chunk.

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base/channel.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::io {

namespace parquet {
class FileReader;
class BatchReader;
}  // namespace parquet
class ParquetTableWriter;

inline constexpr const char* kIndexColumn = "__orvanta_index";
inline constexpr const char* kReservedPrefix = "__orvanta_";
inline constexpr std::array<const char*, 6> kExtentColumns = {"__orvanta_u0", "__orvanta_v0", "__orvanta_w0",
                                                              "__orvanta_u1", "__orvanta_v1", "__orvanta_w1"};

struct BlockFileLayout {
    enum class Kind { Regular, Masked, Subblocked };
    Kind kind = Kind::Regular;
    std::optional<std::array<std::uint32_t, 3>> subgrid;  // Subblocked only

    static BlockFileLayout of(const core::BlockModel& model);
    friend bool operator==(const BlockFileLayout&, const BlockFileLayout&) = default;
};

struct BlockFileMeta {
    std::string path;
    std::vector<std::string> columns;
    std::optional<std::string> crs;
    std::optional<std::string> length_unit;
    BlockFileLayout layout;
    core::BlockGrid grid;
    std::uint64_t rows = 0;
    // The file whose footer was read: its rows are read only from that file, as it then was.
    std::optional<FileIdentity> identity;

    // Reads the footer only. Throws FileFormatError.
    static BlockFileMeta read(const std::string& path);
};

// Readers of a parsed `orvanta` entry. Throw FileFormatError (Metadata).
BlockFileLayout read_file_layout(const json::Value& meta);
core::BlockGrid read_file_grid(const json::Value& meta);
std::array<double, 3> read_point_member(const json::Value& meta, const char* key);

// Names of the fields that are not reserved, in order.
std::vector<std::string> user_column_names(const std::vector<columnar::Field>& fields);

// One batch of a block-model file as a model (no length unit). Throws FileFormatError.
core::BlockModel block_model_from_batch(const core::BlockGrid& grid, const BlockFileLayout& layout,
                                        const std::optional<std::string>& crs, const columnar::RecordBatch& batch,
                                        std::uint64_t start, bool whole);

class BlockFileWriter {
public:
    static BlockFileWriter create(const std::string& path, const core::BlockGrid& grid, const BlockFileLayout& layout,
                                  const std::optional<std::string>& crs);
    BlockFileWriter(BlockFileWriter&&) noexcept;
    BlockFileWriter& operator=(BlockFileWriter&&) noexcept;
    ~BlockFileWriter();

    BlockFileWriter& set_length_unit(const std::optional<std::string>& unit);
    BlockFileWriter& set_extra_metadata(std::vector<std::pair<std::string, std::string>> units);
    void write_chunk(const core::BlockModel& chunk);
    // Completes the file; the writer is spent whatever the outcome.
    void finish();
    std::uint64_t rows_written() const noexcept { return rows_written_; }

private:
    BlockFileWriter() = default;
    std::string metadata_text() const;

    OutputFile file_;
    std::unique_ptr<ParquetTableWriter> parquet_;
    std::vector<std::pair<std::string, std::string>> units_;
    BlockFileLayout layout_;
    core::BlockGrid grid_;
    std::optional<std::string> crs_;
    std::optional<std::optional<std::string>> length_unit_;
    std::uint64_t rows_written_ = 0;
    // Order of cells across chunks, and the first chunk's columns.
    std::optional<std::uint64_t> last_cell_;
    std::vector<std::pair<std::string, columnar::DataType>> columns_;
};

// Writes a whole model as one chunk.
void write_block_model_file(const std::string& path, const core::BlockModel& model);

class BlockChunkReader {
public:
    static BlockChunkReader open(const BlockFileMeta& meta, std::uint64_t rows,
                                 const std::optional<std::vector<std::string>>& columns);
    BlockChunkReader(BlockChunkReader&&) noexcept;
    BlockChunkReader& operator=(BlockChunkReader&&) noexcept;
    ~BlockChunkReader();

    // The next chunk, or nothing when the file is exhausted. Throws FileFormatError; after a failure
    // every later call throws the same error.
    std::optional<core::BlockModel> next_chunk();

private:
    BlockChunkReader() = default;
    std::unique_ptr<parquet::BatchReader> reader_;
    std::optional<std::string> crs_, length_unit_;
    core::BlockGrid grid_;
    BlockFileLayout layout_;
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> last_cell_;  // of the chunks so far
    std::exception_ptr failed_;
};

// The writer thread's body: writes chunks in arrival order until the channel ends, then finishes
// the file. Returns the first error. A stream that ends aborted leaves the file unfinished.
std::optional<FileFormatError> write_block_chunk_from_thread(BlockFileWriter writer,
                                                             ChannelReceiver<core::BlockModel> chunks);

}  // namespace orvanta::io
