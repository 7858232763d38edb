// Coordinate system texts: "EPSG:32719", "WGS 84 / UTM zone 19S", ... The input holds one or two
// texts, split at the first line break; a few points are converted from the first to the second.
// The whole input is also read as the WKT of a .prj.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base/error.hpp"
#include "orvanta/core/crs.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const std::string_view a = input.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? a : input.substr(cut + 1);
    try {
        (void)core::normalize_crs_name(a);
    } catch (const Error&) {
    }
    (void)core::wkt_epsg_code(input);
    try {
        const core::Crs source = core::parse_crs(a);
        const core::Crs target = core::parse_crs(b);
        (void)core::crs_coincide(source, target);
        (void)core::transform_point(source, target, {10.0, 45.0, 100.0});
    } catch (const Error&) {
    }
    try {
        std::vector<core::Vec3> coords = {{500000.0, 7000000.0, 0.0}, {-70.5, -33.4, 600.0}, {0.0, 0.0, 0.0}};
        (void)core::convert_coordinates_crs(std::string(a), std::nullopt, b, coords);
    } catch (const Error&) {
    }
    return 0;
}
