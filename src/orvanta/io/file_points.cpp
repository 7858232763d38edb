/*
 * Screens coordinates for NaN and infinity and builds point sets from decoded data, reporting
 * refusals as FileFormatError.
 */
#include "orvanta/io/file_points.hpp"

#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

void check_finite_coordinates(std::span<const core::Vec3> coords, FileFormatError::Kind kind) {
    if (!core::coordinates_finite(coords)) throw FileFormatError::of_kind(kind, core::kCoordinatesMustBeFinite);
}

core::PointSet point_set_from_file(std::vector<core::Vec3> coords, core::AttributeTable attributes) {
    check_finite_coordinates(coords);
    try {
        return core::PointSet::make(std::move(coords), std::move(attributes));
    } catch (const core::CoreError& e) {
        // Callers then need to catch one error type; exceptions other than CoreError pass through
        // unchanged.
        throw FileFormatError(e);
    }
}

}  // namespace orvanta::io
