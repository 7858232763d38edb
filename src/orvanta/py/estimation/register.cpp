#include "orvanta/py/estimation/classes.hpp"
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

}  // namespace orvanta::py::estim
