/*
 * Exposes turning-bands simulation to Python as a class that is constructed, fitted and then run.
 * The constructor reads the parameters and settles their shared length unit; fitting stores the
 * conditioning samples with their units, CRS and domain labels in the same value; simulating needs
 * those samples and raises if there are none. A run turns its Python arguments into C++ data while
 * it holds the interpreter lock, releases the lock for the engine, and takes it back to build the
 * summary object. Fitting borrows the value exclusively and simulating shares it, because the
 * engine reads the stored samples in place.
 */
#include "orvanta/py/simulation/turning_bands.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "orvanta/core/units.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/simulate_to_parquet.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/searches.hpp"
#include "orvanta/py/simulation/sim_states.hpp"
#include "orvanta/py/simulation/simulate_common.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/tb_summary.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::sim {


namespace {

TurningBandsValue& turning_bands_value_of(PyObject* self) { return TurningBandsClass::value(self); }

// Fills a local value and allocates the Python object last, so a refused argument leaves no
// half-built simulator. The indices into a follow the order of the parameters in doc(): 0
// variogram, 1 bands, 2 step, 3 search, 4 classes.
PyObject* turning_bands_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // Parsed once, on the first call, from the docstring itself. Renaming or reordering
        // parameters in that text therefore changes how the arguments are read below.
        static const Signature sig = Signature::parse(TurningBandsClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        TurningBandsValue v;
        if (!VariogramClass::is_instance(a[0])) raise_argument_type("variogram", a[0], "Variogram");
        v.variogram = downcast_variogram(a[0], "variogram");
        // Only omitting them gives the defaults: None is no count.
        if (a.given(1)) v.bands = to_u64(a[1], "bands");
        // Here None means the same as leaving the argument out: step and search stay empty, and
        // each has its own default at run time.
        if (a.optional(2)) v.step = to_f64(a[2], "step");
        if (a.optional(3)) {
            if (!estim::SearchClass::is_instance(a[3])) raise_argument_type("search", a[3], "Search");
            v.search = estim::SearchClass::value(a[3]);
        }
        if (a.given(4)) v.classes = to_u64(a[4], "classes");
        // Also sets v.length_unit, which a later fit compares with the samples, so it has to run
        // before the value is moved into the object.
        check_turning_bands_parameters(v);
        return Ref::steal(TurningBandsClass::alloc_with(t, std::move(v)));
    });
}

Ref turning_bands_fit(PyObject* self, const Args& a) {
    // Converted only so that a domain_column that is not text is refused before the state is
    // borrowed; the result is dropped and the object itself is passed on below.
    if (a.optional(6)) (void)to_text(a[6], "domain_column");
    // Held for the whole fit. A simulation in another thread reads the samples without the
    // interpreter lock, so the lock alone would not keep this fit from replacing them under it.
    BorrowState::Exclusive hold(TurningBandsClass::borrow(self));
    const SampleArguments args{a[0],           a[1],           a.optional(2), a.optional(3),
                               a.optional(4), a.optional(5), a.optional(6), nullptr};
    fit_turning_bands(turning_bands_value_of(self), args);
    return Ref::borrow(self);
}
constexpr EntryDef turning_bands_fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, trend=None, domains=None, domain_column=None)\n--\n\n"
    "Takes the conditioning data: `coords` (a PointSet, a BlockModel's block\n"
    "centres or an (n, 2) or (n, 3) array) and `values` (an array or a column\n"
    "name), with optional declustering `weights`, hole ids `holes`, a `trend`\n"
    "(scores are taken within `classes` trend classes) and domain labels\n"
    "(`domains`, or the column `domain_column`). A failed fit leaves the\n"
    "simulator as it was. Returns the simulator.",
    &turning_bands_fit};

// Gives a view, not a copy: the vector must outlive the span. In a run the vectors are members of
// the borrowed samples or locals of the calling function, and both last until the engine returns.
template <class T>
simulation::OptSpan<T> turning_bands_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// Arguments that do not depend on the fit are read before the state is borrowed. The others need
// the fitted units, domains or trend, so they follow the borrow, and all of them are read before
// the interpreter lock is released.
Ref turning_bands_simulate(PyObject* self, const Args& a) {
    // An omitted argument is not filled in from the signature text, so the defaults 100 and 0 are
    // repeated here and must be changed together with that text.
    const std::uint64_t n = a.given(1) ? to_u64(a[1], "n") : 100;
    const std::uint64_t seed = a.given(2) ? to_u64(a[2], "seed") : 0;
    SimulateReading r;
    if (a.given(4)) r.options.quantiles = to_f64_list(a[4], "quantiles");
    if (a.given(5)) r.options.tolerances = to_f64_list(a[5], "tolerances");
    PyObject* blocks = read_blocks_argument(a[7]);
    const std::optional<std::vector<double>> window = read_window_argument(a[8]);
    if (a.optional(12)) (void)to_text(a[12], "domain_column");

    // Lasts until the function returns, including the time without the interpreter lock, since the
    // engine's spans point into v.samples.
    BorrowState::Shared hold(TurningBandsClass::borrow(self));
    const TurningBandsValue& v = turning_bands_value_of(self);
    PyObject* targets = a[0];
    read_run_cutoffs(r, a.optional(3), a.optional(13), v.unit);
    if (!v.samples) raise_invalid(kNotFitted);
    const SimulationSamples& s = *v.samples;
    check_targets_against_fit(targets, v.sample_length_unit, v.coords_crs);
    const Points nodes = extract_target_coordinates(targets);
    Ref domain_labels = resolve_target_domains_argument(targets, a.optional(11), a.optional(12));
    const auto node_domains = target_domain_codes(v.domains, nodes.size(), domain_labels.get(), n);
    // Whether the samples carry a trend decides whether the targets must have one too: scores
    // taken within trend classes need the class of a node to be turned back into values.
    const auto node_trend = trend_at_targets(s.trend.has_value(), targets, nodes.size(), a.optional(10));
    const simulation::TurningBandsParams params = turning_bands_params(v, seed);
    read_summary_layers(r, targets, nodes, blocks, window, a.optional(9), a.optional(14),
                        a.optional(15), a.optional(16));
    r.options.keep = extract_keep_selection(a.optional(6));
    const std::array<double, 6> box = simulation::bounding_box_of_points(nodes);
    const double bands = check_realization_memory(n, v.bands, s.points.size());
    // What the run holds at the nodes, counted before any band is drawn against the budget of every
    // simulation.
    const std::uint64_t at_once = simulation::turning_bands_batch_in_memory(
        nodes.size(), r.options, n, simulation::saturating_u64(bands), memory_budget());

    simulation::ContinuousSummaryData data;
    {
        // No Python object may be touched until this block ends: the engine gets numbers, vectors
        // and spans only. The lock is back when nogil is destroyed, before the summary object is
        // made, which is why data is declared outside the block.
        ReleaseGil nogil;
        const simulation::PreparedTurningBands run = simulation::prepare_turning_bands(
            s.points, s.values, turning_bands_opt_span(s.weights), turning_bands_opt_span(s.holes),
            turning_bands_opt_span(s.domains), turning_bands_opt_span(s.trend), v.classes, box,
            v.variogram.variogram, params, n);
        simulation::TurningBandsSummaryInput in;
        // A pointer to the local run, so run has to stay in this scope until the summary call has
        // returned.
        in.run = &run;
        in.nodes = nodes;
        if (node_domains) in.node_domains = *node_domains;
        in.node_trend = turning_bands_opt_span(node_trend);
        // Takes the smaller of the engine's own batch size and the number that fits in memory:
        // with 64 and 20, 20 realizations are processed at once. Each realization is seeded from
        // the seed and its index alone, so the batch size does not choose its random numbers.
        data = simulation::turning_bands_simulate_summary(
            n, r.options, std::min(simulation::realization_batch_size(run, nodes.size()), at_once), in, r.plan);
    }
    // The summary's parts are moved, but v.unit is copied: v is the shared fitted state, and the
    // next run needs its unit again.
    return new_simulation_summary_object({std::move(data), std::move(r.groups), v.unit, std::move(r.tonnes_unit)});
}
constexpr EntryDef turning_bands_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, cutoffs=None, quantiles=..., tolerances=..., keep=None, "
    "blocks=None, window=None, groups=None, trend=None, domains=None, domain_column=None, "
    "grade_tonnage_cutoffs=None, density=None, tonnage=None, categories=None)\n--\n\n"
    "Draws `n` realizations at the targets (points, a PointSet or a\n"
    "BlockModel's block centres) and returns their SimulationSummary.\n"
    "Realization k is seeded from `seed` and k alone. `cutoffs` (numbers or\n"
    "texts such as '0.5 g/t'), `quantiles` and `tolerances` add exceedances,\n"
    "quantiles and precisions; `keep` (True or indices) keeps realizations\n"
    "whole. `blocks`, `window` or `groups` summarize averages of the nodes;\n"
    "`grade_tonnage_cutoffs` with `density` or `tonnage` (and `categories`)\n"
    "add grade-tonnage curves. `trend` and `domains` (or `domain_column`) are\n"
    "needed at the targets exactly when `fit` had them.",
    &turning_bands_simulate};

// The type keeps pointers into this array after it is created, so the array needs static storage.
// The entry of null pointers marks its end.
PyMethodDef turning_bands_methods[] = {
    method_def<turning_bands_fit_def>("fit"),
    method_def<turning_bands_simulate_def>("simulate"),
    method_def<turning_bands_simulate_to_parquet_def>("simulate_to_parquet"),
    StateMethods<TurningBandsState>::state_method(),
    StateMethods<TurningBandsState>::from_state_method(),
    StateMethods<TurningBandsState>::to_parquet_method(),
    StateMethods<TurningBandsState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// Gives the single optional search as a list of zero or one pass, the form the shared helpers
// take. An empty list means the default neighbourhood, which resolve_turning_bands_search has to
// supply itself.
std::vector<estimation::persist::SearchRepr> passes_of(const TurningBandsValue& v) {
    if (!v.search) return {};
    return {*v.search};
}

}  // namespace

void check_turning_bands_parameters(TurningBandsValue& v) {
    refuse_calibrated_searches(passes_of(v), TurningBandsClass::name);
    std::vector<std::optional<std::string>> search_units;
    // Without a search the list stays empty, and the variogram's unit is the only one handed to
    // the check.
    if (v.search) search_units.push_back(v.search->length_unit);
    v.length_unit = check_variogram_search_length_units(v.variogram.length_unit, search_units);
}

void fit_turning_bands(TurningBandsValue& v, const SampleArguments& args) {
    // Everything is read into locals first: the object changes only once the whole fit has passed.
    std::optional<std::string> unit = kept_unit(find_carried_unit(args.values, args.coords), "values");
    std::optional<std::string> sample_length_unit = get_length_unit_attribute(args.coords);
    std::optional<std::string> crs = get_crs_attribute(args.coords);
    // v.length_unit was settled by the constructor. Comparing it here refuses samples in other
    // units before any of them is read.
    core::check_same_length_unit("the variogram and search lengths", v.length_unit, "samples", sample_length_unit);
    const std::vector<estimation::persist::SearchRepr> passes = passes_of(v);
    // The callback resolves the search against the labels just read and drops the result. A search
    // that does not suit these domains thus fails the fit, not the first simulation; the pointer
    // is null when there are no domains.
    ReadSamples read = read_simulation_samples(args, v.classes, [&](const std::vector<Label>* labels) {
        (void)resolve_simulation_passes(passes, labels ? std::optional(*labels) : std::nullopt);
    });
    // From here on there are only moves of finished values. Each member is overwritten even when
    // the new one is empty, so a refit on samples without a unit or CRS does not keep those of the
    // earlier fit.
    v.samples = std::move(read.samples);
    v.domains = std::move(read.labels);
    v.unit = std::move(unit);
    v.sample_length_unit = std::move(sample_length_unit);
    v.coords_crs = std::move(crs);
}

estimation::Search resolve_turning_bands_search(const TurningBandsValue& v) {
    if (!v.search) {
        estimation::Search s;
        // An infinite radius excludes no sample by distance, so the cap of 32 samples is what
        // bounds the neighbourhood.
        s.radius = std::numeric_limits<double>::infinity();
        s.min_samples = 1;
        s.max_samples = 32;
        return s;
    }
    // front() relies on the list not being empty: the early return above took the case without a
    // search, so exactly one pass goes into the resolver here.
    return resolve_simulation_passes(passes_of(v), v.domains).front();
}

// Joins the stored parameters with the seed of one call. The value is not changed, so runs with
// different seeds can share one fit.
simulation::TurningBandsParams turning_bands_params(const TurningBandsValue& v, std::uint64_t seed) {
    simulation::TurningBandsParams p;
    p.n_bands = v.bands;
    p.step = v.step;
    p.search = resolve_turning_bands_search(v);
    p.seed = seed;
    return p;
}

// The part before the dashes is parsed as the constructor's signature. The defaults 300 and 10 are
// only displayed here; the ones that take effect are the member initialisers of TurningBandsValue,
// so the two must agree.
const char* TurningBandsClass::doc() {
    return "TurningBands(variogram, *, bands=300, step=None, search=None, classes=10)\n--\n\n"
           "Turning-bands simulation conditioned by kriging; same conventions as SGS,\n"
           "trend and domains included. `variogram` is the variogram of the normal\n"
           "scores; `bands` the number of lines per\n"
           "realization; `step` the line discretisation (None chooses from the\n"
           "ranges); `search` the conditioning neighbourhood (None: up to 32 data at\n"
           "any distance); `classes` the number of equal-probability trend classes\n"
           "the scores are taken within when `fit` has a trend.";
}

void TurningBandsClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&turning_bands_new)});
    slots.push_back({Py_tp_methods, turning_bands_methods});
}

void add_class_turning_bands(PyObject* module) { TurningBandsClass::add_to(module); }

}  // namespace orvanta::py::sim
