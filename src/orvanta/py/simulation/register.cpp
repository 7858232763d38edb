#include "orvanta/py/simulation/register.hpp"

#include "orvanta/py/simulation/quilting.hpp"
#include "orvanta/py/simulation/snesim.hpp"
#include "orvanta/py/simulation/multivariate.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"

namespace orvanta::py::sim {

void register_simulation_functions(PyObject* module) {
    (void)module;
    add_class_multivariate_simulation(module);
    add_class_sgs(module);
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
    ImageQuiltingClass::add_to(module);
}

void add_snesim_class(PyObject* module) { SnesimClass::add_to(module); }

void register_training_image_consistency(PyObject* module) { (void)module; }

}  // namespace orvanta::py::sim
