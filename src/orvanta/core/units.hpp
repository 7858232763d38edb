#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/core/error.hpp"

namespace orvanta::core {

// ---- Unit table and unit expressions ----

struct BaseDimension {
    enum class Kind : std::uint8_t { Length, Mass, Grade, Angle, Currency };
    Kind kind = Kind::Length;
    std::string code;  // currency code ("USD", ...); empty for the other kinds

    friend bool operator==(const BaseDimension&, const BaseDimension&) = default;
};

struct DimensionTerm {
    BaseDimension base;
    std::int32_t exponent = 1;

    friend bool operator==(const DimensionTerm&, const DimensionTerm&) = default;
};

// Canonical: sorted by base dimension (currencies by code), one term per base, no zero exponents.
// Empty is the dimensionless kind "ratio".
using Dimension = std::vector<DimensionTerm>;

struct Unit {
    Dimension dimension;
    double factor = 1.0;  // base units (metre, tonne, fraction, radian, one currency unit) per unit
};

struct UnitEntry {
    std::string name;
    Dimension dimension;
    double factor;
};

// The 49 named units in search order (decreasing byte length of the name, stable).
const std::vector<UnitEntry>& unit_table();

// Throws CoreError::Units.
Unit parse_unit(std::string_view text);
// Factor f such that a value in `from` times f is the same amount in `to`, rounded to 15 significant
// digits. Throws CoreError::Units.
double unit_conversion(std::string_view from, std::string_view to);
double parsed_unit_conversion(const Unit& from, std::string_view from_text, const Unit& to,
                              std::string_view to_text);
std::string unit_kind_name(const Dimension& dimension);
std::string base_dimension_name(const BaseDimension& base);
// "unknown unit `{}`" with the closest table name as a suggestion, when one is close enough.
CoreError unknown_unit_error(std::string_view text);

// A unit text as the parser reads it: without the white space around it, which the parser passes
// over, so that "m " is stored and shown as "m". Nothing is checked.
std::string unit_as_read(std::string_view text);

// ---- Length units of coordinates ----

// Throws CoreError::Units unless `text` is a plain length.
void parse_length_unit(std::string_view text);
void check_same_length_unit(std::string_view label_a, const std::optional<std::string>& unit_a,
                            std::string_view label_b, const std::optional<std::string>& unit_b);

struct LengthUnitConversion {
    double factor;
    std::optional<std::string> crs;  // the CRS the converted coordinates carry
    std::string unit;                // the target unit as read (unit_as_read)
};
LengthUnitConversion convert_length_unit_of_coordinates(const std::optional<std::string>& current_unit,
                                                        const std::optional<std::string>& current_crs,
                                                        std::string_view target_unit,
                                                        std::optional<std::string> target_crs);

// ---- Quantities and unit choices ----

struct Quantity {
    // May be infinite ("1e400 m"); consumers that need a finite value check it.
    double value;
    std::string unit;  // the unit part as written, trimmed
};
Quantity parse_quantity(std::string_view text);

// Metal units from the smallest to the largest for a grade unit.
std::array<std::string, 3> metal_units_for_grade(std::string_view grade_unit);

struct ChosenUnit {
    std::string unit;
    double factor;  // from the source unit to the chosen one
};
// Largest candidate in which the median is at least 1, else the first. `candidates` is not empty.
ChosenUnit choose_unit_by_median(std::span<const double> values, std::string_view source_unit,
                                 std::span<const std::string> candidates);

std::optional<std::string> suggest_closest_column(std::string_view name, std::span<const std::string> columns);

// Appends ("realization_<i>", unit) for i in [first, last).
void realization_column_units(std::uint64_t first, std::uint64_t last, std::string_view unit,
                              std::vector<std::pair<std::string, std::string>>& out);

}  // namespace orvanta::core
