#pragma once

// The persisted state of `SNESIM`: the training images and options as JSON, the hard data as columns.

#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/snesim.hpp"

namespace orvanta::py::sim {

struct SnesimState {
    using Class = SnesimClass;
    using Value = SnesimValue;
    static constexpr const char* kType = "SNESIM";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    // Rebuilds the images and the model.
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
