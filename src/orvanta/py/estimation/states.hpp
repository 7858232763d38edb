/*
 * Describes how each of the two kriging classes is saved and restored, as structs holding only
 * type aliases, constants and static functions. Both offer the same member names, so code written
 * against one set of names can serve either. A value is split into fitted columns and JSON
 * parameters; restoring runs `read_params`, then `read_fitted` on the result, then `check`.
 * `ReadFacts` carries what was learned while reading the samples into the check, which may use it
 * to avoid a second pass.
 */
#pragma once

// The persisted states of `_Estimator` and `DualKriging`.

#include "orvanta/py/estimation/dual.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/sample_table.hpp"
#include "orvanta/py/persist/state_methods.hpp"

namespace orvanta::py::estim {

// The sample table, then "drift_{i}" per external-drift variable; none before `fit`.
std::optional<FittedColumns> fitted_columns_estimator(const EstimatorValue& v);
// The constructor's and `fit`'s checks on a restored estimator, with their texts; `facts`, when
// given, are those of its samples as read.
void check_restored_estimator(const EstimatorValue& v, const SampleTableFacts* facts = nullptr);
// The samples, then the external-drift columns the stored method names.
SampleTableFacts read_fitted_columns_estimator(EstimatorValue& v, const StateColumns& columns,
                                               estimation::SampleRecords* prepared = nullptr);

// Holds no state of its own. The estimator work is forwarded to free functions, which take the
// value explicitly and can be called without this struct.
struct EstimatorState {
    using Class = EstimatorClass;
    using Value = EstimatorValue;
    static constexpr const char* kType = "_Estimator";
    // Agrees with the `name` argument in both docstrings below; the other state has false and no
    // such argument.
    static constexpr bool kNamed = true;
    // CPython takes the text up to the `--` line as the call signature and shows the rest as the
    // documentation, so that separator and the blank line after it must stay intact.
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path, name)\n--\n\n"
        "Writes the estimator as class `name`: samples as columns, parameters\n"
        "as JSON in the file metadata.";
    static constexpr const char* kFromParquetDoc = "from_parquet(path, name)\n--\n\n";

    static std::optional<FittedColumns> fitted_columns(const Value& v) { return fitted_columns_estimator(v); }
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    using ReadFacts = SampleTableFacts;
    using Prepared = estimation::SampleRecords;
    static std::optional<Prepared> prepare(std::int64_t rows, std::uint64_t memory) {
        return prepare_sample_records(rows, memory);
    }
    // `v` must come from `read_params`, since the drift columns to read depend on its stored
    // method. A null `prepared` means no records were set up beforehand.
    static ReadFacts read_fitted(Value& v, const StateColumns& columns, Prepared* prepared = nullptr) {
        return read_fitted_columns_estimator(v, columns, prepared);
    }
    static void check(const Value& v, const ReadFacts* facts) { check_restored_estimator(v, facts); }
};

// Unlike the estimator state, this one stores the sample table alone, with no drift columns, so
// its columns can be read without consulting the parameters.
struct DualKrigingState {
    using Class = DualKrigingClass;
    using Value = DualValue;
    static constexpr const char* kType = "DualKriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes samples as Parquet columns and parameters as JSON in the file\n"
        "metadata; `from_parquet` reads it back.";
    // The `py::` qualifier is needed: unqualified, the name would refer to the member being
    // declared here.
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    using ReadFacts = SampleTableFacts;
    using Prepared = estimation::SampleRecords;
    static std::optional<Prepared> prepare(std::int64_t rows, std::uint64_t memory) {
        return prepare_sample_records(rows, memory);
    }
    static ReadFacts read_fitted(Value& v, const StateColumns& columns, Prepared* prepared = nullptr);
    static void check(const Value& v, const ReadFacts* facts);
};

}  // namespace orvanta::py::estim
