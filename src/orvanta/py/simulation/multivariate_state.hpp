#pragma once

// The persisted state of `MultivariateSimulation`: the template transform as its own JSON, the factors,
// the fitted transform and imputer, the units; the retained samples as columns.

#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/multivariate.hpp"

namespace orvanta::py::sim {

struct MultivariateState {
    using Class = MultivariateClass;
    using Value = MultivariateValue;
    static constexpr const char* kType = "MultivariateSimulation";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // Both touch the template transform, a Python object: the interpreter lock is held throughout.
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
