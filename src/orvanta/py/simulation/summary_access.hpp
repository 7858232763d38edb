#pragma once

// Read access to the value of a Python `SimulationSummary` for the functions that accept one.

#include <Python.h>

#include "orvanta/simulation/summary.hpp"

namespace orvanta::py::sim {

// The summary data of `obj`, or null when `obj` is not a `SimulationSummary`. Summaries are
// immutable, so the data stays valid while `obj` is alive.
const simulation::ContinuousSummaryData* simulation_summary_data(PyObject* obj);

}  // namespace orvanta::py::sim
