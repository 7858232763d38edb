#pragma once

// `SGS.simulate`: the run's reading, the choice of path, the memory plan and the engine call.

#include <Python.h>

namespace orvanta::py::sim {

PyMethodDef sgs_simulate_method();

}  // namespace orvanta::py::sim
