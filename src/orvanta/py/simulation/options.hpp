#pragma once

// The `simulate` options the simulator classes share, and the domains, trend and secondary they read
// at the targets.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/simulation/summary.hpp"

namespace orvanta::py::sim {

simulation::KeepSelection extract_keep_selection(PyObject* keep);

// The object holding the target domain labels, or null when neither argument is given.
Ref resolve_target_domains_argument(PyObject* targets, PyObject* domains, PyObject* domain_column);

// None, one row of codes standing for every realization, or `n` rows (simulated domains).
std::optional<std::vector<std::vector<std::uint32_t>>> target_domain_codes(
    const std::optional<std::vector<Label>>& labels, std::size_t targets, PyObject* domains, std::uint64_t n);

std::optional<std::vector<double>> trend_at_targets(bool fitted_with_trend, PyObject* targets, std::size_t count,
                                                    PyObject* trend);

// None, or 1 or `n` rows of one finite secondary value per target.
std::optional<std::vector<std::vector<double>>> secondary_at_targets(bool fitted_with_secondary, PyObject* targets,
                                                                     std::size_t count, std::uint64_t n,
                                                                     PyObject* secondary);

// The bytes a simulation run may use: 70 % of what `orvanta._memory.available` reports, probed at
// every call; a probe that fails or does not give a non-negative integer raises its own exception.
std::uint64_t memory_budget();

}  // namespace orvanta::py::sim
