#pragma once

// ESRI shapefiles: .shp with its .dbf attributes and .prj CRS text.

#include <string>
#include <variant>

#include "orvanta/core/point_set.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// Point files give a PointSet (a multipoint repeats its row), line and polygon files Polylines (one
// row per shape, null shapes as features without parts). Throws FileFormatError.
std::variant<core::PointSet, core::Polylines> read_shapefile_file(const std::string& path,
                                                                  const MissingValues& nodata);

// PointZ, or PolyLineZ / PolygonZ (outer rings clockwise, holes counter-clockwise), with .shx, .dbf,
// .cpg and .prj beside; a container without a CRS removes a stale .prj.
void write_shapefile_points(const std::string& path, const core::PointSet& points);
void write_shapefile_polylines(const std::string& path, const core::Polylines& lines);

}  // namespace orvanta::io
