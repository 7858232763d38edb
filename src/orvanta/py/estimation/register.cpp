/*
 * Fills a Python module with the estimation functions and classes, in three groups that a caller
 * can add separately. Each group makes its calls from top to bottom, and that sequence is the
 * fixed order the header promises, so a new entry has to go at the place where it should be
 * registered.
 */
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/cokriging.hpp"
#include "orvanta/py/estimation/disjunctive.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/estimation/dual.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/functions.hpp"
#include "orvanta/py/estimation/registration.hpp"
#include "orvanta/py/frame/module.hpp"

namespace orvanta::py::estim {

void add_estimation_api(PyObject* module) {
    add_module_function(module, hole_distance_function());
    add_module_function(module, compare_function());
    SearchClass::add_to(module);
    HighGradeClass::add_to(module);
    EstimatorClass::add_to(module);
    DualKrigingClass::add_to(module);
    add_module_function(module, neighborhood_stats_function());
}

void add_cokriging_disjunctive_api(PyObject* module) {
    CokrigingClass::add_to(module);
    DisjunctiveKrigingClass::add_to(module);
}

void add_local_anisotropy_api(PyObject* module) {
    LocalAnisotropyClass::add_to(module);
    add_module_function(module, local_variogram_parameters_function());
}

}  // namespace orvanta::py::estim
