/*
 * Two sets of types, constants and static functions through which a turning-bands or a DSS
 * simulator is saved and restored. `serialize` writes the parameters and `fitted_columns` gives
 * the samples; coming back, `read_params` must precede `read_fitted`, since the columns are read
 * using the labels it restored, and `check` comes last.
 */
#pragma once

// The persisted states of `TurningBands` and `DSS`: their records as JSON, the conditioning data as
// columns.

#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/dss.hpp"
#include "orvanta/py/simulation/turning_bands.hpp"

namespace orvanta::py::sim {

struct TurningBandsState {
    using Class = TurningBandsClass;
    using Value = TurningBandsValue;
    static constexpr const char* kType = "TurningBands";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = py::kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    // Reports by exception and changes nothing in `v`; a fitted value also has its search resolved
    // against the labels.
    static void check(const Value& v);
};

struct DssState {
    using Class = DssClass;
    using Value = DssValue;
    static constexpr const char* kType = "DSS";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = TurningBandsState::kToParquetDoc;
    static constexpr const char* kFromParquetDoc = TurningBandsState::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
