#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::py::eda {

// `data_spacing`, in its place after `pairs`.
void add_data_spacing_function(PyObject* module);

// Paired end - start differences that are finite, in input order (negative ones kept).
std::vector<double> finite_interval_lengths(std::span<const double> ends, std::span<const double> starts);
// Valid targets whose spacing is NaN or whose rounded composite count V / (c s^2) is below 4.
std::size_t count_sparse_targets(std::span<const double> spacing, std::span<const std::uint8_t> valid, double volume,
                                 double composite_length);

}  // namespace orvanta::py::eda
