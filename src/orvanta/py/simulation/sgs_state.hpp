#pragma once

// The persisted state of `SGS`: its parameters as JSON, its conditioning data as columns.

#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/sgs.hpp"

namespace orvanta::py::sim {

struct SgsState {
    using Class = SgsClass;
    using Value = SgsValue;
    static constexpr const char* kType = "SGS";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    // The constructor's and `fit`'s checks, with their texts.
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
