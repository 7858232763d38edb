#pragma once

// dBASE III attribute tables of shapefiles: read in the code page their set declares, written in UTF-8.

#include <string>
#include <string_view>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// One record batch of exactly the record count's rows: N and F fields float64, L bool, the rest text;
// cells that match `nodata` (blank ones always) are null. Names and texts are decoded from
// `code_page` (an iconv name; empty, or one iconv does not know, is UTF-8). Throws FileFormatError.
columnar::RecordBatch read_dbase_table(std::string_view data, const MissingValues& nodata,
                                       const std::string& code_page = {});
// The same, from a .dbf read front to back: only a block of records is held at a time.
columnar::RecordBatch read_dbase_file(InputFile& file, const MissingValues& nodata,
                                      const std::string& code_page = {});

// The whole .dbf: numbers as N fields in plain shortest text, texts as C, booleans as L, nulls blank
// (a null boolean "?").
std::string write_dbase_table(const columnar::RecordBatch& table);

}  // namespace orvanta::io
