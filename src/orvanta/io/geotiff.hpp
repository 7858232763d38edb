#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/block_model.hpp"

namespace orvanta::io {

class InputFile;

// The first image of a GeoTIFF as a regular two-dimensional model, one float column per band.
// NaN pixels and pixels equal to the nodata value (the argument, else the file's) are nulls.
// Throws FileFormatError.
core::BlockModel read_geotiff_file(const std::string& path, std::optional<double> nodata);
// The same, of the file at `path` already open as `file`.
core::BlockModel read_geotiff_input(const std::string& path, const InputFile& file, std::optional<double> nodata);

// A two-dimensional model as a deflate-compressed GeoTIFF of float bands. Throws FileFormatError.
void write_geotiff_file(const std::string& path, const core::BlockModel& model, double nodata);

// Throws FileFormatError (GeoTiff) for a text that is not a number.
double parse_gdal_nodata(std::string_view text);

struct GeoTiffTags {
    std::vector<std::uint16_t> geokeys;
    std::optional<std::string> ascii_params;
    std::optional<std::array<double, 3>> pixel_scale;
    std::optional<std::array<double, 6>> tiepoint;
    std::optional<std::array<double, 16>> transformation;
    std::string nodata;
    std::string metadata;
};
GeoTiffTags geotiff_tags_for_model(const core::BlockModel& model, double nodata, bool float32_output);

}  // namespace orvanta::io
