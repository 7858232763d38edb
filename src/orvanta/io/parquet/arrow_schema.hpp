#pragma once

// The "ARROW:schema" footer entry: an Arrow IPC schema message, base64-encoded.

#include <string>
#include <string_view>

#include "orvanta/columnar/types.hpp"

namespace orvanta::io::parquet {

std::string encode_arrow_schema(const columnar::Schema& schema);
// Throws ParquetError on a damaged entry (bounds, nesting and types all checked).
columnar::Schema decode_arrow_schema(std::string_view base64);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace orvanta::io::parquet
