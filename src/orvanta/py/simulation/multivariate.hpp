#pragma once

// `MultivariateSimulation`: correlated variables simulated through independent factors.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/simulation/multivariate.hpp"

namespace orvanta::py::sim {

struct MultivariateValue {
    std::vector<simulation::Factor> factors;
    Ref transform;  // the template the fits copy their kind and options from
    std::vector<std::optional<std::string>> units;  // one per variable when fitted from column names
    std::optional<simulation::MultivariateSamples> fit;
};

struct MultivariateClass : NativeClass<MultivariateClass, MultivariateValue, true> {
    static constexpr const char* name = "MultivariateSimulation";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

void add_class_multivariate_simulation(PyObject* module);

}  // namespace orvanta::py::sim
