#pragma once

// ESRI shapefiles: .shp with its .dbf attributes (in the code page of the .cpg) and .prj CRS.

#include <string>
#include <variant>

#include "orvanta/core/point_set.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/io/missing_values.hpp"

namespace orvanta::io {

// Point files give a PointSet (a multipoint repeats its row), line and polygon files Polylines (one
// row per shape, null shapes as features without parts). A .prj WKT of a system the package knows
// gives its "EPSG:<code>"; any other .prj text is kept as written. Throws FileFormatError.
std::variant<core::PointSet, core::Polylines> read_shapefile_file(const std::string& path,
                                                                  const MissingValues& nodata);

// PointZ, or PolyLineZ / PolygonZ (outer rings clockwise, holes counter-clockwise), with .shx, .dbf,
// .cpg and .prj beside, all put in place together; a container without a CRS removes a stale .prj.
// A CRS the package knows is written as its ESRI WKT, any other as held.
void write_shapefile_points(const std::string& path, const core::PointSet& points);
void write_shapefile_polylines(const std::string& path, const core::Polylines& lines);

}  // namespace orvanta::io
