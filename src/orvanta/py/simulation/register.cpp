#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/simulation/turning_bands.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"

namespace orvanta::py::sim {

void register_simulation_functions(PyObject* module) {
    (void)module;
    // MultivariateSimulation
    // SGS
    // DSS
    add_class_turning_bands(module);
    // SIS
    // Plurigaussian
    // gibbs
    // localize
    // object_training_image
    // correct_distribution
    // select_realizations
    // _realization_seed
    // _summary_rows
    add_simulation_summary_class(module);
    add_categorical_summary_class(module);
    // ImageQuilting
}

void add_snesim_class(PyObject* module) { (void)module; }

void register_training_image_consistency(PyObject* module) { (void)module; }

}  // namespace orvanta::py::sim
