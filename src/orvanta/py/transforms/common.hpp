#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::tf {

// "{} is not fitted; call fit first" naming the class.
[[noreturn]] void raise_not_fitted(const char* class_name);

// A column-or-values argument: a text names a column of `data`; anything else is the values, which
// must be a finite 1-D numeric array. `container_name` is the argument `data` came from, as for
// lookup_named_column.
std::vector<double> read_values(PyObject* data, PyObject* values, std::string_view name,
                                std::string_view container_name = {});

// Optional per-value weights: a number for every value, a column of `data`, or n values.
std::optional<std::vector<double>> read_weights(PyObject* data, PyObject* weights, std::size_t n,
                                                std::string_view container_name = {});

// A 1-D boolean array (NumPy's `asarray` with dtype "bool").
std::vector<bool> extract_bool_vector(PyObject* obj, std::string_view name);

// Sample locations and one finite value per location; `values` may name a column of `coords`.
std::pair<Points, std::vector<double>> extract_coordinates_and_values(PyObject* coords, PyObject* values);

// Refuses a count of values whose storage would not fit in the free memory, before anything is allocated.
void check_output_count(std::uint64_t n, std::string_view name);

// a × b, or the largest count when that overflows, for check_output_count.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

// The unit every variable column of `data` carries (the given names, else all its columns); none
// when `data` has no columns, or a column has no unit or another one.
std::optional<std::string> common_column_unit(PyObject* data, const std::vector<std::string>* names);

// Rows of d values as a 2-D float64 array; no rows still give the shape (0, d).
Ref f64_rows(std::vector<std::vector<double>>&& rows, std::size_t d);

// A new 1-D float64 array.
Ref f64_array(std::vector<double>&& values);

}  // namespace orvanta::py::tf
