#pragma once

// GeoJSON (RFC 7946) feature collections of points, lines and polygons.

#include <string>
#include <string_view>
#include <variant>

#include "orvanta/core/point_set.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::json {
class Value;
}

namespace orvanta::io {

class InputFile;

using GeoJsonData = std::variant<core::PointSet, core::Polylines>;

// A feature collection, a feature or a bare geometry: points and multipoints give a PointSet (one row
// per point), lines and polygons Polylines (one row per feature). The CRS is the one the root's "crs"
// names, else "EPSG:4326". Throws FileFormatError.
GeoJsonData read_geojson_text(std::string_view text, const MissingValues& nodata);
GeoJsonData read_geojson_file(const std::string& path, const MissingValues& nodata);
// From a file already open: a file that changed since it was opened is an error.
GeoJsonData read_geojson_input(InputFile& file, const MissingValues& nodata);

// The CRS text of a parsed root: "EPSG:4326" for CRS84 names and files without one.
std::string read_geojson_crs(const json::Value& root);

// One compact feature collection; coordinates of a container with a CRS go to longitude and latitude
// first. Everything is built before the file is written, so a refused container leaves it untouched.
void write_geojson_points(const std::string& path, const core::PointSet& points);
void write_geojson_polylines(const std::string& path, const core::Polylines& lines);

// A JSON string literal: quote, backslash and control characters escaped, everything else as is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace orvanta::io
