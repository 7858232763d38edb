#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>
#include <string>

#include "orvanta/columnar/array.hpp"
#include "orvanta/columnar/types.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

// The product of sizes read from a file or a grid, or nullopt-free failure: throws FileFormatError of
// `kind` naming `what` when it overflows 64 bits.
std::uint64_t checked_product(std::initializer_list<std::uint64_t> factors, const char* what,
                              FileFormatError::Kind kind = FileFormatError::Kind::GeoTiff);
// What a raster or cube sized by its file's header may take: the memory the system reports as
// available (it has other work to keep), never more than the physical memory.
std::uint64_t raster_memory_limit();
// Refuses a buffer of `items` x `bytes_per_item` beyond raster_memory_limit().
void check_memory(std::uint64_t items, std::uint64_t bytes_per_item, const char* what, FileFormatError::Kind kind);

// Boolean, integers, floats and decimals: the columns a raster band can hold.
bool is_raster_numeric(const columnar::DataType& type);

// Shortest digits that read back to the same float32, positional.
std::string float32_positional(float v);

}  // namespace orvanta::io

namespace orvanta::io {

// A float column whose NaN values and values equal to `nodata` are null; `any_null` tells whether one is.
columnar::ArrayPtr float_column_with_nulls(std::vector<float> values, std::optional<float> nodata, bool& any_null);
columnar::ArrayPtr float_column_with_nulls(std::vector<double> values, std::optional<double> nodata, bool& any_null);

}  // namespace orvanta::io
