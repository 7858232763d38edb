/*
 * Checks the Python type first, then points straight into the object's stored value, so no data is
 * copied.
 */
#include "orvanta/py/simulation/summary_access.hpp"

#include "orvanta/py/simulation/summary_classes.hpp"

namespace orvanta::py::sim {

const simulation::ContinuousSummaryData* simulation_summary_data(PyObject* obj) {
    if (!SimulationSummaryClass::is_instance(obj)) return nullptr;
    return &SimulationSummaryClass::value(obj).data;
}

}  // namespace orvanta::py::sim
