#pragma once

// The persisted state of a fitted model class: one JSON text (envelope, "fitted", the class's
// parameter members) and, once fitted, its fit inputs as named columns of optional float64 values.
// The four families here are templates over a class's state description `S`, which provides
//   using Value;                                                     the native value
//   static std::optional<FittedColumns> fitted_columns(const Value&); none when unfitted
//   static void serialize(const Value&, json::Writer&);              the parameter object
//   static Value read_params(const json::Value& object);             the parameter reader
//   static void read_fitted(Value&, const StateColumns&);            the fitted-data reader
//   static void check(const Value&);                                 the constructor's and fit's checks
// and may declare `static constexpr bool kRepeatedColumnsAgree = true;` when equal parameters name
// equal columns. A class whose fitted-data reader learns what its checks would look for declares
// `using ReadFacts;`: its `read_fitted` then returns them and its `check` takes them as
// `const ReadFacts*` (null when no fitted data was read). A class whose fitted data goes into storage
// sized by the row count declares `using Prepared;` and
// `static std::optional<Prepared> prepare(std::int64_t rows, std::uint64_t memory);`: a file's reading
// makes it on another worker (no Python there) while the columns are decoded, and `read_fitted` takes it
// as a last `Prepared*` (null when there is none).

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/persist/model_json.hpp"

namespace orvanta::py {

// One column of a model's fitted data; an absent entry is a null, distinct from a present NaN.
struct FittedColumn {
    std::string name;
    StateColumn values;
};
using FittedColumns = std::vector<FittedColumn>;

struct ModelState {
    std::string state_json;
    std::optional<FittedColumns> fitted_columns;  // present exactly when the text says "fitted":true
};

// ---- column builders and readers shared by the classes ----

// "x", "y", "z" of the samples, every entry present.
FittedColumns sample_xyz_columns(const estimation::SampleRecords& samples);
FittedColumn sample_value_column(std::string name, const estimation::SampleRecords& samples);
FittedColumn sample_error_variance_column(std::string name, const estimation::SampleRecords& samples);
// Codes as floats; null where a sample has none.
FittedColumn code_column(std::string name, const std::vector<std::optional<std::uint32_t>>& codes);

// The points of the columns "x", "y", "z": each present, without nulls, of one length.
std::vector<std::array<double, 3>> get_state_points(const StateColumns& columns);
// The same, refused with InvalidInput "coordinates must be finite" as `fit` refuses such points.
std::vector<std::array<double, 3>> get_finite_state_points(const StateColumns& columns);

// Runs the column tasks on the worker pool; the first failure in task order is rethrown. The tasks
// touch no Python object.
void run_column_tasks(std::vector<std::function<void()>>& tasks);
// The same, giving each task's failure (null when it succeeded).
std::vector<std::exception_ptr> collect_column_tasks(std::vector<std::function<void()>>& tasks);

// ---- steps shared by every class ----

// InvalidInput "columns differ in length" unless every column has the first one's length.
void check_column_lengths(const std::optional<FittedColumns>& columns);
// InvalidInput "column {} appears twice" when two columns share a name: which one a reader would
// take is not for the file to decide.
void check_column_names(const std::optional<FittedColumns>& columns);
// The same for a class whose equal parameters (two equal cutoffs) name equal columns: a repeated
// name passes when its columns hold the same values, null for null and NaN for NaN.
void check_repeated_columns_agree(const std::optional<FittedColumns>& columns);
// The map the fitted-data readers look columns up in.
StateColumns state_columns_from(FittedColumns&& columns);
// Whether the member "fitted" is the literal true.
bool read_fitted_flag(const json::Value& object);

// The columns of a record batch, which must all be Float64 ("column {} is not float64").
FittedColumns fitted_columns_from_batch(const columnar::RecordBatch& batch);

struct ModelFile {
    columnar::RecordBatch batch;
    std::string state_json;
};
// One nullable Float64 field per column, named after it, in column order.
std::vector<columnar::Field> float64_fields_for_names(const FittedColumns& columns);
// Reads a model Parquet file whole; file errors raise FileError or InvalidInput. `while_reading`, when
// given, is called with the row count the footer declares (when the file's size could hold it) and the
// free memory the columns are sized against, and runs on another worker while the columns are decoded:
// it must call no Python. What it throws is dropped.
ModelFile read_model_parquet(const std::string& path,
                             const std::function<void(std::int64_t rows, std::uint64_t memory)>& while_reading = {});
// Writes the columns as nullable Float64 columns and the text as the schema metadata `orvanta`.
void write_model_parquet(const std::string& path, ModelState&& state);

// ---- the families ----

template <class S>
ModelState build_state(std::string_view type, const typename S::Value& value) {
    std::optional<FittedColumns> columns = S::fitted_columns(value);
    std::string record;
    {
        json::Writer w(record);
        S::serialize(value, w);
    }
    std::string text = wrap_model_json(type, columns ? R"(,"fitted":true)" : R"(,"fitted":false)", record);
    return ModelState{std::move(text), std::move(columns)};
}

template <class S, class... Prepared>
typename S::Value restore_state(std::string_view type, std::string_view text, std::optional<FittedColumns> columns,
                                Prepared*... prepared) {
    // Unequal columns are refused before the text is looked at, fitted or not.
    check_column_lengths(columns);
    if constexpr (requires { requires S::kRepeatedColumnsAgree; })
        check_repeated_columns_agree(columns);
    else
        check_column_names(columns);
    const json::Value object = parse_model_json_envelope(text, type);
    const bool fitted = read_fitted_flag(object);
    typename S::Value value = S::read_params(without_envelope_members(object));
    // What the constructor and `fit` would refuse is refused here, before the object exists.
    if constexpr (requires { typename S::ReadFacts; }) {
        std::optional<typename S::ReadFacts> facts;
        if (columns && fitted) facts = S::read_fitted(value, state_columns_from(std::move(*columns)), prepared...);
        S::check(value, facts ? &*facts : nullptr);
    } else {
        if (columns && fitted) S::read_fitted(value, state_columns_from(std::move(*columns)), prepared...);
        S::check(value);
    }
    return value;
}

template <class S>
void write_state_parquet(std::string_view type, const typename S::Value& value, const std::string& path) {
    write_model_parquet(path, build_state<S>(type, value));
}

template <class S>
typename S::Value read_state_parquet(std::string_view type, const std::string& path) {
    if constexpr (requires { typename S::Prepared; }) {
        std::optional<typename S::Prepared> prepared;
        ModelFile file = read_model_parquet(
            path, [&](std::int64_t rows, std::uint64_t memory) { prepared = S::prepare(rows, memory); });
        FittedColumns columns = fitted_columns_from_batch(file.batch);
        return restore_state<S>(type, file.state_json, std::move(columns),
                                prepared ? &*prepared : static_cast<typename S::Prepared*>(nullptr));
    } else {
        ModelFile file = read_model_parquet(path);
        FittedColumns columns = fitted_columns_from_batch(file.batch);
        return restore_state<S>(type, file.state_json, std::move(columns));
    }
}

}  // namespace orvanta::py
