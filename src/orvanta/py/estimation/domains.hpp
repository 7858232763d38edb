#pragma once

// Domain labels of fitted objects: kept as JSON scalars, and matched against the labels given later.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/py/args/columns.hpp"

namespace orvanta::py::estim {

json::Value label_json(const Label& l);

// The fitted domain code of each of n items (absent for a label the fit did not see), or nothing when
// neither side has domains; `method` names the caller in the messages.
std::optional<std::vector<std::optional<std::uint32_t>>> match_predict_domains(
    PyObject* labels, const std::optional<std::vector<json::Value>>& fitted, std::size_t n, const char* method);

}  // namespace orvanta::py::estim
