#pragma once

#include <Python.h>

namespace orvanta::py::eda {

// Report functions over capping, domain models and block models.
extern PyMethodDef capping_function;
extern PyMethodDef capping_report_function;
extern PyMethodDef domain_change_function;
extern PyMethodDef compare_models_function;
extern PyMethodDef validate_model_function;

}  // namespace orvanta::py::eda
