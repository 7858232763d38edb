#pragma once

// GeoPackage geometry blobs: the standard header followed by ISO WKB.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/point_set.hpp"

namespace orvanta::io {

struct GeometryPart {
    std::vector<core::Vec3> vertices;
    bool closed = false;
};

struct DecodedGeometry {
    // 1 Point .. 6 MultiPolygon, Z and M markers removed.
    std::uint32_t kind = 0;
    std::vector<GeometryPart> parts;
};

// Points, lines and polygons and their multi forms, either byte order, with or without Z and M.
// Throws FileFormatError (GeoPackage).
DecodedGeometry decode_geopackage_geometry(std::string_view blob);

// A Point Z blob: 37 bytes, no envelope.
std::string encode_point_blob(const core::Vec3& p, std::int32_t srs_id);
std::vector<std::string> encode_geopackage_blobs(std::span<const core::Vec3> points, std::int32_t srs_id);
// One feature's parts as MultiLineString Z, or as MultiPolygon Z grouped by nesting. A count beyond 32
// bits is refused rather than written truncated.
std::string encode_feature_geometry_blob(std::span<const std::span<const core::Vec3>> parts, bool polygons,
                                         std::int32_t srs_id);

}  // namespace orvanta::io
