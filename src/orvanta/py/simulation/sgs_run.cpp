/*
 * Carries out `SGS.simulate`, from the Python arguments to a summary object. It converts the
 * arguments, checks the fitted simulator against the targets, and then chooses between a shared
 * path over a regular lattice and a random path over points. That choice decides whether target
 * points are listed, whether a batch size is planned and which engine function runs. The engine
 * works without the interpreter lock on inputs that point into locals and into the simulator's
 * value, so both must stay in place until it returns.
 */
#include "orvanta/py/simulation/sgs_run.hpp"

#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/units.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/simulation/sgs_summary.hpp"
#include "orvanta/simulation/shared_path.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::py::sim {

namespace {

template <class T>
simulation::OptSpan<T> sgs_run_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// Indices of the arguments in the text signature.
enum Arg : std::size_t {
    // The order is that of the signature in `sgs_run_simulate_def`, starting at 0 for `targets`. A
    // new keyword must be put at the same place in both, or the later arguments are read under the
    // wrong names.
    kTargets, kN, kSeed, kCutoffs, kQuantiles, kTolerances, kKeep, kAnisotropy, kBlocks, kWindow, kGroups,
    kTrend, kDomains, kDomainColumn, kSecondary, kPath, kBatch, kGradeTonnageCutoffs, kDensity, kTonnage,
    kCategories,
};

enum class Path { Random, Shared };

// An empty result means that the caller left the choice open, which is not the same as asking for
// "shared": only an explicit "shared" turns a blocker into an error.
std::optional<Path> read_path(PyObject* o) {
    if (!o) return std::nullopt;
    const std::string text = to_text(o, "path");
    if (text == "shared") return Path::Shared;
    if (text == "random") return Path::Random;
    raise_invalid("path must be 'shared' or 'random', got " + text);
}

// Empty for targets that are not a BlockModel and for a model from which no regular grid can be
// extracted; both are then simulated as plain points.
std::optional<simulation::TargetLattice> try_target_lattice(PyObject* targets) {
    if (!BlockModelClass::is_instance(targets)) return std::nullopt;
    return simulation::extract_regular_grid(BlockModelClass::value(targets));
}

// The order of the steps decides which error a caller sees when several arguments are wrong:
// conversions first, then the fitted state, units and CRS, then the data at the targets, and the
// path and memory plan last.
Ref sgs_simulate_body(PyObject* self, const Args& a) {
    // The binding layer's conversions, before any of the body's checks.
    const std::uint64_t n = a.given(kN) ? to_u64(a[kN], "n") : 100;
    const std::uint64_t seed = a.given(kSeed) ? to_u64(a[kSeed], "seed") : 0;
    // Both stay empty when not given, and empty lists go on to the engine as the options; no
    // defaults are filled in here.
    std::vector<double> quantiles, tolerances;
    if (a.given(kQuantiles)) quantiles = to_f64_list(a[kQuantiles], "quantiles");
    if (a.given(kTolerances)) tolerances = to_f64_list(a[kTolerances], "tolerances");
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.optional(kAnisotropy));
    PyObject* blocks = read_blocks_argument(a[kBlocks]);
    const std::optional<std::vector<double>> window = read_window_argument(a[kWindow]);
    // Only the type is checked here; the text is dropped, and the argument is read again when the
    // target domains are resolved.
    if (PyObject* c = a.optional(kDomainColumn)) to_text(c, "domain_column");
    std::optional<std::uint64_t> batch;
    if (PyObject* b = a.optional(kBatch)) batch = to_u64(b, "batch");

    // Lasts to the end of the call. `s` and `v` are references into the simulator, and this hold
    // keeps a concurrent `fit` from replacing them while the engine runs without the interpreter
    // lock.
    BorrowState::Shared hold(SgsClass::borrow(self));
    const SgsValue& v = SgsClass::value(self);
    PyObject* targets = a[kTargets];

    // Cutoffs in the fitted unit.
    simulation::SummaryOptions options;
    if (auto c = read_summary_cutoffs(a[kCutoffs], v.unit, "cutoffs")) options.cutoffs = std::move(*c);
    options.grade_tonnage_cutoffs = read_summary_cutoffs(a[kGradeTonnageCutoffs], v.unit, "grade_tonnage_cutoffs");
    options.quantiles = std::move(quantiles);
    options.tolerances = std::move(tolerances);

    // Fitted, the same length unit and CRS as the samples, a known path.
    if (!v.samples) raise_invalid(kNotFitted);
    require_search_passes(v.search);
    const SimulationSamples& s = *v.samples;
    core::check_same_length_unit("samples", v.sample_length_unit, "targets", get_length_unit_attribute(targets));
    check_same_crs_as_object(v.coords_crs, targets, "samples", "targets");
    const std::optional<Path> path = read_path(a.optional(kPath));

    // A lattice for a regular or masked model, else the target points now.
    const std::optional<simulation::TargetLattice> lattice = try_target_lattice(targets);
    // With a lattice the points stay empty for now and the count comes from the grid, so a large
    // model is not expanded into coordinates unless a later step needs them.
    Points points;
    if (!lattice) points = extract_target_coordinates(targets);
    const std::size_t count = lattice ? simulation::count_grid_targets(*lattice) : points.size();

    // Domains, secondary and trend at the targets; the passes against the fitted labels.
    Ref domain_labels = resolve_target_domains_argument(targets, a.optional(kDomains), a.optional(kDomainColumn));
    const auto node_domains = target_domain_codes(v.domains, count, domain_labels.get(), n);
    auto secondary_rows = secondary_at_targets(s.secondary.has_value(), targets, count, n, a.optional(kSecondary));
    // `fit` has already settled the correlation, so the stored value is passed as the given one
    // and the primary scores are left empty. What is needed from the call is the secondary's
    // transform table along with that correlation.
    std::optional<simulation::CollocatedSecondary> secondary;
    if (secondary_rows)
        secondary = simulation::resolve_collocated_correlation(*s.secondary, sgs_run_opt_span(s.weights), {},
                                                               v.correlation);
    const std::vector<estimation::Search> passes = resolve_simulation_passes(v.search, v.domains);
    const auto node_trend = trend_at_targets(s.trend.has_value(), targets, count, a.optional(kTrend));

    // The path: the first blocker decides unless the caller chose.
    std::optional<std::string> blocker;
    // The tests run from the targets to the searches, and the first hit is the one named in the
    // error message. `find_shared_path_blocker` is also told whether the targets have more than
    // one row of domain codes.
    if (!lattice)
        blocker = "targets that are not a regular or masked BlockModel";
    else if (field)
        blocker = "local anisotropy";
    else
        blocker = simulation::find_shared_path_blocker(passes, false, node_domains && node_domains->size() > 1);
    Path chosen = Path::Shared;
    // With local anisotropy, for example, no `path` gives the random path, "random" gives the
    // same, and "shared" raises. Without a blocker, no `path` gives the shared one.
    if (path == Path::Random || (blocker && !path)) {
        chosen = Path::Random;
    } else if (blocker) {
        raise_invalid("path='shared' does not support " + *blocker + "; use path='random'");
    }

    // Block centres when the random path or the summary rows need points: the rows of a window,
    // groups or grade-tonnage inputs over the targets are counted by them too.
    const bool rows_need_points = blocks || window || a.optional(kGroups) || options.grade_tonnage_cutoffs ||
                                  a.optional(kDensity) || a.optional(kTonnage) || a.optional(kCategories);
    // On the shared path without such rows `points` stays empty, and the engine gets its targets
    // from the lattice alone.
    if ((chosen == Path::Random || rows_need_points) && lattice) points = extract_target_coordinates(targets);

    // Tonnage unit and summary rows.
    std::optional<std::string> tonnes_unit =
        summary_tonnage_unit(targets, blocks, a.optional(kDensity), a.optional(kTonnage));
    // Built before the run because the engine accumulates into these rows through `in.rows`. The
    // labels stay in `rows` and are moved into the result at the end.
    BuiltSummaryRows rows =
        build_summary_rows(targets, points, blocks, window, a.optional(kGroups), options.grade_tonnage_cutoffs,
                           a.optional(kDensity), a.optional(kTonnage), a.optional(kCategories));
    rows.apply_to(options);

    // Local anisotropy at the target points.
    std::optional<estimation::LocalAnisotropy> local;
    // `points` is filled at this stage: a field always counts as a blocker, so the random path has
    // been chosen or the call has already raised.
    if (field) local = field->at(points);

    // Which realizations come back whole.
    options.keep = extract_keep_selection(a.optional(kKeep));

    // The shared path's batch from the memory plan.
    std::uint64_t run_batch = 1;
    if (chosen == Path::Shared) {
        // Counted, not listed: keeping all of a huge n is the plan's to refuse, with its own message.
        const std::uint64_t kept = options.keep.kind == simulation::KeepSelection::Kind::All
                                       ? n
                                       : simulation::kept_realization_indices(options.keep, n).size();
        const std::uint64_t budget = memory_budget();
        // Computed even when `batch` is given, so the plan can still refuse a run whose kept
        // realizations and statistics do not fit the budget.
        const std::uint64_t fitted =
            simulation::shared_path_batch_size(count, n, options.cutoffs.size(),
                                               !options.quantiles.empty() || !options.tolerances.empty(), kept,
                                               budget);
        // A given `batch` replaces the planned size but is raised to at least 1: `batch=0` runs
        // one realization at a time, `batch=8` runs eight.
        run_batch = batch ? std::max<std::uint64_t>(*batch, 1) : fitted;
        // The shared path takes the secondary as normal scores, so the rows are transformed in
        // place here; the random path is given them as they were read.
        if (secondary_rows)
            for (auto& row : *secondary_rows)
                for (double& x : row) x = transforms::transform_normal_score(secondary->table, x);
    }

    // The pointer members refer to locals of this function and to the simulator's value. None of
    // those may be moved from or reassigned before the engine returns.
    simulation::SgsRunInputs in;
    in.coords = s.points;
    in.grades = s.values;
    in.weights = sgs_run_opt_span(s.weights);
    in.holes = sgs_run_opt_span(s.holes);
    in.domains = sgs_run_opt_span(s.domains);
    in.trend = sgs_run_opt_span(s.trend);
    in.classes = v.classes;
    in.variogram = &v.variogram.variogram;
    in.passes = passes;
    in.nodes = points;
    in.lattice = lattice ? &*lattice : nullptr;
    if (node_domains) in.node_domains = *node_domains;
    in.node_trend = sgs_run_opt_span(node_trend);
    if (secondary_rows) in.secondary_rows = *secondary_rows;
    in.secondary = secondary ? &*secondary : nullptr;
    in.field = local ? &*local : nullptr;
    in.rows = &rows.plan;
    in.seed = seed;

    // The run, with the interpreter lock released.
    simulation::ContinuousSummaryData data;
    {
        // The scope ends before the summary object is created, because making a Python object
        // needs the lock again.
        ReleaseGil released;
        // `options` is moved into the run and must not be read afterwards; the keep selection and
        // cutoff counts were used for the batch size before this.
        data = chosen == Path::Shared ? simulation::run_sgs_shared_batches(in, n, run_batch, std::move(options))
                                      : simulation::run_sgs_random_path(in, n, std::move(options));
    }
    return new_simulation_summary_object(
        SimulationSummaryValue{std::move(data), std::move(rows.labels), v.unit, std::move(tonnes_unit)});
}

constexpr EntryDef sgs_run_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, cutoffs=None, quantiles=..., tolerances=..., keep=None, "
    "anisotropy=None, blocks=None, window=None, groups=None, trend=None, domains=None, domain_column=None, "
    "secondary=None, path=None, batch=None, grade_tonnage_cutoffs=None, density=None, tonnage=None, "
    "categories=None)\n--\n\n"
    "Draws `n` realizations at `targets` (points, a PointSet or a BlockModel)\n"
    "and returns their SimulationSummary. Realization k is seeded from `seed`\n"
    "and k alone. A regular or masked BlockModel is simulated on one multigrid\n"
    "path shared by `batch` realizations at a time (by default as many as 70 %\n"
    "of the free memory holds); `path=\"random\"` draws a new random path for\n"
    "every realization, and is taken whenever the targets, `anisotropy`,\n"
    "simulated `domains` or the searches rule the shared path out.\n"
    "`cutoffs`, `quantiles`, `tolerances` and `keep` choose the statistics;\n"
    "`blocks`, `window` and `groups` the summary rows; `trend`, `domains` and\n"
    "`secondary` are the targets' values of what `fit` was given;\n"
    "`grade_tonnage_cutoffs` with `density` or `tonnage` (and optional\n"
    "`categories`) accumulate grade-tonnage curves.",
    &sgs_simulate_body};

}  // namespace

// The entry definition stays private to these functions; the class's method table in `sgs.cpp`
// takes only the finished PyMethodDef.
PyMethodDef sgs_simulate_method() { return method_def<sgs_run_simulate_def>("simulate"); }

}  // namespace orvanta::py::sim
