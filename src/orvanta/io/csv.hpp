#pragma once

#include <string>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// A headed CSV file as a table: float64, boolean, date, timestamp or text columns, missing cells as
// nulls, units split off the headers. Throws FileFormatError.
columnar::RecordBatch read_csv_file(const std::string& path, const MissingValues& nodata, char delimiter = ',');

// The table as a headed, comma-separated file with fixed number forms. Throws FileFormatError.
void write_csv_file(const std::string& path, const columnar::RecordBatch& table);

}  // namespace orvanta::io
