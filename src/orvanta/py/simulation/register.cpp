#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/simulation/dss.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"

namespace orvanta::py::sim {

void register_simulation_functions(PyObject* module) {
    (void)module;
    // MultivariateSimulation
    add_class_sgs(module);
    add_class_dss(module);
    add_class_turning_bands(module);
    // SIS
    // Plurigaussian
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
