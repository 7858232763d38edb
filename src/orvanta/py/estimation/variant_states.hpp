/*
 * Describes, one stateless struct per Python class, how that class is saved to and restored from
 * Parquet. Each struct ties the class to its C++ value and offers the same static members:
 * constants, serialize and read_params for the JSON parameters, fitted_columns and read_fitted for
 * the columns, and check for the restored value. Restoring goes through read_params, then
 * read_fitted, then check, since some read_fitted methods depend on parameters already in the
 * value. Bodies that only forward to a free function are written inline.
 */
#pragma once

// The persisted states of the kriging variants, the distribution estimators, their summaries and
// the local anisotropy field.

#include "orvanta/py/estimation/cokriging.hpp"
#include "orvanta/py/estimation/disjunctive.hpp"
#include "orvanta/py/estimation/indicator_classes.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/persist/state_methods.hpp"

namespace orvanta::py::estim {

// The first line, closed by "--" and a blank line, is the form from which CPython takes a text
// signature, so it must stay intact when the wording changes. This text serves the three
// estimators whose fit can carry weights.
inline constexpr const char* kSamplesToParquetDoc =
    "to_parquet($self, path)\n--\n\n"
    "Writes samples and weights as Parquet columns and parameters as JSON in\n"
    "the file metadata; `from_parquet` reads it back.";

struct DisjunctiveKrigingState {
    using Class = DisjunctiveKrigingClass;
    using Value = DisjunctiveValue;
    // Names the type in the stored form, so changing the text affects files already written.
    static constexpr const char* kType = "DisjunctiveKriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // Empty optional until the estimator has samples; the parameters alone can still be
    // serialized.
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    // The samples, and their Gaussian values through the stored anamorphosis.
    static void read_fitted(Value& v, const StateColumns& columns);
    // Covers the variogram, the search and any samples; the anamorphosis was already tested in
    // read_params.
    static void check(const Value& v);
};

// The fitted part is two sets of samples, the primary ones and the cosamples, which read_fitted
// separates with the variable count of the stored model.
struct CokrigingState {
    using Class = CokrigingClass;
    using Value = CokrigingValue;
    static constexpr const char* kType = "Cokriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // The sample table, then "variable".
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    // Needs the model that read_params put into v.
    static void read_fitted(Value& v, const StateColumns& columns);
    static void check(const Value& v);
};

// Holds one search per pass and a list of variograms; check goes through both lists and refuses an
// empty search list.
struct MultipleIndicatorKrigingState {
    using Class = MultipleIndicatorKrigingClass;
    using Value = MultipleIndicatorValue;
    static constexpr const char* kType = "MultipleIndicatorKriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kSamplesToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    // Fills v in place through the free function that pairs with the one fitted_columns calls; a
    // change to the columns has to be made in both.
    static void read_fitted(Value& v, const StateColumns& columns) {
        read_fitted_columns_multiple_indicator_kriging(v, columns);
    }
    static void check(const Value& v);
};

// Has the same shape as the multiple-indicator state, but its model carries one variogram.
struct MultigaussianKrigingState {
    using Class = MultigaussianKrigingClass;
    using Value = MultigaussianValue;
    static constexpr const char* kType = "MultigaussianKriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kSamplesToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns) {
        read_fitted_columns_multigaussian_kriging(v, columns);
    }
    static void check(const Value& v);
};

// Besides model and search, the parameters hold an optional scheme, which names the categories,
// and optional domain labels, which the codes in the sample columns index.
struct CategoricalIndicatorKrigingState {
    using Class = CategoricalIndicatorKrigingClass;
    using Value = CategoricalIndicatorValue;
    static constexpr const char* kType = "CategoricalIndicatorKriging";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kSamplesToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v);
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns) {
        read_fitted_columns_categorical_indicator_kriging(v, columns);
    }
    // The longest of the checks, because categories, scheme names, domain codes and labels are
    // stored apart and must agree.
    static void check(const Value& v);
};

// A result and not an estimator: there are no samples or searches, only per-target columns and the
// lists that name them. Cutoffs {1.5, 1.5}, for instance, give two entries under the same column
// names.
struct IndicatorSummaryState {
    using Class = IndicatorSummaryClass;
    using Value = IndicatorSummaryValue;
    static constexpr const char* kType = "IndicatorSummary";
    static constexpr bool kNamed = false;
    // Equal cutoffs or quantiles, which `predict` takes, name equal columns.
    static constexpr bool kRepeatedColumnsAgree = true;
    static constexpr const char* kToParquetDoc = kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v) { return fitted_columns_indicator_summary(v); }
    static void serialize(const Value& v, json::Writer& w);
    // The lists, with one empty per-target column per threshold, cutoff and quantile.
    static Value read_params(const json::Value& object);
    // Needs the lists from read_params, as they tell which columns belong to the summary.
    static void read_fitted(Value& v, const StateColumns& columns) { read_fitted_columns_indicator_summary(v, columns); }
    // No step remains here: read_params creates the column lists from the value lists, so their
    // counts match from the start.
    static void check(const Value&) {}
};

// The proportions are stored as parameters and fix how many probability columns the summary has.
struct CategoricalIndicatorSummaryState {
    using Class = CategoricalIndicatorSummaryClass;
    using Value = CategoricalSummaryValue;
    static constexpr const char* kType = "CategoricalIndicatorSummary";
    static constexpr bool kNamed = false;
    static constexpr const char* kToParquetDoc = kArraysToParquetDoc;
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    static std::optional<FittedColumns> fitted_columns(const Value& v) {
        return fitted_columns_categorical_indicator_summary(v);
    }
    static void serialize(const Value& v, json::Writer& w);
    static Value read_params(const json::Value& object);
    static void read_fitted(Value& v, const StateColumns& columns) {
        read_fitted_columns_categorical_indicator_summary(v, columns);
    }
    // Empty because the counts of categories, proportions and scheme names are already compared in
    // read_params.
    static void check(const Value&) {}
};

// Everything this type holds lives in the columns, so the JSON part is empty and read_fitted
// supplies the complete value.
struct LocalAnisotropyState {
    using Class = LocalAnisotropyClass;
    using Value = estimation::LocalAnisotropy;
    static constexpr const char* kType = "LocalAnisotropy";
    static constexpr bool kNamed = false;
    // Has its own text because the shared ones do not list locations, angles and ratios.
    static constexpr const char* kToParquetDoc =
        "to_parquet($self, path)\n--\n\n"
        "Writes locations, angles and ratios as Parquet columns; `from_parquet`\n"
        "reads them back.";
    static constexpr const char* kFromParquetDoc = py::kFromParquetDoc;

    // "x", "y", "z", "azimuth", "dip", "rake", "semi_ratio", "minor_ratio", "scale".
    static std::optional<FittedColumns> fitted_columns(const Value& v);
    // Still writes an empty object, so the stored form has a parameter object for read_params as
    // with the other types.
    static void serialize(const Value&, json::Writer& w) {
        w.begin_object();
        w.end_object();
    }
    static Value read_params(const json::Value& object);
    // The whole field, through the constructor and the scale setter.
    static void read_fitted(Value& v, const StateColumns& columns);
    // Refuses any location with a NaN or infinite coordinate.
    static void check(const Value& v);
};

}  // namespace orvanta::py::estim
