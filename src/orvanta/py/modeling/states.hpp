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
        "Writes the fit inputs as Parquet columns and parameters as JSON in the\n"
        "file metadata; `from_parquet` refits them to the same field.";
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    // Validates the options, decodes the rows and fits again.
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py
