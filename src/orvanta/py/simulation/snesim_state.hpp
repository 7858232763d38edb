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
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes the training images and options as JSON in the file metadata and\n"
        "the hard data as columns x, y, z, value.";
    static constexpr const char* kFromParquetDoc =
        "from_parquet(path)\n--\n\n"
        "Reads `to_parquet` output; the model is built again from the stored\n"
        "images and options, with the constructor's checks.";

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    // Rebuilds the images and the model.
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
