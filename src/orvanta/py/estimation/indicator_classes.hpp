/*
 * Declares the value types behind the Python classes for three distribution estimators and their
 * two result classes. Each value struct is plain C++ data, and the matching NativeClass type gives
 * it a Python name, a docstring and type slots. An estimator value keeps its settings beside its
 * fitted data, and the fitted part sits in optionals so that an object can exist before it has
 * samples. The fitted_columns functions turn that part into columns for saved state, and their
 * read_ counterparts put it back into a value whose other members the caller has filled.
 */
#pragma once

// The distribution estimators and their result classes: multiple-indicator, categorical-indicator
// and multigaussian kriging.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/categories.hpp"
#include "orvanta/estimation/categorical.hpp"
#include "orvanta/estimation/indicator_run.hpp"
#include "orvanta/estimation/multigaussian.hpp"
#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/estimation/summary.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

// Multigaussian kriging returns this type as well as the class it is registered with: its predict
// moves the columns in and copies the unit, so a summary does not change when the estimator is
// fitted again.
struct IndicatorSummaryValue {
    estimation::IndicatorSummaryColumns columns;
    std::optional<std::string> unit;
};
struct IndicatorSummaryClass : NativeClass<IndicatorSummaryClass, IndicatorSummaryValue> {
    static constexpr const char* name = "IndicatorSummary";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};
FittedColumns fitted_columns_indicator_summary(const IndicatorSummaryValue& summary);
// Fills the per-target lists of a summary whose thresholds, cutoffs and quantiles are already read.
void read_fitted_columns_indicator_summary(IndicatorSummaryValue& summary, const StateColumns& columns);

// Samples and weights are separate optionals, so "no samples yet" and "samples without weights"
// are distinct states that code reading this value must tell apart.
struct MultipleIndicatorValue {
    estimation::MultipleIndicator model;
    std::vector<estimation::Search> search;
    std::optional<estimation::SampleRecords> samples;
    std::optional<std::vector<double>> weights;
    std::optional<std::string> unit;
};
// The last template argument turns on borrow bookkeeping, which a class needs when its value can
// be replaced in place while another call is reading it. The two summary classes here do not ask
// for it.
struct MultipleIndicatorKrigingClass
    : NativeClass<MultipleIndicatorKrigingClass, MultipleIndicatorValue, true> {
    static constexpr const char* name = "MultipleIndicatorKriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};
FittedColumns fitted_columns_multiple_indicator_kriging(const MultipleIndicatorValue& value);
void read_fitted_columns_multiple_indicator_kriging(MultipleIndicatorValue& value, const StateColumns& columns);

struct CategoricalSummaryValue {
    estimation::CategoricalKrigingResult result;
    std::optional<core::Categories> scheme;
};
struct CategoricalIndicatorSummaryClass
    : NativeClass<CategoricalIndicatorSummaryClass, CategoricalSummaryValue> {
    static constexpr const char* name = "CategoricalIndicatorSummary";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};
FittedColumns fitted_columns_categorical_indicator_summary(const CategoricalSummaryValue& summary);
// Fills a summary whose proportions (K of them) are already read.
void read_fitted_columns_categorical_indicator_summary(CategoricalSummaryValue& summary,
                                                       const StateColumns& columns);

struct CategoricalIndicatorValue {
    estimation::CategoricalIndicator model;
    // Held as SearchRepr, whereas the other two estimators hold plain Search values, so code moved
    // between them has to convert first, as the multigaussian constructor does with
    // require_plain_search.
    std::vector<estimation::persist::SearchRepr> search;
    std::optional<core::Categories> scheme;
    // The fit's domain labels, by code.
    std::optional<std::vector<json::Value>> domains;
    std::optional<estimation::SampleRecords> samples;
    std::optional<std::vector<double>> weights;
};
struct CategoricalIndicatorKrigingClass
    : NativeClass<CategoricalIndicatorKrigingClass, CategoricalIndicatorValue, true> {
    static constexpr const char* name = "CategoricalIndicatorKriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};
// K probability columns of `rows` targets, each of 8 bytes, checked against available memory.
void check_probability_memory(std::uint64_t k, std::uint64_t rows);
FittedColumns fitted_columns_categorical_indicator_kriging(const CategoricalIndicatorValue& value);
// Reads weights and samples and checks them against the model.
void read_fitted_columns_categorical_indicator_kriging(CategoricalIndicatorValue& value,
                                                       const StateColumns& columns);

// The constructor sets model and search; fit then replaces samples, weights and unit together, so
// these three describe the same data. An empty samples is what predict and cross_validate take as
// "not fitted".
struct MultigaussianValue {
    estimation::Multigaussian model;
    std::vector<estimation::Search> search;
    std::optional<estimation::SampleRecords> samples;
    std::optional<std::vector<double>> weights;
    // Unit of the fitted values: predict reads its cutoffs against it and passes it on to the
    // summary. It is empty when the inputs of the last fit carried none.
    std::optional<std::string> unit;
};
struct MultigaussianKrigingClass : NativeClass<MultigaussianKrigingClass, MultigaussianValue, true> {
    static constexpr const char* name = "MultigaussianKriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};
FittedColumns fitted_columns_multigaussian_kriging(const MultigaussianValue& value);
// Restores samples and weights only; model, search and unit are left as the caller set them.
void read_fitted_columns_multigaussian_kriging(MultigaussianValue& value, const StateColumns& columns);

// The registration steps: MultipleIndicatorKriging and IndicatorSummary; CategoricalIndicatorKriging
// and CategoricalIndicatorSummary; MultigaussianKriging.
void add_indicator_classes(PyObject* module);
void add_categorical_indicator_classes(PyObject* module);
void add_multigaussian_class(PyObject* module);

// A Variogram or a non-text sequence of them; `refusal` otherwise.
std::vector<variogram::Variogram> read_variogram_list(PyObject* obj, const char* refusal);

}  // namespace orvanta::py::estim
