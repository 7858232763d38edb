#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

class InputFile;

// A headed CSV file as a table: float64, boolean, date, timestamp or text columns, missing cells as
// nulls, units split off the headers. Throws FileFormatError.
// `memory` is the memory available for the result: a record that cannot fit is refused as it grows
// (a device that never ends, for one). A line break or a quote as the delimiter is refused.
columnar::RecordBatch read_csv_file(const std::string& path, const MissingValues& nodata, char delimiter = ',',
                                    std::uint64_t memory = std::numeric_limits<std::uint64_t>::max());
// The same, of a file already open.
columnar::RecordBatch read_csv_input(InputFile& file, const MissingValues& nodata, char delimiter = ',',
                                     std::uint64_t memory = std::numeric_limits<std::uint64_t>::max());

// The table as a headed, comma-separated file with fixed number forms. Throws FileFormatError.
void write_csv_file(const std::string& path, const columnar::RecordBatch& table);
// The same for a table handed over in batches of that schema, written one after another as they are.
void write_csv_file(const std::string& path, const columnar::Schema& schema,
                    std::span<const columnar::RecordBatch> batches);

}  // namespace orvanta::io
