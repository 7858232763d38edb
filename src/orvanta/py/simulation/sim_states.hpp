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
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes the parameters as JSON in the file metadata and the conditioning\n"
        "data as columns; `from_parquet` reads it back.";
    static constexpr const char* kFromParquetDoc =
        "from_parquet(path)\n--\n\n"
        "Reads `to_parquet` output; raises InvalidInput on another class's file\n"
        "or a newer format.";

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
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
