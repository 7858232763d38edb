#pragma once

// The Python class Plurigaussian: latent Gaussian fields truncated to facies by a rule.

#include <Python.h>

#include <optional>
#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/categorical.hpp"
#include "orvanta/simulation/pgs.hpp"

namespace orvanta::py::sim {

struct PlurigaussianValue {
    simulation::PlurigaussianModel model;  // n_facies is K
    std::optional<CategoricalSamples> samples;  // no hole codes
};

struct PlurigaussianClass : NativeClass<PlurigaussianClass, PlurigaussianValue, true> {
    static constexpr const char* name = "Plurigaussian";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct PlurigaussianState {
    using Class = PlurigaussianClass;
    using Value = PlurigaussianValue;
    static constexpr const char* kType = "Plurigaussian";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

// The rule tree of the `rule` argument: a facies code, or a (field, [children]) tuple; nested no deeper
// than a saved model's state can be read back.
simulation::Hierarchy parse_truncation_rule(PyObject* rule);

void add_class_plurigaussian(PyObject* module);

}  // namespace orvanta::py::sim
