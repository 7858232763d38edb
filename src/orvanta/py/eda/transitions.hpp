#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace orvanta::py::eda {

// A numeric category read against a scheme of `scheme_size` names: NaN is missing, a whole number in
// [0, size) is that code; anything else is refused as "<number> is not a code of the scheme".
std::optional<std::uint32_t> category_code_from_number(double number, std::size_t scheme_size);

// `transition_matrix`: along-hole category transitions.
void add_transition_matrix_function(PyObject* module);

}  // namespace orvanta::py::eda
