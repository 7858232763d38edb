#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// A GSLIB table (title, column count, names, whitespace-separated rows) as nullable float64 columns
// with the title in the schema metadata under "title". Throws FileFormatError.
// `memory` is the memory available for the result: a file that cannot fit is refused before it is
// read whole (a device that never ends, for one).
columnar::RecordBatch read_gslib_file(const std::string& path, const MissingValues& nodata,
                                      std::uint64_t memory = std::numeric_limits<std::uint64_t>::max());

// The numeric columns of the table as a GSLIB file, nulls written as `nodata`. Throws FileFormatError.
void write_gslib_file(const std::string& path, const columnar::RecordBatch& table, double nodata);

}  // namespace orvanta::io
