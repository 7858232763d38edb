#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

using Xy = std::array<double, 2>;

// Where a raster lies as a two-dimensional grid rotated by azimuth only.
struct RasterGeometry {
    double origin_x = 0;
    double origin_y = 0;
    double pixel_width = 0;
    double pixel_height = 0;
    double azimuth = 0;
    // The first stored row is the model's last row.
    bool top_down = false;
};

// Nullopt for steps that are not perpendicular, zero or not finite (the caller words the error).
std::optional<RasterGeometry> raster_geometry_from_axes(const Xy& column_step, const Xy& row_step, const Xy& corner,
                                                        std::uint64_t height);
Xy raster_corner_from_tiepoint(const Xy& raster_tie, const Xy& world_tie, const Xy& column_step, const Xy& row_step,
                               bool pixel_is_point);

// The column step, row step and pixel (0, 0) corner of a grid written with its last row first.
struct RasterAxes {
    Xy column_step;
    Xy row_step;
    Xy corner;
};
RasterAxes raster_axes_of_grid(const core::BlockGrid& grid);

// Refuses a grid whose box has a corner past the largest double (FileFormatError of `kind`,
// "coordinates must be finite"): the georeference a raster writer stores, a tie point, a world file
// or trace positions, would hold numbers no reader takes.
void check_finite_grid_corners(const core::BlockGrid& grid, FileFormatError::Kind kind);

std::array<double, 6> world_file_numbers(const core::BlockGrid& grid);
std::string world_file_text(const std::array<double, 6>& numbers);
// Six numbers separated by white space, or nullopt.
std::optional<std::array<double, 6>> parse_world_file(std::string_view text);

std::string aux_xml_path(const std::string& raster_path);
std::string aux_xml_text(std::string_view crs);
std::optional<std::string> srs_from_aux_xml(std::string_view text);

std::string gdal_metadata_text(const std::vector<std::string>& names);
std::vector<std::string> band_names_from_gdal_metadata(std::string_view text, std::size_t bands);

std::string xml_unescape(std::string_view text);

struct GeoKeys {
    std::vector<std::uint16_t> directory;
    std::optional<std::string> ascii_params;
};
// Throws FileFormatError (GeoTiff) for a citation longer than a 16-bit count can hold.
GeoKeys geokeys_for_crs(const std::optional<std::string>& crs);
struct GeoKeyEntry {
    std::uint16_t count;
    std::uint16_t location;
    std::uint16_t value;
};
std::optional<GeoKeyEntry> geokey_lookup(const std::vector<std::uint16_t>& directory, std::uint16_t key);
std::optional<std::string> crs_from_geokeys(const std::vector<std::uint16_t>& directory, std::string_view ascii);
bool geokeys_pixel_is_point(const std::vector<std::uint16_t>& directory);

// Shortest round-trip digits, positional, "-" on every negative value including -0.
std::string positional_number(double v);

}  // namespace orvanta::io
