#pragma once

// Shared steps of the cokriging and disjunctive-kriging classes.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::estim {

using ::orvanta::py::check_available_memory;

// Estimates and, with `return_variance`, the pair (estimates, variances) with the unit and its square.
Ref estimate_arrays(std::vector<double>&& estimates, std::vector<double>&& variances, bool return_variance,
                    const std::optional<std::string>& unit);

}  // namespace orvanta::py::estim
