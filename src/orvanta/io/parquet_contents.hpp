#pragma once

// Containers and tables in Parquet: the writers of point sets and polylines, and the reader that
// returns the object a file was written from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/point_set.hpp"

namespace orvanta::io {

// A polylines table (one row per feature: attributes, `geometry`, `closed`) with the file's CRS and
// length unit; the container is built from it by the polylines type.
struct PolylinesTable {
    columnar::RecordBatch table;
    std::optional<std::string> crs;
    std::optional<std::string> length_unit;
};

using ParquetContents = std::variant<columnar::RecordBatch, core::PointSet, PolylinesTable, core::BlockModel>;

void write_parquet_points(const std::string& path, const core::PointSet& points);
void write_parquet_polylines(const std::string& path, const PolylinesTable& polylines);
void write_parquet_table(const std::string& path, const columnar::RecordBatch& table);
// The parts (batches of `schema`) written as the one table they make.
void write_parquet_table_parts(const std::string& path, const columnar::SchemaPtr& schema,
                               std::span<const columnar::RecordBatch> parts);
ParquetContents read_parquet_file(const std::string& path, std::uint64_t memory = UINT64_MAX);

columnar::RecordBatch with_schema_metadata(const columnar::RecordBatch& batch, columnar::KeyValueMetadata metadata);

}  // namespace orvanta::io
