/*
 * Implements five Python functions around simulated realizations: a bounded Gaussian draw,
 * localization of block grades, correction towards a reference distribution, choice of
 * representative realizations, and the seed of one realization. They share one course: Python
 * arguments are read into C++ values, a routine of the simulation library computes on those, and
 * the result is wrapped as an array, a BlockModel or an integer. Localization, correction and
 * selection release the GIL around the computation, so their reading has to be finished first.
 * Correction and selection also accept a summary object in place of an array and then use its kept
 * realizations.
 */
#include "orvanta/py/simulation/functions.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/shaped.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/simulation/summary_access.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/reference.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/correction.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/panels.hpp"
#include "orvanta/simulation/selection.hpp"
#include "orvanta/simulation/sis.hpp"

namespace orvanta::py::sim {

namespace {

// Runs a reading whose failure only means "try the next form": its error, whatever it is, is dropped.
template <class F>
bool try_reading(F&& read) {
    // The target of a failed reading may be left partly written, so callers must reset or
    // overwrite it before trying the next form.
    try {
        read();
        return true;
    } catch (...) {
        // A C++ exception may come with a pending Python error. Left set, it would disturb the
        // next API call or make a successful return look like a failure. The GIL must be held.
        PyErr_Clear();
        return false;
    }
}

std::uint64_t u64_or(const Args& a, std::size_t i, std::uint64_t fallback, const char* name) {
    return a.optional(i) ? to_u64(a[i], name) : fallback;
}

// The kept realizations of a summary, or none when `obj` is not a summary.
std::optional<RowMatrix> summary_rows(PyObject* obj) {
    const simulation::ContinuousSummaryData* data = simulation_summary_data(obj);
    if (!data) return std::nullopt;
    // A summary without kept realizations is an error and not an empty result; otherwise the
    // callers would go on to read the summary object as an array and report something misleading.
    if (data->kept.empty()) raise_invalid("the summary holds no realizations; simulate with keep=");
    // Returned by value, so callers may move from the rows or change them without touching the
    // summary.
    return data->realizations;
}

Ref gibbs_body(PyObject*, const Args& a) {
    if (!VariogramClass::is_instance(a[2])) raise_argument_type("variogram", a[2], "Variogram");
    const variogram::Variogram model = VariogramClass::value(a[2]).variogram;
    simulation::GibbsOptions options;
    options.iterations = u64_or(a, 3, 200, "iterations");
    options.burn_in = u64_or(a, 4, 50, "burn_in");
    options.seed = u64_or(a, 5, 0, "seed");
    const Points points = extract_finite_coordinates(a[0]);
    const std::vector<std::array<double, 2>> rows = rows_to_bound_pairs(extract_f64_matrix(a[1], "bounds"));
    // Checked before the sampler runs, because it pairs point i with bounds row i.
    check_value_count(points.size(), rows.size(), "bounds");
    std::vector<std::pair<double, double>> bounds;
    bounds.reserve(rows.size());
    for (const auto& r : rows) bounds.emplace_back(r[0], r[1]);
    // Held lock: the sampler is documented to run on the calling thread without releasing it.
    std::vector<double> draw = simulation::gibbs_sample_bounded_gaussian(points, bounds, model, options);
    // The size is read first: inside the call below, the vector could be moved from before the
    // shape is evaluated.
    const auto n = static_cast<Py_ssize_t>(draw.size());
    return numpy_from_f64(std::move(draw), {n});
}
constexpr EntryDef gibbs_def{
    "gibbs(coords, bounds, variogram, *, iterations=200, burn_in=50, seed=0)\n--\n\n"
    "One draw of a standard Gaussian vector at the points, each value within its bounds.\n\n"
    "The correlation between points is the variogram's covariance over its total sill; the draw\n"
    "starts from independent truncated normal values and runs `burn_in` + `iterations` Gibbs\n"
    "sweeps over the points in order, one sweep more when `iterations` is 0.\n\n"
    "coords: (n, 2) or (n, 3) coordinates, a `PointSet` or a `BlockModel` (block centres).\n"
    "bounds: (n, 2) rows of (lower, upper); -inf or inf leave a side open.\n"
    "variogram: a `Variogram` with a finite positive sill.\n"
    "iterations, burn_in: numbers of sweeps.\n"
    "seed: the generator's seed; the same seed gives the same draw.\n\n"
    "Returns a float64 array, one value per point.",
    &gibbs_body};

std::vector<std::optional<double>> ranking_column(const core::BlockModel& smus, const std::string& column) {
    const auto& table = smus.attributes();
    // The column names are collected only on this failing path, so that the error can list what
    // the table does hold.
    if (!table.index_of(column)) {
        std::vector<std::string> names;
        for (const auto& f : table.schema()->fields) names.push_back(f.name);
        raise_missing_column(column, names);
    }
    return core::column_values_as_f64(table, column);
}

Ref localize_body(PyObject*, const Args& a) {
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("smus", a[0], "BlockModel");
    const std::string ranking_name = to_text(a[1], "ranking");
    if (!BlockModelClass::is_instance(a[2])) raise_argument_type("panels", a[2], "BlockModel");
    const std::string name = a.optional(4) ? to_text(a[4], "name") : std::string("localized");
    // These are references into the Python objects, not copies. The caller's arguments keep both
    // objects alive while the GIL is released below.
    const core::BlockModel& smus = BlockModelClass::value(a[0]);
    const core::BlockModel& panels = BlockModelClass::value(a[2]);
    const std::vector<std::optional<double>> ranking = ranking_column(smus, ranking_name);
    const RowMatrix realizations = extract_f64_matrix(a[3], "realizations");
    std::vector<std::optional<double>> grades;
    {
        // Ranking and realizations are plain C++ data by now. For example, a panel with 2 blocks
        // and 3 realizations pools 6 values; if they sort to 1, 2, 3, 4, 5, 6, the lower ranked
        // block gets 2 and the other 5.
        ReleaseGil released;
        grades = simulation::localize_realizations(panels, smus, ranking, realizations);
    }
    // with_column builds another model, so the caller's `smus` stays as it was. Blocks without a
    // grade become nulls in the new column.
    return new_block_model_object(smus.with_column(name, columnar::make_float64_optional_array(grades)));
}
constexpr EntryDef localize_def{
    "localize(smus, ranking, panels, realizations, *, name=\"localized\")\n--\n\n"
    "Localized grades of selective blocks from their simulated realizations.\n\n"
    "Each panel pools the n realizations of the selective blocks it holds, sorts them and gives\n"
    "its block ranked i (ties in row order) the mean of the i-th run of n sorted values.\n\n"
    "smus: a `BlockModel` of selective blocks nesting in the panels.\n"
    "ranking: the column of `smus` that orders the blocks within a panel.\n"
    "panels: a `BlockModel` of panels.\n"
    "realizations: (n, len(smus)) values, one row per realization.\n"
    "name: the column to add or replace (default \"localized\").\n\n"
    "Returns a new `BlockModel`: `smus` with the column, null outside every panel.",
    &localize_body};

Ref correct_distribution_body(PyObject*, const Args& a) {
    const double strength = a.optional(3) ? to_f64(a[3], "strength") : 1.0;
    std::optional<std::vector<std::uint64_t>> selection;
    if (a.optional(4)) selection = to_u64_list(a[4], "realizations");

    RowMatrix rows;
    bool one_estimate = false;
    // The forms are tried from the most specific to the most general: a summary, then one row of
    // values, then a matrix. The matrix reading is not wrapped in try_reading, so its error is the
    // one the user sees when nothing fits.
    if (std::optional<RowMatrix> kept = summary_rows(a[0])) {
        // The vector is extracted before assign runs, so a failed reading leaves rows empty for
        // the matrix form.
        rows = std::move(*kept);
    } else if (try_reading([&] { rows.assign(1, extract_f64_vector(a[0], "values")); })) {
        // Remembered because rows has one row both for a 1-D estimate and for a matrix with a
        // single row, and only the former is returned as 1-D.
        one_estimate = true;
    } else {
        rows = extract_f64_matrix(a[0], "values");
    }

    std::optional<tf::Reference> fitted;
    simulation::EmpiricalReference empirical;
    // A fitted distribution is tried before plain values. Weights are read only inside this
    // branch, so with a fitted reference they are not even checked for type or length.
    if (!try_reading([&] { fitted = tf::extract_reference_distribution(a[1]); })) {
        fitted.reset();
        const std::vector<double> values = extract_f64_vector(a[1], "reference");
        std::optional<std::vector<double>> weights;
        if (a.optional(2)) {
            weights = extract_finite_f64_vector(a[2], "weights");
            // The count is compared with the values as given, before NaN entries are dropped, so
            // the user supplies a weight for those entries too.
            check_value_count(values.size(), weights->size(), "weights");
        }
        std::vector<double> kept_values, kept_weights;
        // A value and its weight are dropped together to keep the two lists aligned: values 1,
        // NaN, 3 with weights 2, 5, 1 become 1, 3 with weights 2, 1.
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isnan(values[i])) continue;
            kept_values.push_back(values[i]);
            if (weights) kept_weights.push_back((*weights)[i]);
        }
        std::optional<std::span<const double>> w;
        // Set only when weights were given, so that an unweighted reference is passed as having no
        // weights and not as having an empty list of them.
        if (weights) w = std::span<const double>(kept_weights);
        empirical = simulation::build_reference_distribution(kept_values, w);
    }
    const transforms::ReferenceDistribution reference =
        fitted ? tf::as_reference_distribution(*fitted) : simulation::as_reference(empirical);

    std::vector<std::vector<double>> corrected;
    {
        ReleaseGil released;
        std::optional<std::span<const std::uint64_t>> s;
        // An omitted selection stays nullopt, which stands for all rows, while an empty list from
        // the user becomes an empty span and remains distinct from it.
        if (selection) s = std::span<const std::uint64_t>(*selection);
        // For 4 values that are not NaN, the lowest has rank 0 and is paired with the reference
        // quantile at 0.5 / 4 = 0.125. If it is 2 and that quantile is 4, strength 0.5 gives 2 +
        // 0.5 * (4 - 2) = 3.
        corrected = simulation::correct_realization_values(rows, reference, strength, s);
    }
    if (one_estimate) {
        // Taking the front row relies on the correction returning a row for the single one put in.
        // The size is read before the row is moved away.
        const auto n = static_cast<Py_ssize_t>(corrected.front().size());
        return numpy_from_f64(std::move(corrected.front()), {n});
    }
    return rows_to_numpy_matrix_from_vec(std::move(corrected));
}
constexpr EntryDef correct_distribution_def{
    "correct_distribution(values, reference, *, weights=None, strength=1.0, realizations=None)\n--\n\n"
    "Realizations, or one estimate, mapped rank by rank onto a reference distribution.\n\n"
    "In each corrected row the value x ranked i of the m values that are not NaN (ties in target\n"
    "order) becomes x + strength * (q - x), q being the reference quantile at (i + 0.5) / m.\n\n"
    "values: a `SimulationSummary` (its kept realizations), one estimate (1-D) or realizations\n"
    "    by targets (2-D).\n"
    "reference: a fitted `KernelDensity`, a fitted one-variable `GaussianMixture`, or reference\n"
    "    values (NaN values are dropped with their weights).\n"
    "weights: one weight per reference value; ignored for a fitted distribution.\n"
    "strength: 0 keeps the values, 1 (default) gives the reference quantiles.\n"
    "realizations: the rows to correct (default all); the others come back unchanged.\n\n"
    "Returns a float64 array shaped as the input: 1-D for one estimate, else (rows, targets).",
    &correct_distribution_body};

Ref select_realizations_body(PyObject*, const Args& a) {
    const std::uint64_t n = to_u64(a[1], "n");
    const std::uint64_t seed = u64_or(a, 2, 0, "seed");
    std::optional<RowMatrix> kept = summary_rows(a[0]);
    // The rows copied out of a summary are moved on, which avoids a second copy of what can be a
    // large matrix.
    const RowMatrix rows = kept ? std::move(*kept) : extract_f64_matrix(a[0], "realizations");
    std::vector<std::uint64_t> medoids;
    {
        ReleaseGil released;
        medoids = simulation::select_realizations_kmedoids(rows, n, seed);
    }
    // The indices count rows of the matrix, so they fit easily in signed 64 bits. For a summary
    // that kept realizations 4, 9 and 12, index 1 means realization 9.
    return numpy_from_i64(std::vector<std::int64_t>(medoids.begin(), medoids.end()));
}
constexpr EntryDef select_realizations_def{
    "select_realizations(realizations, n, *, seed=0)\n--\n\n"
    "Indices of n representative realizations, found by k-medoids.\n\n"
    "Realizations are compared by their Euclidean distance over the targets that are finite in\n"
    "every realization.\n\n"
    "realizations: a `SimulationSummary` (its kept realizations) or (realizations, targets) values.\n"
    "n: the number of realizations to pick, 1 to the number given.\n"
    "seed: the seed of the starting medoids.\n\n"
    "Returns an int64 array of row indices (positions in `kept` for a summary), the medoid of\n"
    "the largest cluster first, ties by index.",
    &select_realizations_body};

Ref realization_seed_body(PyObject*, const Args& a) {
    const std::uint64_t seed = to_u64(a[0], "seed");
    const std::uint64_t k = to_u64(a[1], "k");
    // The unsigned conversion keeps seeds of 2^63 and above positive. The seed comes from the same
    // function that DSS simulate calls for its realization k, so Python code can obtain the seed
    // of a single realization.
    return check(PyLong_FromUnsignedLongLong(simulation::realization_seed(seed, k)));
}
constexpr EntryDef realization_seed_def{
    "_realization_seed(seed, k)\n--\n\n"
    "The seed that every simulator gives realization k of a run seeded with `seed`.",
    &realization_seed_body};

}  // namespace

// These definitions stand outside the unnamed namespace so that other source files can register
// them. Python keeps a pointer to a PyMethodDef for as long as the function object lives, hence
// the static storage.
PyMethodDef gibbs_function = method_def<gibbs_def>("gibbs");
PyMethodDef localize_function = method_def<localize_def>("localize");
PyMethodDef correct_distribution_function = method_def<correct_distribution_def>("correct_distribution");
PyMethodDef select_realizations_function = method_def<select_realizations_def>("select_realizations");
PyMethodDef realization_seed_function = method_def<realization_seed_def>("_realization_seed");

}  // namespace orvanta::py::sim
