#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "orvanta/py/args/numeric.hpp"

namespace orvanta::py {

// Fixed-shape values from rows read by extract_f64_matrix; the first bad row ends the reading.
std::vector<std::array<double, 2>> rows_to_pairs(const RowMatrix& rows, std::string_view name);
std::vector<std::array<double, 3>> rows_to_angle_triples(const RowMatrix& rows);
std::vector<std::array<double, 2>> rows_to_bound_pairs(const RowMatrix& rows);
std::vector<std::array<double, 2>> rows_to_polygon_points(const RowMatrix& rows);
std::vector<std::array<double, 5>> rows_to_five_tuples(const RowMatrix& rows, std::string_view name);
// Rows of K probabilities: all NaN means no soft information there (absent); some NaN is refused.
std::vector<std::optional<std::vector<double>>> rows_to_soft_probabilities(RowMatrix&& rows, std::size_t k);
// A one-dimensional data argument as n rows of one variable.
RowMatrix wrap_values_as_single_rows(const std::vector<double>& values);

}  // namespace orvanta::py
