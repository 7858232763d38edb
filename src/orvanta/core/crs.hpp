#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvanta/core/grid.hpp"

namespace orvanta::core {

// An ellipsoid and its seven-parameter shift to WGS 84 (position-vector convention).
struct Datum {
    const char* name;
    double a;                  // semi-major axis, metres
    double inverse_flattening;
    double dx, dy, dz;         // metres
    double rx, ry, rz;         // arc-seconds
    double ds;                 // parts per million
};

// One UTM zone on one ellipsoid (Krueger series to sixth order).
struct TransverseMercator {
    std::array<double, 6> alpha{};
    std::array<double, 6> beta{};
    double latitude_of_origin = 0.0;
    double longitude_of_origin = 0.0;  // degrees
    double scale = 0.9996;
    double false_easting = 500000.0;
    double false_northing = 0.0;
    double eccentricity = 0.0;
    double rectifying_radius = 0.0;
    double origin_northing = 0.0;
};

struct Crs {
    enum class Kind : std::uint8_t { Geographic, Utm };
    Kind kind = Kind::Geographic;
    std::uint32_t zone = 0;  // UTM only
    bool south = false;      // UTM only
    Datum datum{};
    std::uint32_t code = 0;
    TransverseMercator projection{};  // UTM only
};

// Throws CoreError::Crs for a text that names no supported system.
Crs parse_crs(std::string_view text);
std::string normalize_crs_name(std::string_view text);
// The system in the WKT 1 that GIS tools write to a shapefile's .prj (the ESRI form).
std::string esri_wkt(const Crs& crs);
// The EPSG code of a WKT 1 text, ESRI or OGC, with or without an EPSG authority, that describes one
// of the supported systems; nothing for any other text.
std::optional<std::uint32_t> wkt_epsg_code(std::string_view wkt);
// Throws CoreError::Units when both CRSs are given and differ after normalisation.
void check_same_crs(std::string_view label_a, const std::optional<std::string>& crs_a, std::string_view label_b,
                    const std::optional<std::string>& crs_b);

TransverseMercator utm_projection(double a, double inverse_flattening, std::uint32_t zone, bool south);
// Longitude and latitude in radians to easting and northing in metres.
std::array<double, 2> transverse_mercator_forward(const TransverseMercator& tm, double lon, double lat);
// Equal shifts and the same kind with equal projection parameters: no coordinate moves.
bool crs_coincide(const Crs& a, const Crs& b);
// Throws CoreError::Crs for a geographic latitude outside [-90, 90].
Vec3 transform_point(const Crs& source, const Crs& target, const Vec3& p);

struct CrsConversion {
    std::string crs;                         // "EPSG:<code>" of the target
    std::optional<std::string> length_unit;  // "m" for UTM targets, none for geographic ones
};
// Rewrites `coords` in place. On failure no row has been changed.
CrsConversion convert_coordinates_crs(const std::optional<std::string>& source_crs,
                                      const std::optional<std::string>& source_length_unit,
                                      std::string_view target_crs, std::span<Vec3> coords);

}  // namespace orvanta::core
