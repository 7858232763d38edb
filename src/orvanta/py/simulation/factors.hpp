#pragma once

// The simulator of one factor of a multivariate simulation, copied from an `SGS` or a `TurningBands`.

#include <Python.h>

#include "orvanta/simulation/forms.hpp"

namespace orvanta::py::sim {

// An `SGS` (tested first) gives its variogram and passes, a `TurningBands` its variogram and run
// options with seed 0; each search checked as plain under the name "MultivariateSimulation". The
// simulator is borrowed shared while it is read.
simulation::Factor factor_from_simulator(PyObject* simulator);

}  // namespace orvanta::py::sim
