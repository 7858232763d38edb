/*
 * Moves estimation data between Python arguments, stored columns and the engine's records, and
 * guards the inputs of a summary. Python coordinates, values, weights and holes are validated as
 * full-length rows, then thinned together to one `SampleFit`. Samples, weights and diagnostics are
 * also written as named columns and read back, with absence of an optional part expressed by a
 * missing column. The remaining functions check discretization, search passes and memory use, and
 * build Python objects for results.
 */
#include "orvanta/py/estimation/summary.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <thread>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/transforms/despike.hpp"

namespace orvanta::py::estim {

namespace {

constexpr double kSummaryNaN = std::numeric_limits<double>::quiet_NaN();

// The order is shared with `diagnostic_list`: index i must mean the same quantity in both, or
// columns would be stored under the wrong names.
const char* const kDiagnosticNames[6] = {"n_samples",     "pass",          "n_holes",
                                         "mean_distance", "max_samples_reached", "n_order_violations"};

// Gives loops access to the fields by index; `i` must be below 6, as nothing checks it. The
// pointer refers into `d` and lives no longer than it.
std::vector<double>* diagnostic_list(TargetDiagnostics& d, std::size_t i) {
    std::vector<double>* lists[6] = {&d.n_samples,     &d.pass,          &d.n_holes,
                                     &d.mean_distance, &d.max_samples_reached, &d.n_order_violations};
    return lists[i];
}

// Wraps each number as a present entry, so a NaN stays a present NaN here and does not become a
// null.
StateColumn all_present(const std::vector<double>& values) { return StateColumn(values.begin(), values.end()); }

}  // namespace

std::vector<std::vector<double>> read_named_state_columns(const std::vector<std::string>& names,
                                                          const StateColumns& columns) {
    std::vector<std::vector<double>> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(get_state_float_column(columns, name));
    return out;
}

void diagnostics_columns(FittedColumns& columns, const std::optional<TargetDiagnostics>& diagnostics) {
    if (!diagnostics) return;
    // A copy is needed because `diagnostic_list` takes a mutable reference.
    TargetDiagnostics d = *diagnostics;
    for (std::size_t i = 0; i < 6; ++i) columns.push_back({kDiagnosticNames[i], all_present(*diagnostic_list(d, i))});
}

// The first column decides whether diagnostics exist at all: if it is missing or holds a null, the
// result is empty and the other columns are not looked at. Once it reads whole, the other five are
// fetched by name.
std::optional<TargetDiagnostics> read_diagnostics_columns(const StateColumns& columns) {
    auto first = columns.find(kDiagnosticNames[0]);
    if (first == columns.end()) return std::nullopt;
    TargetDiagnostics d;
    d.n_samples.reserve(first->second.size());
    for (const auto& v : first->second) {
        if (!v) return std::nullopt;
        d.n_samples.push_back(*v);
    }
    for (std::size_t i = 1; i < 6; ++i) *diagnostic_list(d, i) = get_state_float_column(columns, kDiagnosticNames[i]);
    return d;
}

Ref summary_diagnostics_table(const TargetDiagnostics& diagnostics, const std::vector<double>& correction) {
    TargetDiagnostics d = diagnostics;
    std::vector<std::pair<std::string, columnar::ArrayPtr>> arrays;
    auto add = [&](const char* name, std::vector<double> values) {
        arrays.emplace_back(name, columnar::make_float64_array_nan_null(std::move(values)));
    };
    // Only five go in by loop because "correction" sits before the last diagnostic in the table.
    // The lists are moved out of the local copy, leaving the caller's diagnostics intact.
    for (std::size_t i = 0; i < 5; ++i) add(kDiagnosticNames[i], std::move(*diagnostic_list(d, i)));
    add("correction", correction);
    add(kDiagnosticNames[5], std::move(d.n_order_violations));
    return new_table_object(columnar::RecordBatch::from_columns(arrays));
}

void weight_column(FittedColumns& columns, const std::optional<std::vector<double>>& weights) {
    if (weights) columns.push_back({"weight", all_present(*weights)});
}

// Without samples no columns are returned, even if weights are given, so a weight column is never
// written alone.
FittedColumns sample_and_weight_columns(const std::optional<estimation::SampleRecords>& samples,
                                        const std::optional<std::vector<double>>& weights) {
    FittedColumns out;
    if (!samples) return out;
    out = build_sample_table(*samples);
    weight_column(out, weights);
    return out;
}

std::pair<estimation::SampleRecords, std::optional<std::vector<double>>> read_sample_and_weight_columns(
    const StateColumns& columns, bool null_is_error) {
    std::optional<std::vector<double>> weights = read_weight_column(columns, null_is_error);
    estimation::SampleRecords samples = read_sample_table(columns);
    // Weights pair with samples by row, so unequal lengths are refused; missing weights are
    // accepted.
    if (weights && weights->size() != samples.size()) raise_invalid("columns differ in length");
    return {std::move(samples), std::move(weights)};
}

// A missing column means no weights. A null either raises or, when `null_is_error` is false,
// discards the whole column, so [0.5, null, 0.2] yields no weights rather than two.
std::optional<std::vector<double>> read_weight_column(const StateColumns& columns, bool null_is_error) {
    auto it = columns.find("weight");
    if (it == columns.end()) return std::nullopt;
    std::vector<double> out;
    out.reserve(it->second.size());
    for (const auto& v : it->second) {
        if (!v) {
            if (null_is_error) raise_invalid("null in column weight");
            return std::nullopt;
        }
        out.push_back(*v);
    }
    return out;
}

// Checks run on all rows as given; only then are duplicates dropped. Values, weights and hole
// codes must therefore stay aligned with `points` by row index until `kept` is applied to them
// all.
SampleFit read_value_samples(PyObject* coords, PyObject* values_arg, PyObject* weights_arg, PyObject* holes_arg,
                             bool despike) {
    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    Ref values_ref = resolve_column_argument(coords, values_arg, "values");
    std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    check_value_count(n, values.size(), "values");
    // Despiking runs before duplicates are dropped, so `radii` and the values are both based on
    // the full set of points. The single variable is wrapped in a list and taken back out at index
    // 0.
    if (despike) {
        const std::vector<double> radii = transforms::default_despike_radii(points);
        std::vector<std::vector<double>> variables{std::move(values)};
        values = std::move(transforms::despike_values(points, variables, radii, 0).at(0));
    }
    std::optional<std::vector<double>> weights;
    if (weights_arg) {
        Ref w = resolve_column_argument(coords, weights_arg, "weights");
        weights = extract_optional_finite_f64_vector(w.get(), "weights");
        if (weights) {
            check_value_count(n, weights->size(), "weights");
            double sum = 0;
            for (double x : *weights) {
                if (x < 0) raise_invalid("weights must be >= 0 and not all 0");
                sum += x;
            }
            // The sum starts at 0 and negatives are already refused, so this catches weights that
            // are all zero as well as an empty list.
            if (!(sum > 0)) raise_invalid("weights must be >= 0 and not all 0");
        }
    }
    std::optional<HoleIds> holes;
    if (holes_arg) {
        Ref h = resolve_column_argument(coords, holes_arg, "holes");
        holes = extract_hole_ids(h.get(), n);
    }
    // `kept` holds row indices into the original arrays. Hole ids take part in the decision when
    // holes are given.
    const std::vector<std::size_t> kept = drop_duplicate_locations(points, holes ? &holes->ids : nullptr, nullptr);
    SampleFit fit;
    fit.samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        // The record stores the code, while the duplicate search above used the ids. Without holes
        // the field keeps its default.
        if (holes) s.hole = holes->codes[i];
        s.x = points[i][0];
        s.y = points[i][1];
        s.z = points[i][2];
        s.value = values[i];
        fit.samples.push_back(s);
    }
    // Uses the same indices as the samples, so weight k still belongs to sample k.
    if (weights) fit.weights = take_values_at(std::move(*weights), kept);
    return fit;
}

// The type is tested first because `PyTuple_Size` reports an error on anything else. Items are
// borrowed references, so none is released here. A zero is not refused at this point;
// `read_target_discretization` does that.
estimation::Discretization to_discretization(PyObject* disc) {
    if (!PyTuple_Check(disc))
        py::raise_wrong_kind("discretization", disc, "a tuple");
    if (PyTuple_Size(disc) != 3)
        py::raise_argument_error("discretization", "expected tuple of length 3, but got tuple of length " +
                                                   std::to_string(PyTuple_Size(disc)));
    return {to_u64(PyTuple_GetItem(disc, 0), "discretization"), to_u64(PyTuple_GetItem(disc, 1), "discretization"),
            to_u64(PyTuple_GetItem(disc, 2), "discretization")};
}

// A null `disc` means none was requested. The tuple is parsed before the targets are examined, so
// a malformed tuple is reported first, and `value` is called only once the targets are known to be
// a block model. For example, (2, 2, 0) on a block model raises "discretization must be positive".
std::optional<std::vector<estimation::Point3>> read_target_discretization(PyObject* targets, PyObject* disc) {
    if (!disc) return std::nullopt;
    const estimation::Discretization d = to_discretization(disc);
    if (!BlockModelClass::is_instance(targets)) raise_invalid("discretization needs BlockModel targets");
    if (d.nx == 0 || d.ny == 0 || d.nz == 0) raise_invalid("discretization must be positive");
    const core::BlockModel& model = BlockModelClass::value(targets);
    if (std::holds_alternative<core::SubblockedLayout>(model.layout()))
        raise_invalid("discretization needs a regular or masked BlockModel");
    if (auto e = estimation::discretization_error(d)) throw *e;
    return estimation::rotated_offsets(d, model);
}

void validate_passes(std::span<const estimation::Search> passes) {
    for (const estimation::Search& s : passes) s.validate();
}

void check_summary_memory(std::size_t targets, std::size_t thresholds, std::size_t cutoffs, std::size_t quantiles) {
    // A cutoff counts as two columns, a threshold or quantile as one: 2 thresholds, 1 cutoff and 1
    // quantile make 5. Doubles keep the products below from wrapping around as integers would.
    const double columns = static_cast<double>(thresholds) + 2.0 * static_cast<double>(cutoffs) +
                           static_cast<double>(quantiles);
    // Each column is built by the engine and copied once into its array; every worker holds a
    // distribution over the thresholds, cutoffs and quantiles of its target.
    const double workers = std::max(1u, std::thread::hardware_concurrency());
    // With 5 columns, 1000 targets and 8 workers this is 5 * (16000 + 64) + 8 * 64 * 5 = 82880
    // bytes.
    const double bytes = columns * (2.0 * 8.0 * static_cast<double>(targets) + 64.0) + workers * 64.0 * columns;
    // Before the targets are read, their count is left out (0): the figure is then a lower bound.
    const std::string of = targets ? "of " + std::to_string(targets) + " targets " : std::string();
    check_available_memory(bytes, "a summary " + of + "at " + std::to_string(thresholds) + " thresholds, " +
                                      std::to_string(cutoffs) + " cutoffs and " + std::to_string(quantiles) +
                                      " quantiles");
}

// The class is looked up by name at each call, and the arguments are passed by position only.
Ref call_estimation_class(const char* class_name, std::vector<Ref>&& args) {
    Ref module = check(PyImport_ImportModule("orvanta.estimation"));
    Ref cls = check(PyObject_GetAttrString(module.get(), class_name));
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    for (std::size_t i = 0; i < args.size(); ++i)
        check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), args[i].release()));
    return check(PyObject_Call(cls.get(), tuple.get(), nullptr));
}

Ref float_list(std::span<const double> values) {
    // A new list has null slots, so each must be filled before the list is handed out. An empty
    // span gives an empty list.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), host_float(values[i]).release()));
    return list;
}

}  // namespace orvanta::py::estim
