#include "orvanta/py/simulation/summary_access.hpp"

namespace orvanta::py::sim {

const simulation::ContinuousSummaryData* simulation_summary_data(PyObject*) { return nullptr; }

}  // namespace orvanta::py::sim
