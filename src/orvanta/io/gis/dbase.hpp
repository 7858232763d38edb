#pragma once

// dBASE III attribute tables of shapefiles, UTF-8 in both directions.

#include <string>
#include <string_view>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// One record batch of exactly the record count's rows: N and F fields float64, L bool, the rest text;
// cells that match `nodata` (blank ones always) are null. Throws FileFormatError.
columnar::RecordBatch read_dbase_table(std::string_view data, const MissingValues& nodata);

// The whole .dbf: numbers as N fields in plain shortest text, texts as C, booleans as L, nulls blank.
std::string write_dbase_table(const columnar::RecordBatch& table);

}  // namespace orvanta::io
