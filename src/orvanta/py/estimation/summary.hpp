#pragma once

// What the distribution estimators (indicator, categorical, multigaussian) share: summary column
// names, the per-target diagnostics as fitted columns, the sample table, the fit readers and the
// hand-over to the Python-side cross-validation classes.

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/indicator_run.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/estimation/summary_names.hpp"
#include "orvanta/py/args/state.hpp"
#include "orvanta/py/estimation/sample_table.hpp"
#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/persist/model_state.hpp"

namespace orvanta::py::estim {

// Six per-target lists: n_samples, pass, n_holes, mean_distance, max_samples_reached,
// n_order_violations; NaN where a target was not estimated.
using TargetDiagnostics = estimation::DiagnosticColumns;


using estimation::cdf_column_names;
using estimation::mean_above_column_names;
using estimation::p_above_column_names;
using estimation::quantile_column_names;

// Each named column as floats without nulls, in order; the first failure is raised.
std::vector<std::vector<double>> read_named_state_columns(const std::vector<std::string>& names,
                                                          const StateColumns& columns);

// Appends the six diagnostics columns when present.
void diagnostics_columns(FittedColumns& columns, const std::optional<TargetDiagnostics>& diagnostics);
// Absent when "n_samples" is missing or holds a null; otherwise the other five must be complete.
std::optional<TargetDiagnostics> read_diagnostics_columns(const StateColumns& columns);
// The `diagnostics` getter of the summaries: seven columns with `correction` sixth, NaN as null.
Ref summary_diagnostics_table(const TargetDiagnostics& diagnostics, const std::vector<double>& correction);

// "weight", only when weights are present.
void weight_column(FittedColumns& columns, const std::optional<std::vector<double>>& weights);
// The sample table then "weight" of a fit of values per point; nothing before a fit.
FittedColumns sample_and_weight_columns(const std::optional<estimation::SampleRecords>& samples,
                                        const std::optional<std::vector<double>>& weights);
// Those columns read back; weights of another length than the samples are refused.
std::pair<estimation::SampleRecords, std::optional<std::vector<double>>> read_sample_and_weight_columns(
    const StateColumns& columns, bool null_is_error);
// A missing column gives no weights; a null gives no weights too unless `null_is_error`.
std::optional<std::vector<double>> read_weight_column(const StateColumns& columns, bool null_is_error);

// The stored samples of a fit of values per point, after the duplicate-location rule.
struct SampleFit {
    estimation::SampleRecords samples;
    std::optional<std::vector<double>> weights;
};
// Reads `values` (finite, one per point), optional `weights` (>= 0, not all 0) and `holes`.
// With `despike`, ties among the values are broken first.
SampleFit read_value_samples(PyObject* coords, PyObject* values, PyObject* weights, PyObject* holes,
                             bool despike = false);

// The rotated discretisation offsets of a BlockModel `targets`, with the three refusals in order;
// `disc` is None or a tuple of three non-negative integers.
std::optional<std::vector<estimation::Point3>> read_target_discretization(PyObject* targets, PyObject* disc);
// A tuple of three non-negative integers (argument error naming "discretization" otherwise).
estimation::Discretization to_discretization(PyObject* disc);

// Every pass checked as a constructed search is, so a stored one never divides by a zero count.
void validate_passes(std::span<const estimation::Search> passes);

// Refuses a summary of `targets` rows whose columns (one per threshold, two per cutoff, one per
// quantile) and per-worker distributions would not fit in available memory.
void check_summary_memory(std::size_t targets, std::size_t thresholds, std::size_t cutoffs, std::size_t quantiles);

// `orvanta.estimation.<class_name>(*args)`, imported at every call; Python errors pass unchanged.
Ref call_estimation_class(const char* class_name, std::vector<Ref>&& args);

// A Python list of floats.
Ref float_list(std::span<const double> values);

}  // namespace orvanta::py::estim
