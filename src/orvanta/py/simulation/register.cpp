#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/simulation/functions.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"

namespace orvanta::py::sim {

void register_simulation_functions(PyObject* module) {
    (void)module;
    // MultivariateSimulation
    // SGS
    // DSS
    // TurningBands
    // SIS
    // Plurigaussian
    add_module_function(module, &gibbs_function);
    add_module_function(module, &localize_function);
    add_module_function(module, &object_training_image_function);
    add_module_function(module, &correct_distribution_function);
    add_module_function(module, &select_realizations_function);
    add_module_function(module, &realization_seed_function);
    add_summary_rows_function(module);
    add_simulation_summary_class(module);
    add_categorical_summary_class(module);
    // ImageQuilting
}

void add_snesim_class(PyObject* module) { (void)module; }

void register_training_image_consistency(PyObject* module) {
    add_module_function(module, &training_image_consistency_function);
}

}  // namespace orvanta::py::sim
