#pragma once

// The values a simulation run hands back to Python, and the operations that wrap them in new
// `SimulationSummary` and `CategoricalSummary` instances.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_runs.hpp"

namespace orvanta::py::sim {

struct SimulationSummaryValue {
    simulation::ContinuousSummaryData data;
    std::optional<std::vector<Label>> groups;  // one label per summary row with `groups=`
    std::optional<std::string> unit;           // unit of the simulated values
    std::optional<std::string> tonnes;         // unit of the grade-tonnage tonnes
};

using CategoricalSummaryValue = simulation::CategoricalSummaryData;

// A new instance owning the value; raises (and drops the value) when the allocation fails.
Ref new_simulation_summary_object(SimulationSummaryValue&& value);
Ref new_categorical_summary_object(CategoricalSummaryValue&& value);

// The value of a `SimulationSummary` instance, or null for any other object.
const SimulationSummaryValue* simulation_summary_value(PyObject* obj);

void add_simulation_summary_class(PyObject* module);
void add_categorical_summary_class(PyObject* module);

}  // namespace orvanta::py::sim
