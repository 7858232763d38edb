#pragma once

#include <Python.h>

namespace orvanta::py::sim {

// The simulation classes and functions, in their order in `__all__`: MultivariateSimulation, SGS,
// DSS, TurningBands, SIS, Plurigaussian; gibbs, localize, object_training_image,
// correct_distribution, select_realizations, _realization_seed, _summary_rows; then
// SimulationSummary, CategoricalSummary, ImageQuilting.
void register_simulation_functions(PyObject* module);

// The module adds SNESIM right after the rest of the simulation layer.
void add_snesim_class(PyObject* module);

// The very last name the module adds.
void register_training_image_consistency(PyObject* module);

}  // namespace orvanta::py::sim
