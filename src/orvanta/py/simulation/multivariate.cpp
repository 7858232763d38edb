/*
 * Fits and runs simulations of several variables carried by decorrelated factors. Construction
 * turns each simulator into a factor and keeps the transform object as a template. fit then thins
 * the samples, fits a new decorrelation to the complete ones and stores either factor columns or,
 * when an imputer is used, the raw rows. simulate refuses to run before a fit; it gathers targets
 * and options while it has the GIL, and hands the computation to the simulation core without it.
 * fit takes the object exclusively while simulate and repr share it, so stored samples are not
 * replaced under a running simulation.
 */
#include "orvanta/py/simulation/multivariate.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/factors.hpp"
#include "orvanta/py/simulation/multivariate_state.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/transforms/decorrelation.hpp"
#include "orvanta/py/transforms/imputer.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/simulation/summary_rows.hpp"

namespace orvanta::py::sim {

using simulation::Factor;
using simulation::MultivariateSamples;

namespace {

constexpr const char* kWrongTransform = "transform must be a PCA, MAF, StepwiseConditional or PPMT";

MultivariateValue& multivariate_value_of(PyObject* self) { return MultivariateClass::value(self); }

std::vector<Ref> read_simulators(PyObject* obj) {
    // A str is itself a sequence and would pass the next check, to be read letter by letter, so it
    // is refused first.
    if (PyUnicode_Check(obj)) raise_argument_error("simulators", "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj))
        raise_wrong_kind("simulators", obj, "a sequence");
    check_item_sequence(obj, "simulators");
    return read_iterable(obj, [](PyObject* item) { return Ref::borrow(item); });
}

PyObject* multivariate_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(MultivariateClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        PyObject* transform = a[0];
        const std::vector<Ref> simulators = read_simulators(a[1]);
        if (!tf::is_decorrelation_transform(transform)) raise_invalid(kWrongTransform);
        if (simulators.empty()) raise_invalid("need one simulator per factor");
        // The value is completed before the object is allocated, so a simulator that cannot become
        // a factor raises with no half-built object left behind.
        MultivariateValue v;
        for (const Ref& s : simulators) v.factors.push_back(factor_from_simulator(s.get()));
        v.transform = Ref::borrow(transform);
        return Ref::steal(MultivariateClass::alloc_with(t, std::move(v)));
    });
}

// ---- fit ----

// A list or tuple of texts names columns of `coords`; any other value holds the values.
std::optional<std::vector<std::string>> column_names(PyObject* data) {
    if (!PyList_Check(data) && !PyTuple_Check(data)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(data);
    // An empty list names no column and goes on to the matrix reader; callers can therefore count
    // on at least one name in a returned list.
    if (n <= 0) return std::nullopt;
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = check(PySequence_GetItem(data, i));
        // One item that is not text makes the whole list values: ["a", 1.0] goes to the matrix
        // reader and is never half-read as names.
        if (!PyUnicode_Check(item.get())) return std::nullopt;
        out.push_back(to_text(item.get(), "data"));
    }
    return out;
}

// An infinity counts as missing here and in any_present: [1, inf] is not complete but still has a
// variable present, and [nan, inf] has none.
bool all_present(const std::vector<double>& row) {
    return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}
bool any_present(const std::vector<double>& row) {
    return std::any_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}

// Copies the picked elements in the order of `at`, without range checks. The indices must refer to
// the very list passed: in the fit, `kept` indexes the input rows, while `complete` and `retained`
// index the already thinned ones.
template <class T>
std::vector<T> take(const std::vector<T>& v, const std::vector<std::size_t>& at) {
    std::vector<T> out;
    out.reserve(at.size());
    for (std::size_t i : at) out.push_back(v[i]);
    return out;
}

// The span only views the vector inside the optional, so the optional must be a variable that
// outlives the call it is passed to.
template <class T>
std::optional<std::span<const T>> multivariate_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// None drops incomplete samples; the other two keep partly filled ones and differ only in whether
// the imputer is fitted with default options or with those of the GaussianImputer passed in.
enum class Impute { None, Default, Options };

// Three index lists thin the samples: `kept` by missing values, then `complete` for fitting the
// transform and `retained` for conditioning, both drawn from `kept`. With imputation, the rows [1,
// 2], [nan, 3], [nan, nan] give kept {0, 1} and complete {0}; retained is {0, 1} if those two lie
// at different locations.
Ref multivariate_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(MultivariateClass::borrow(self));
    MultivariateValue& model = multivariate_value_of(self);
    const std::size_t m = model.factors.size();
    PyObject* coords = a[0];
    PyObject* data = a[1];
    PyObject* weights_arg = a.optional(2);
    PyObject* holes_arg = a.optional(3);
    PyObject* impute_arg = a.optional(4);

    // 1. The imputer, held shared until the fit ends.
    Impute impute = Impute::None;
    // Declared outside the branch because the imputer's options are read only in step 11; a hold
    // made inside the `if` would have ended by then.
    std::optional<BorrowState::Shared> imputer_hold;
    if (impute_arg) {
        if (tf::ImputerClass::is_instance(impute_arg)) {
            imputer_hold.emplace(tf::ImputerClass::borrow(impute_arg));
            impute = Impute::Options;
        } else if (PyBool_Check(impute_arg)) {
            impute = impute_arg == Py_True ? Impute::Default : Impute::None;
        } else {
            raise_invalid("impute must be a bool or a GaussianImputer");
        }
    }

    // 2, 3. Units and rows of variables. Nothing is recorded on the model before the fit succeeds.
    const std::optional<std::vector<std::string>> named = column_names(data);
    std::vector<std::optional<std::string>> units;
    std::vector<std::vector<double>> rows;
    if (named) {
        const std::vector<std::string>& names = *named;
        for (const auto& name : names) {
            Ref text = host_text(name);
            // One entry is pushed per name, in column order, so units[v] belongs to variable v.
            // When the data is an array the list stays empty.
            units.push_back(kept_unit(find_carried_unit(text.get(), coords), "data"));
        }
        std::vector<std::vector<double>> columns;
        for (const auto& name : names) {
            Ref column = lookup_named_column(coords, name, "data");
            columns.push_back(extract_f64_vector(column.get(), "data"));
        }
        // A list of names is never empty here, so front() exists. Its length is the one the other
        // columns must match before they are transposed into rows.
        const std::size_t n = columns.front().size();
        for (const auto& c : columns) check_value_count(n, c.size(), "data");
        rows.assign(n, std::vector<double>(columns.size()));
        for (std::size_t j = 0; j < columns.size(); ++j)
            for (std::size_t i = 0; i < n; ++i) rows[i][j] = columns[j][i];
    } else {
        rows = extract_f64_matrix(data, "data");
    }

    // 4, 5. Shape and coordinates.
    for (const auto& r : rows)
        if (r.size() != m) raise_invalid("data must have " + std::to_string(m) + " columns, one per simulator");
    // Coordinates, and below them weights, are read and checked for every input row before any is
    // dropped, so a refused value ends the fit even on a sample that would have gone anyway.
    const Points points = extract_finite_coordinates(coords);
    check_value_count(points.size(), rows.size(), "data");
    const std::size_t n = rows.size();

    // 6, 7. Weights and holes.
    std::optional<std::vector<double>> weights;
    if (weights_arg) {
        Ref column = resolve_column_argument(coords, weights_arg, "weights");
        weights = extract_finite_f64_vector(column.get(), "weights");
        check_value_count(n, weights->size(), "weights");
    }
    std::optional<HoleIds> holes;
    if (holes_arg) {
        Ref column = resolve_column_argument(coords, holes_arg, "holes");
        holes = extract_hole_ids(column.get(), n);
    }

    // 8. Samples kept: every variable present, or with imputation at least one.
    std::vector<std::size_t> kept;
    // Indices are collected in ascending order, so the kept samples stay in input order, which
    // matters later when one of several samples at a location is chosen.
    for (std::size_t i = 0; i < n; ++i)
        if (impute != Impute::None ? any_present(rows[i]) : all_present(rows[i])) kept.push_back(i);
    if (const std::size_t dropped = n - kept.size(); dropped > 0) {
        const std::string text = std::to_string(dropped) + " samples miss " +
                                 (impute != Impute::None ? "every" : "a") + " variable; dropped them";
        // Under a filter that turns warnings into errors PyErr_WarnEx fails; checking its status
        // ends the fit there, with the model still untouched.
        check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
    }
    std::vector<std::vector<double>> kept_rows = take(rows, kept);
    // The imputer only fills NaN; an infinity marks a missing value just as well.
    for (auto& r : kept_rows)
        for (double& v : r)
            if (!std::isfinite(v)) v = std::nan("");
    const Points kept_points = take(points, kept);
    std::optional<std::vector<double>> kept_weights;
    if (weights) kept_weights = take(*weights, kept);

    // 9. The transform, fitted afresh to the complete kept samples.
    std::vector<std::size_t> complete;
    for (std::size_t i = 0; i < kept_rows.size(); ++i)
        if (all_present(kept_rows[i])) complete.push_back(i);
    // The transform needs full rows. Without imputation every kept row is complete and this
    // selects them all; with it, partly filled rows are left out here but still reach the imputer
    // and the conditioning samples.
    const std::vector<std::vector<double>> complete_rows = take(kept_rows, complete);
    const Points complete_points = take(kept_points, complete);
    std::optional<std::vector<double>> complete_weights;
    if (kept_weights) complete_weights = take(*kept_weights, complete);
    transforms::Decorrelation decorrelation = tf::fit_decorrelation_from_transform(
        model.transform.get(), complete_rows, multivariate_opt_span(complete_weights), complete_points);

    // 10. One sample per location conditions the simulation.
    std::optional<std::vector<std::string>> kept_ids;
    if (holes) kept_ids = take(holes->ids, kept);
    const std::vector<std::size_t> retained = drop_duplicate_locations(kept_points, kept_ids ? &*kept_ids : nullptr, nullptr);

    MultivariateSamples fit;
    // 11. The imputer sees every kept sample, duplicates included.
    if (impute == Impute::Default)
        fit.imputer =
            transforms::fit_gaussian_imputer_default(kept_rows, multivariate_opt_span(kept_weights));
    else if (impute == Impute::Options)
        fit.imputer = tf::fit_gaussian_imputer_from_options(tf::ImputerClass::value(impute_arg), kept_rows,
                                                            multivariate_opt_span(kept_weights));

    // 12, 13. The retained samples.
    std::vector<std::vector<double>> retained_rows = take(kept_rows, retained);
    // Coordinates, rows or factors, weights and hole codes are all taken through the same
    // `retained` list, which keeps entry i of each on the same sample.
    fit.coords = take(kept_points, retained);
    if (fit.imputer) {
        // Factor values depend on how the gaps are filled, which changes with the realization, so
        // the raw rows are stored and the m factor columns are left empty.
        fit.rows = std::move(retained_rows);
        fit.factor_columns.assign(m, {});
    } else {
        // Without gaps the factors are fixed, so they are computed once here and turned from one
        // row per sample into one column per factor, the layout each factor's simulation
        // conditions on.
        const auto factor_rows = decorrelation.transform(retained_rows);
        fit.factor_columns.assign(m, std::vector<double>(factor_rows.size()));
        for (std::size_t i = 0; i < factor_rows.size(); ++i)
            for (std::size_t j = 0; j < m; ++j) fit.factor_columns[j][i] = factor_rows[i][j];
    }
    if (kept_weights) fit.weights = take(*kept_weights, retained);
    // Codes still follow the input rows, so they go through both selections: with kept {0, 2, 5}
    // and retained {0, 2}, the codes of input rows 0 and 5 remain.
    if (holes) fit.holes = take(take(holes->codes, kept), retained);
    // Moved only now because the factor rows above are still computed from the local transform.
    fit.decorrelation = std::move(decorrelation);

    model.fit = std::move(fit);
    // Replaced together with the fit: fitting again from a plain array clears units left by an
    // earlier fit from named columns.
    model.units = std::move(units);
    return Ref::borrow(self);
}
constexpr EntryDef multivariate_fit_def{
    "fit($self, coords, data, *, weights=None, holes=None, impute=None)\n--\n\n"
    "Fits the transform afresh to the samples and maps them to factors, one\n"
    "per simulator. `data`: column names of `coords` (their units go to the\n"
    "summaries) or an (n, variables) array or Table. `weights` and `holes`:\n"
    "values or column names. Samples missing a variable are dropped, or, with\n"
    "`impute` (True, or a GaussianImputer for its options), kept and filled\n"
    "afresh in every realization. Of several samples at one location only the\n"
    "first conditions the simulation. A failed fit leaves the model as it was.\n"
    "Returns the model.",
    &multivariate_fit};

// ---- simulate ----

std::optional<simulation::SummaryRows> rows_from_blocks(PyObject* targets, std::span<const variogram::Point3> nodes,
                                                        const core::BlockModel* blocks) {
    // Null means no block averaging; the summaries then have one row per node.
    if (!blocks) return std::nullopt;
    std::optional<std::vector<double>> volumes;
    // Only a BlockModel target has cell volumes to pass on; for points or a PointSet the optional
    // stays null.
    if (BlockModelClass::is_instance(targets)) volumes = downcast_block_model(targets, "targets").volumes();
    return simulation::block_summary_rows(nodes, multivariate_opt_span(volumes), *blocks);
}

// Number of whole realizations the summaries store for each row, used only for the memory figure.
// A selection by index counts its entries as listed; any kind other than All and Indices counts as
// none.
std::uint64_t kept_count(const simulation::KeepSelection& keep, std::uint64_t n) {
    switch (keep.kind) {
        case simulation::KeepSelection::Kind::All: return n;
        case simulation::KeepSelection::Kind::Indices: return keep.indices.size();
        default: return 0;
    }
}

Ref multivariate_simulate(PyObject* self, const Args& a) {
    PyObject* targets = a[0];
    const std::uint64_t n = a.optional(1) ? to_u64(a[1], "n") : 100;
    const std::uint64_t seed = a.optional(2) ? to_u64(a[2], "seed") : 0;
    // Cutoffs and quantiles that are not passed keep the defaults of SummaryOptions.
    simulation::SummaryOptions options;
    if (a.optional(3)) options.cutoffs = to_f64_list(a[3], "cutoffs");
    if (a.optional(4)) options.quantiles = to_f64_list(a[4], "quantiles");
    PyObject* keep = a.optional(5);
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.optional(6));
    const core::BlockModel* blocks = nullptr;
    if (PyObject* b = a.optional(7)) {
        if (!BlockModelClass::is_instance(b)) raise_argument_type("blocks", b, "BlockModel");
        blocks = &downcast_block_model(b, "blocks");
    }

    // Lasts until the return and so covers the stretch without the GIL, when another thread could
    // call fit and replace the samples being read. Being shared, it still lets several simulations
    // run on the same model.
    BorrowState::Shared hold(MultivariateClass::borrow(self));
    const MultivariateValue& model = multivariate_value_of(self);
    if (!model.fit) raise_invalid("simulator is not fitted; call fit first");
    const Points points = extract_target_coordinates(targets);
    const std::vector<variogram::Point3> nodes(points.begin(), points.end());
    const std::optional<simulation::SummaryRows> rows = rows_from_blocks(targets, nodes, blocks);
    std::optional<estimation::LocalAnisotropy> at_nodes;
    if (field) {
        for (const Factor& f : model.factors)
            if (!std::holds_alternative<simulation::SgsFactor>(f)) raise_invalid("anisotropy needs SGS for every factor");
        // The field is evaluated at the nodes while the GIL is held, so the run reads this local
        // result and not the Python object's field.
        at_nodes = field->at(nodes);
    }
    options.keep = extract_keep_selection(keep);

    // What the summaries keep grows with n: refused up front rather than failing part way.
    const double m = static_cast<double>(model.factors.size());
    // With blocks the summaries are stored per block row, but each realization in flight still
    // needs every node, hence the separate node term in the figure below.
    const double summary_rows = static_cast<double>(rows ? rows->row_count : nodes.size());
    // hardware_concurrency may return 0 when the count is unknown; the floor of 8 covers that case
    // too.
    const double in_flight = std::max(8.0, static_cast<double>(std::thread::hardware_concurrency()));
    // Computed in doubles so that a huge n cannot wrap round to a small figure. Any quantile at
    // all costs n values per row, however many are asked for. For 2 factors, 1000 nodes without
    // blocks, n = 100, one cutoff, no quantiles, nothing kept and 8 in flight: 16 * (1000 * 4 +
    // 100 * 2 + 16 * 1000) = 323200 bytes.
    const double bytes =
        8.0 * m *
        (summary_rows * ((options.quantiles.empty() ? 0.0 : static_cast<double>(n)) +
                         static_cast<double>(kept_count(options.keep, n)) + 2.0 * (1.0 + options.cutoffs.size())) +
         static_cast<double>(n) * (1.0 + options.cutoffs.size()) + 2.0 * in_flight * static_cast<double>(nodes.size()));
    // Checked once the run has refused what it refuses of its inputs and options, against the memory read
    // now: the run touches no Python object.
    const std::uint64_t available = available_memory();
    const auto check_summaries = [&] {
        check_memory_figure(bytes, available, "simulate of " + std::to_string(n) + " realizations");
    };

    const bool batched = simulation::use_batched_driver(model.factors, model.fit->imputer.has_value(), nodes.size());
    // The optional parts are passed as pointers to the locals above, null when absent; those
    // locals live until the return and so outlast the run.
    const simulation::MultivariateTargets on{nodes, at_nodes ? &*at_nodes : nullptr, rows ? &*rows : nullptr};
    std::vector<simulation::ContinuousSummaryData> results;
    {
        // The inner scope ends before the list is built, because creating Python objects needs the
        // GIL back.
        ReleaseGil released;
        results = simulation::multivariate_simulate_allow_threads(model.factors, *model.fit, on, n, seed, options,
                                                                  batched, check_summaries);
    }
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t v = 0; v < results.size(); ++v) {
        SimulationSummaryValue summary;
        summary.data = std::move(results[v]);
        // Units exist only after a fit from column names; otherwise the list is empty and the
        // summary gets no unit.
        if (v < model.units.size()) summary.unit = model.units[v];
        Ref obj = new_simulation_summary_object(std::move(summary));
        // PyList_SetItem takes over the reference, so it is released from the Ref; keeping it
        // would drop it twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(v), obj.release());
    }
    return list;
}
constexpr EntryDef multivariate_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, cutoffs=..., quantiles=..., keep=None, anisotropy=None, "
    "blocks=None)\n--\n\n"
    "Draws `n` realizations of every variable at the targets (points, a\n"
    "PointSet or a BlockModel's block centres): each factor simulated with its\n"
    "own seed, the factors back-transformed together at the nodes, then\n"
    "averaged to `blocks` when given. Returns one SimulationSummary per\n"
    "variable, in column order. `anisotropy` needs SGS for every factor.",
    &multivariate_simulate};

PyObject* multivariate_repr(PyObject* self) {
    return run_entry([&] {
        BorrowState::Shared hold(MultivariateClass::borrow(self));
        const MultivariateValue& v = multivariate_value_of(self);
        return host_text("MultivariateSimulation(factors=" + std::to_string(v.factors.size()) +
                                ", fitted=" + (v.fit ? "true" : "false") + ")");
    });
}

// The state and Parquet methods are supplied by StateMethods, working through MultivariateState.
// Python finds the end of the table by the null entry, which must stay last.
PyMethodDef multivariate_methods[] = {
    method_def<multivariate_fit_def>("fit"),
    method_def<multivariate_simulate_def>("simulate"),
    StateMethods<MultivariateState>::state_method(),
    StateMethods<MultivariateState>::from_state_method(),
    StateMethods<MultivariateState>::to_parquet_method(),
    StateMethods<MultivariateState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first line is more than help text: the constructor parses its signature from it, so the
// parameter names and their order here decide how arguments are read.
const char* MultivariateClass::doc() {
    return "MultivariateSimulation(transform, simulators)\n--\n\n"
           "Several correlated variables simulated through independent factors.\n"
           "`transform` (a PCA, MAF, StepwiseConditional or PPMT) is the template\n"
           "that `fit` fits afresh to the samples; `simulators` holds one SGS or\n"
           "TurningBands per factor, whose variogram and search are copied now.";
}

// The type keeps pointing at the method table after this call, which is why the table is a static
// array and not a local one.
void MultivariateClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&multivariate_new)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&multivariate_repr)});
    slots.push_back({Py_tp_methods, multivariate_methods});
}

void add_class_multivariate_simulation(PyObject* module) { MultivariateClass::add_to(module); }

}  // namespace orvanta::py::sim
