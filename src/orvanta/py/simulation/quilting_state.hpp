#pragma once

// The persisted state of `ImageQuilting`: options and hard data as JSON, the training image and its
// secondary variable as the columns "ti" and "secondary".

#include "orvanta/py/persist/state_methods.hpp"
#include "orvanta/py/simulation/quilting.hpp"

namespace orvanta::py::sim {

struct ImageQuiltingState {
    using Class = ImageQuiltingClass;
    using Value = QuiltingValue;
    static constexpr const char* kType = "ImageQuilting";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes the training image as a Parquet column, and parameters and\n"
        "hard data as JSON in the file metadata; `from_parquet` reads it back.";
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // Present exactly when the simulator holds a training image.
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

}  // namespace orvanta::py::sim
