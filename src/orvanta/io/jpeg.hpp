#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/core/block_model.hpp"

namespace orvanta::io {

// A two-dimensional model of one (grey) or three (RGB) columns of whole numbers 0 to 255 as an 8-bit
// JPEG with a world file and, when it has a CRS, an .aux.xml side file. Throws FileFormatError.
void write_jpeg_file(const std::string& path, const core::BlockModel& model, std::uint8_t quality);

// A georeferenced JPEG (world file .jgw or .wld beside it) as a model with float64 columns band_1 ...
// Throws FileFormatError.
core::BlockModel read_jpeg_file(const std::string& path);

// Interleaved pixel bytes (rows from the top) as float64 columns band_1 ... in model row order.
columnar::RecordBatch raster_band_table(const std::vector<std::uint8_t>& bytes, std::uint64_t width,
                                        std::uint64_t height, std::size_t bands, bool top_down);

// The path with its file name's extension replaced (or, without one, extended) by `extension`.
std::string with_extension(const std::string& path, const char* extension);

}  // namespace orvanta::io
