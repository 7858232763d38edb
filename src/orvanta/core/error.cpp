/*
 * Builds the errors of the core data model, one named factory per kind. Each factory prepares a
 * display text, which the private constructor hands to the base class, and a payload text that
 * callers can read without parsing the display.
 */
#include "orvanta/core/error.hpp"

namespace orvanta::core {

CoreError CoreError::length_mismatch(std::uint64_t expected, std::uint64_t found) {
    // The counts go in twice, as text and as numbers, with an empty payload; the other factories
    // leave both numbers at 0.
    return CoreError(Kind::LengthMismatch,
                     "expected " + std::to_string(expected) + " rows, found " + std::to_string(found), "",
                     expected, found);
}
CoreError CoreError::column_not_found(std::string column) {
    // Built in its own statement because function arguments have no fixed evaluation order:
    // reading and moving `column` in one call could read a string already emptied.
    std::string display = "column `" + column + "` not found";
    return CoreError(Kind::ColumnNotFound, std::move(display), std::move(column));
}
CoreError CoreError::non_numeric_coordinate(std::string column) {
    std::string display = "coordinate column `" + column + "` must be numeric without nulls";
    return CoreError(Kind::NonNumericCoordinate, std::move(display), std::move(column));
}
CoreError CoreError::invalid_geometry(std::string message) {
    std::string display = "invalid geometry: " + message;
    return CoreError(Kind::InvalidGeometry, std::move(display), std::move(message));
}
CoreError CoreError::invalid_categories(std::string message) {
    std::string display = "invalid categories: " + message;
    return CoreError(Kind::InvalidCategories, std::move(display), std::move(message));
}
CoreError CoreError::unknown_labels(std::string message) {
    // Display and payload are the same text here, so one copy is taken before the move.
    std::string display = message;
    return CoreError(Kind::UnknownLabels, std::move(display), std::move(message));
}
CoreError CoreError::units(std::string message) {
    std::string display = message;
    return CoreError(Kind::Units, std::move(display), std::move(message));
}
CoreError CoreError::crs(std::string message) {
    std::string display = message;
    return CoreError(Kind::Crs, std::move(display), std::move(message));
}
CoreError CoreError::arrow(const columnar::ArrowError& inner) {
    return CoreError(Kind::Arrow, inner.display(), inner.display());
}

}  // namespace orvanta::core
