#pragma once

// The Python classes over the summary values.

#include <Python.h>

#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"

namespace orvanta::py::sim {

// Immutable: no borrow state, so readers on many threads never conflict.
struct SimulationSummaryClass : NativeClass<SimulationSummaryClass, SimulationSummaryValue> {
    static constexpr const char* name = "SimulationSummary";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct CategoricalSummaryClass : NativeClass<CategoricalSummaryClass, CategoricalSummaryValue> {
    static constexpr const char* name = "CategoricalSummary";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::sim
