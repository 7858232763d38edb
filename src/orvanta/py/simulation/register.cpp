/*
 * Adds the simulation classes and functions to a Python module through three separate entry
 * points, so the caller decides what is added between them. Each one only passes the module on to
 * the adders of the individual classes and functions and keeps no state.
 */
#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/simulation/quilting.hpp"
#include "orvanta/py/simulation/snesim.hpp"
#include "orvanta/py/simulation/multivariate.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/simulation/functions.hpp"
#include "orvanta/py/simulation/plurigaussian.hpp"
#include "orvanta/py/simulation/sis.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/py/simulation/dss.hpp"

namespace orvanta::py::sim {

// The statements run in the order in which the names are added, so a new class or function goes at
// the position its name has in the published list, not simply at the end.
void register_simulation_functions(PyObject* module) {
    add_class_multivariate_simulation(module);
    add_class_sgs(module);
    add_class_dss(module);
    add_class_turning_bands(module);
    add_class_sis(module);
    add_class_plurigaussian(module);
    add_module_function(module, &gibbs_function);
    add_module_function(module, &localize_function);
    add_module_function(module, &object_training_image_function);
    add_module_function(module, &correct_distribution_function);
    add_module_function(module, &select_realizations_function);
    add_module_function(module, &realization_seed_function);
    add_summary_rows_function(module);
    add_simulation_summary_class(module);
    add_categorical_summary_class(module);
    ImageQuiltingClass::add_to(module);
}

void add_snesim_class(PyObject* module) { SnesimClass::add_to(module); }

void register_training_image_consistency(PyObject* module) {
    add_module_function(module, &training_image_consistency_function);
}

}  // namespace orvanta::py::sim
