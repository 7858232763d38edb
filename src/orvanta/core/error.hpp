#pragma once

#include <cstdint>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/error.hpp"

namespace orvanta::core {

// The one error type of the core data model. The display texts are what users read.
class CoreError : public Error {
public:
    enum class Kind {
        LengthMismatch,
        ColumnNotFound,
        NonNumericCoordinate,
        InvalidGeometry,
        InvalidCategories,
        UnknownLabels,
        Units,
        Crs,
        Arrow,
    };

    static CoreError length_mismatch(std::uint64_t expected, std::uint64_t found);
    static CoreError column_not_found(std::string column);
    static CoreError non_numeric_coordinate(std::string column);
    static CoreError invalid_geometry(std::string message);
    static CoreError invalid_categories(std::string message);
    static CoreError unknown_labels(std::string message);
    static CoreError units(std::string message);
    static CoreError crs(std::string message);
    // Wraps a columnar failure; its text is kept unchanged.
    static CoreError arrow(const columnar::ArrowError& inner);

    Kind kind() const noexcept { return kind_; }
    // The payload text (the column name for the column variants, empty for LengthMismatch).
    const std::string& message() const noexcept { return message_; }
    std::uint64_t expected() const noexcept { return expected_; }
    std::uint64_t found() const noexcept { return found_; }

private:
    CoreError(Kind kind, std::string display, std::string message, std::uint64_t expected = 0,
              std::uint64_t found = 0)
        : Error(std::move(display)), kind_(kind), message_(std::move(message)), expected_(expected),
          found_(found) {}

    Kind kind_;
    std::string message_;
    std::uint64_t expected_;
    std::uint64_t found_;
};

}  // namespace orvanta::core
