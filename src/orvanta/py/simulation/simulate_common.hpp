#pragma once

// Steps the `simulate` methods of TurningBands and DSS share: reading the summary settings and rows,
// and checking the targets against the fitted coordinates.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"

namespace orvanta::py::sim {

struct SimulateReading {
    simulation::SummaryOptions options;
    simulation::SummaryRowPlan plan;
    std::optional<std::vector<Label>> groups;  // one label per summary row with `groups`
    std::optional<std::string> tonnes_unit;
};

// `cutoffs`, then `grade_tonnage_cutoffs`, as numbers in the fitted unit.
void read_run_cutoffs(SimulateReading& r, PyObject* cutoffs, PyObject* grade_tonnage_cutoffs,
                      const std::optional<std::string>& unit);

// The targets' length unit, then their CRS, against those of the fitted coordinates.
void check_targets_against_fit(PyObject* targets, const std::optional<std::string>& sample_length_unit,
                               const std::optional<std::string>& coords_crs);

// The tonnage unit, then the summary rows with their grade-tonnage inputs; `blocks` and `window` as
// their argument readers gave them.
void read_summary_layers(SimulateReading& r, PyObject* targets, const Points& nodes, PyObject* blocks,
                         const std::optional<std::vector<double>>& window, PyObject* groups, PyObject* density,
                         PyObject* tonnage, PyObject* categories);

// Refuses `n` realizations whose drawn bands and values at the data could not fit in memory; the bytes
// they take.
double check_realization_memory(std::uint64_t n, std::uint64_t bands, std::uint64_t samples);

}  // namespace orvanta::py::sim
