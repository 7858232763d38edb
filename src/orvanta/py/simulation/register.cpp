#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/simulation/plurigaussian.hpp"
#include "orvanta/py/simulation/sis.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"

namespace orvanta::py::sim {

void register_simulation_functions(PyObject* module) {
    (void)module;
    // MultivariateSimulation
    // SGS
    // DSS
    // TurningBands
    add_class_sis(module);
    add_class_plurigaussian(module);
    // gibbs
    // localize
    // object_training_image
    // correct_distribution
    // select_realizations
    // _realization_seed
    add_summary_rows_function(module);
    add_simulation_summary_class(module);
    add_categorical_summary_class(module);
    // ImageQuilting
}

void add_snesim_class(PyObject* module) { (void)module; }

void register_training_image_consistency(PyObject* module) { (void)module; }

}  // namespace orvanta::py::sim
