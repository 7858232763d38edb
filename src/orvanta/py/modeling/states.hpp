#pragma once

// The persisted state of `ImplicitModel`: options as JSON, the fit inputs as columns.

#include "orvanta/py/modeling/implicit_model.hpp"
#include "orvanta/py/persist/state_methods.hpp"

namespace orvanta::py {

struct ImplicitModelState {
    using Class = ImplicitModelClass;
    using Value = ImplicitModelValue;
    static constexpr const char* kType = "ImplicitModel";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes the options as JSON in the file metadata and the inputs of the\n"
        "last fit as columns x, y, z, value, dip, dip_direction, plunge, trend.";
    static constexpr const char* kFromParquetDoc =
        "from_parquet(path)\n--\n\n"
        "Reads `to_parquet` output; a fitted model is fitted again from its\n"
        "stored inputs.";

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    // Validates the options, decodes the rows and fits again.
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py
