#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/registration.hpp"

namespace orvanta::py::estim {

void add_estimation_api(PyObject* module) {
    SearchClass::add_to(module);
    HighGradeClass::add_to(module);
    EstimatorClass::add_to(module);
}

}  // namespace orvanta::py::estim
