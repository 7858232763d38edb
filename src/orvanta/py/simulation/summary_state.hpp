#pragma once

// The persisted states of `SimulationSummary` and `CategoricalSummary`: the per-run members as JSON,
// the per-row arrays as columns.

#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/summary_classes.hpp"

namespace orvanta::py::sim {

struct SimulationSummaryState {
    using Class = SimulationSummaryClass;
    using Value = SimulationSummaryValue;
    static constexpr const char* kType = "SimulationSummary";
    static constexpr bool kNamed = false;
    // Equal cutoffs, quantiles or tolerances name equal columns.
    static constexpr bool kRepeatedColumnsAgree = true;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // Always present: a summary counts as fitted.
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

struct CategoricalSummaryState {
    using Class = CategoricalSummaryClass;
    using Value = CategoricalSummaryValue;
    static constexpr const char* kType = "CategoricalSummary";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = SimulationSummaryState::kToParquetDoc;
    static constexpr const char* kFromParquetDoc = SimulationSummaryState::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    // Also gives a state read without columns its empty probability columns.
    static void check(Value& v);
};

}  // namespace orvanta::py::sim
