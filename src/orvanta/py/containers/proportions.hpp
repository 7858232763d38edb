#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace orvanta::py {

// The category columns of a proportion curve table: every column but "elevation" and "weight", in order.
std::vector<std::string> curve_category_names(const std::vector<std::string>& columns);

// vertical_proportions, then combine_proportions.
void add_proportion_functions(PyObject* module);

}  // namespace orvanta::py
