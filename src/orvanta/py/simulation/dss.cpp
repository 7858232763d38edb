/*
 * Implements the Python class DSS: construction checks a variogram and search passes, `fit` stores
 * conditioning samples, and `simulate` draws realizations at target nodes and returns their
 * summary. The state lives in one DssValue that `fit` changes under an exclusive borrow, while
 * `passes`, `simulate` and the `correlation` getter read it under a shared one. `simulate` needs a
 * fitted object. It reads its Python arguments first, builds the conditioning model anew from the
 * stored samples, then runs the realizations with the GIL released. Counts gathered by the
 * realizations become at most one warning once the GIL is back.
 */
#include "orvanta/py/simulation/dss.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "orvanta/core/units.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/searches.hpp"
#include "orvanta/py/simulation/sim_states.hpp"
#include "orvanta/py/simulation/simulate_common.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/simulation/summary_plan.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/summary_runs.hpp"
#include "orvanta/py/simulation/sgs.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/dss.hpp"
#include "orvanta/simulation/sgs.hpp"

namespace orvanta::py::sim {


namespace {

DssValue& value_of(PyObject* self) { return DssClass::value(self); }

template <class T>
simulation::OptSpan<T> opt_span(const std::optional<std::vector<T>>& v) {
    // An absent vector stays absent, while a present but empty one becomes an empty span, so
    // callees can tell the two apart. The span borrows the vector's storage, so the vector must
    // outlive it and must not be resized meanwhile.
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

void check_sill(const variogram::Variogram& v) {
    // The condition is written as a negated conjunction so that a NaN sill is refused along with
    // zero, negative and infinite ones. has_finite_sill is asked as well because a finite number
    // from total_sill alone is not accepted as proof of a bounded model.
    if (!(std::isfinite(v.total_sill()) && v.total_sill() > 0 && v.has_finite_sill()))
        raise_invalid("DSS needs a variogram with a finite positive sill");
}

PyObject* dss_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(DssClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        DssValue v;
        if (!VariogramClass::is_instance(a[0])) raise_argument_type("variogram", a[0], "Variogram");
        v.variogram = downcast_variogram(a[0], "variogram");
        // The sill is checked here, ahead of the searches, so a bad variogram is reported before a
        // bad search. check_dss_parameters repeats the test for callers that do not come through
        // this constructor.
        check_sill(v.variogram.variogram);
        v.search = estim::extract_searches(a[1]);
        check_dss_parameters(v);
        // The Python object is allocated last, so a refused argument never leaves a half-built DSS
        // behind.
        return Ref::steal(DssClass::alloc_with(t, std::move(v)));
    });
}

// The DSS model of the samples with a secondary, and the correlation it fits or checks.
double fit_correlation(const SimulationSamples& s, const variogram::Variogram& model, std::optional<double> given) {
    // The caller must have made sure that s.secondary is present, since it is dereferenced below
    // without a test. The DssFit serves just to get the correlation and is dropped; dss_simulate
    // builds its own from the stored samples.
    const simulation::DssFit fit = simulation::fit_dss_conditioning(
        s.points, s.values, opt_span(s.weights), opt_span(s.holes), opt_span(s.domains), model);
    return simulation::fit_dss_secondary(*s.secondary, fit, given).correlation;
}

Ref dss_fit(PyObject* self, const Args& a) {
    // Converted for the type check alone: the text is discarded and the argument itself goes on in
    // SampleArguments.
    if (a.optional(5)) (void)to_text(a[5], "domain_column");
    std::optional<double> given_correlation;
    if (a.optional(7)) given_correlation = to_f64(a[7], "correlation");
    // Held until the function returns, so the shared borrows of passes, simulate and the getter
    // cannot overlap with a fit that is replacing the samples.
    BorrowState::Exclusive hold(DssClass::borrow(self));
    DssValue& v = value_of(self);
    if (given_correlation && !a.optional(6)) raise_invalid("correlation needs secondary");
    // Fields are filled by position, so their order must follow SampleArguments. The nullptr takes
    // the fifth place, for which fit has no argument.
    const SampleArguments args{a[0], a[1], a.optional(2), a.optional(3), nullptr,
                               a.optional(4), a.optional(5), a.optional(6)};
    // Read into locals: the object changes only once the whole fit has passed.
    std::optional<std::string> unit = kept_unit(find_carried_unit(args.values, args.coords), "values");
    std::optional<std::string> sample_length_unit = get_length_unit_attribute(args.coords);
    std::optional<std::string> crs = get_crs_attribute(args.coords);
    core::check_same_length_unit("the variogram and search lengths", v.length_unit, "samples", sample_length_unit);
    // The callback resolves the passes against the domain labels just to raise on a mismatch while
    // the samples are being read. Its result is dropped, and dss_simulate resolves the passes
    // again for the run.
    ReadSamples read = read_simulation_samples(args, kDssClasses, [&](const std::vector<Label>* labels) {
        (void)resolve_simulation_passes(v.search, labels ? std::optional(*labels) : std::nullopt);
    });
    std::optional<double> correlation;
    if (read.samples.secondary)
        correlation = fit_correlation(read.samples, v.variogram.variogram, given_correlation);
    // The commit starts here, after the steps that can refuse the data. Fields without a new value
    // are overwritten too: refitting without a secondary clears the earlier correlation, and data
    // without domains clears the earlier labels.
    v.correlation = correlation;
    v.samples = std::move(read.samples);
    v.domains = std::move(read.labels);
    v.unit = std::move(unit);
    v.sample_length_unit = std::move(sample_length_unit);
    v.coords_crs = std::move(crs);
    return Ref::borrow(self);
}
constexpr EntryDef fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, domains=None, domain_column=None, secondary=None, "
    "correlation=None)\n--\n\n"
    "Takes the conditioning data: `coords` (a PointSet, a BlockModel's block\n"
    "centres or an (n, 2) or (n, 3) array) and `values` (an array or a column\n"
    "name), with optional declustering `weights`, hole ids `holes`, domain\n"
    "labels (`domains`, or the column `domain_column`) and a `secondary`\n"
    "variable for collocated cosimulation, whose `correlation` with the\n"
    "standardized values is computed from the data unless given. A failed fit\n"
    "leaves the simulator as it was. Returns the simulator.",
    &dss_fit};

Ref dss_passes(PyObject* self, const Args& a) {
    BorrowState::Shared hold(DssClass::borrow(self));
    const DssValue& v = value_of(self);
    // An unfitted object is not refused here: the null samples pointer passes that state on to
    // simulation_passes.
    return simulation_passes(v.samples ? &*v.samples : nullptr, v.domains, v.search, v.variogram.variogram, a[0],
                             a.optional(1), a.optional(2), a.optional(3));
}
constexpr EntryDef passes_def{
    "passes($self, targets, *, anisotropy=None, domains=None, domain_column=None)\n--\n\n"
    "The 1-based number of the first search pass that finds `min_samples`\n"
    "conditioning data around each target (NaN where none does), oriented by\n"
    "the `anisotropy` field when given.",
    &dss_passes};

// The share of nodes no draw reached, as the run's one warning; a filter that turns it into an error
// ends the call with that error.
void warn_unreachable(std::uint64_t unreachable, std::uint64_t valid) {
    // Leaving early on zero also avoids computing 0/0 when no node received a value.
    if (unreachable == 0) return;
    char share[64];
    // Both counts are sums over all realizations, so 3 unreachable draws among 400 valued nodes
    // print as 0.75. A share below 0.005 prints as 0.00, but the warning is still given.
    std::snprintf(share, sizeof share, "%.2f", 100.0 * static_cast<double>(unreachable) / static_cast<double>(valid));
    const std::string text = std::string(share) +
                             "% of simulated nodes had a kriged mean and variance no draw reaches; drew them from "
                             "the nearest reachable pair";
    // The Python error is already set when this call returns a negative value, so the exception
    // only has to unwind to the entry point. The caller must hold the GIL.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PythonErrorSet{};
}

Ref dss_simulate(PyObject* self, const Args& a) {
    const std::uint64_t n = a.given(1) ? to_u64(a[1], "n") : 100;
    const std::uint64_t seed = a.given(2) ? to_u64(a[2], "seed") : 0;
    SimulateReading r;
    if (a.given(4)) r.options.quantiles = to_f64_list(a[4], "quantiles");
    if (a.given(5)) r.options.tolerances = to_f64_list(a[5], "tolerances");
    if (a.optional(7) && !estim::LocalAnisotropyClass::is_instance(a[7]))
        raise_argument_type("anisotropy", a[7], "LocalAnisotropy");
    PyObject* blocks = read_blocks_argument(a[8]);
    const std::optional<std::vector<double>> window = read_window_argument(a[9]);
    if (a.optional(12)) (void)to_text(a[12], "domain_column");

    // The borrow lasts through the part that runs without the GIL. A fit started from another
    // Python thread therefore cannot replace the samples, labels or search that v and s refer to.
    BorrowState::Shared hold(DssClass::borrow(self));
    const DssValue& v = value_of(self);
    PyObject* targets = a[0];
    read_run_cutoffs(r, a.optional(3), a.optional(14), v.unit);
    if (!v.samples) raise_invalid(kNotFitted);
    // The constructor refuses an empty search list, but a restored object may hold one, so it is
    // tested here before use.
    require_search_passes(v.search);
    const SimulationSamples& s = *v.samples;
    check_targets_against_fit(targets, v.sample_length_unit, v.coords_crs);
    const Points nodes = extract_target_coordinates(targets);
    Ref domain_labels = resolve_target_domains_argument(targets, a.optional(11), a.optional(12));
    const auto node_domains = target_domain_codes(v.domains, nodes.size(), domain_labels.get(), n);
    const std::vector<estimation::Search> passes = resolve_simulation_passes(v.search, v.domains);
    read_summary_layers(r, targets, nodes, blocks, window, a.optional(10), a.optional(15),
                        a.optional(16), a.optional(17));
    std::optional<estimation::LocalAnisotropy> local;
    if (a.optional(7)) local = estim::LocalAnisotropyClass::value(a[7]).at(nodes);
    r.options.keep = extract_keep_selection(a.optional(6));
    // Rebuilt on each call from the stored samples, because fit keeps the data and the correlation
    // but not this model. The optional spans point into v.samples, which the shared borrow keeps
    // in place.
    simulation::DssFit fit = simulation::fit_dss_conditioning(
        s.points, s.values, opt_span(s.weights), opt_span(s.holes), opt_span(s.domains), v.variogram.variogram);
    // One name is pushed per label, an empty text where a label has no text form, so that
    // positions in domain_names keep matching positions in v.domains.
    if (v.domains)
        for (const Label& label : *v.domains) fit.domain_names.push_back(label.text_form().value_or(""));
    const auto secondary = secondary_at_targets(s.secondary.has_value(), targets, nodes.size(), n, a.optional(13));
    std::optional<simulation::DssSecondary> settings;
    // Passing the stored correlation makes the run use the value that fit computed or was given,
    // the same one the `correlation` getter shows.
    if (secondary) settings = simulation::fit_dss_secondary(*s.secondary, fit, v.correlation);

    // Atomic because realizations may run side by side and add to the same two totals.
    std::atomic<std::uint64_t> unreachable{0}, valid{0};
    simulation::ContinuousSummaryData data;
    {
        // From here to the end of the block no Python object or API may be touched. That is why
        // targets, secondary, domains and options were all turned into C++ values above.
        ReleaseGil nogil;
        auto run_of = [&](std::uint64_t k) {
            simulation::DssRun run;
            // Tells the run that memory has been dealt with, which holds because before_start
            // checks the whole batch at once. A separate check per realization would not see the
            // others running beside it.
            run.memory_checked = true;
            run.nodes = nodes;
            // The modulo serves both layouts: with one code vector, k % 1 is 0 and all
            // realizations share it; with n vectors, realization k gets vector k.
            if (node_domains) run.node_domains = std::span<const std::uint32_t>((*node_domains)[k % node_domains->size()]);
            run.field = local ? &*local : nullptr;
            run.searches = passes;
            // The seed comes from the user's seed and k alone, so a realization does not depend on
            // n or on the order in which threads take the work.
            run.seed = simulation::realization_seed(seed, k);
            return run;
        };
        // The realizations side by side are checked together, once, before any starts, and after what
        // the run and its first realization would refuse of their inputs.
        auto before_start = [&] {
            if (secondary) simulation::check_node_secondary(*settings, (*secondary)[0], nodes.size());
            simulation::validate_dss_run(fit, run_of(0));
            // Memory is needed for as many realizations as run together, not for all n: with n = 3
            // and a batch size of 8 the count is 3, with n = 100 it is 8. Collocated runs add one
            // double.
            simulation::check_random_path_memory(nodes.size(), passes.size(), secondary ? sizeof(double) : 0,
                                                 std::min(n, simulation::summary_batch_size()));
        };
        auto one = [&](std::uint64_t k) {
            const simulation::DssRun run = run_of(k);
            simulation::DssResult out =
                secondary ? simulation::simulate_dss_random_path_collocated(
                                fit, *settings, (*secondary)[secondary->size() == 1 ? 0 : k], run)
                          : simulation::simulate_dss_random_path(fit, run);
            std::uint64_t finite = 0;
            // Counts the grades that are not NaN, the denominator of the warning's share. The sum
            // is kept in a local so that the shared total is touched once per realization.
            for (double x : out.grades) finite += std::isnan(x) ? 0 : 1;
            unreachable.fetch_add(out.unreachable);
            valid.fetch_add(finite);
            return simulation::average_summary_rows(r.plan, out.grades);
        };
        data = simulation::run_continuous_summary(n, r.options, one, before_start);
    }
    // Must come after the block above, since issuing a warning needs the GIL. It also precedes
    // building the result, so a warning turned into an error returns no summary.
    warn_unreachable(unreachable.load(), valid.load());
    return new_simulation_summary_object({std::move(data), std::move(r.groups), v.unit, std::move(r.tonnes_unit)});
}
constexpr EntryDef simulate_def{
    "simulate($self, targets, *, n=100, seed=0, cutoffs=None, quantiles=..., tolerances=..., keep=None, "
    "anisotropy=None, blocks=None, window=None, groups=None, domains=None, domain_column=None, secondary=None, "
    "grade_tonnage_cutoffs=None, density=None, tonnage=None, categories=None)\n--\n\n"
    "Draws `n` realizations at the targets (points, a PointSet or a\n"
    "BlockModel's block centres) and returns their SimulationSummary.\n"
    "Realization k is seeded from `seed` and k alone. `cutoffs` (numbers or\n"
    "texts such as '0.5 g/t'), `quantiles` and `tolerances` add exceedances,\n"
    "quantiles and precisions; `keep` (True or indices) keeps realizations\n"
    "whole. `anisotropy` orients each node's variogram and search. `blocks`,\n"
    "`window` or `groups` summarize averages of the nodes;\n"
    "`grade_tonnage_cutoffs` with `density` or `tonnage` (and `categories`)\n"
    "add grade-tonnage curves. `domains` (or `domain_column`) and `secondary`\n"
    "are needed at the targets exactly when `fit` had them. Warns when some\n"
    "nodes had a kriged mean and variance no draw reaches.",
    &dss_simulate};

Ref get_correlation(PyObject* self) {
    BorrowState::Shared hold(DssClass::borrow(self));
    const auto& c = value_of(self).correlation;
    return c ? host_float(*c) : host_none();
}

PyMethodDef methods[] = {
    method_def<fit_def>("fit"),
    method_def<passes_def>("passes"),
    method_def<simulate_def>("simulate"),
    StateMethods<DssState>::state_method(),
    StateMethods<DssState>::from_state_method(),
    StateMethods<DssState>::to_parquet_method(),
    StateMethods<DssState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"correlation", &getter<get_correlation>, nullptr,
     "Correlation of the standardized values and the secondary used in\n"
     "collocated simulation; None when fitted without a secondary or not fitted.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void check_dss_parameters(DssValue& v) {
    // The constructor's search reader refuses an empty list; a restored one is refused when used.
    check_sill(v.variogram.variogram);
    std::vector<std::optional<std::string>> units;
    // A search without a unit contributes an empty entry, so the list stays parallel to the
    // passes.
    for (const auto& r : v.search) units.push_back(r.length_unit);
    // The agreed unit is derived here and overwrites whatever v held; dss_fit later compares it
    // with the unit of the samples.
    v.length_unit = check_variogram_search_length_units(v.variogram.length_unit, units);
    refuse_calibrated_searches(v.search, DssClass::name);
}

const char* DssClass::doc() {
    return "DSS(variogram, search)\n--\n\n"
           "Direct sequential simulation: SGS in data units, with no normal-score\n"
           "transform of the kriged field. Nodes are simple-kriged from the raw values\n"
           "of their neighbours with their domain's declustered mean, then drawn from\n"
           "the domain's declustered histogram with the kriged mean and variance.\n"
           "`variogram` is the variogram of the values (finite positive sill);\n"
           "`search` one Search or a sequence of them, tried as passes in order.";
}

void DssClass::add_slots(std::vector<PyType_Slot>& slots) {
    // The type keeps pointers to these tables, so they must have static storage and end in a null
    // entry.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&dss_new)});
    slots.push_back({Py_tp_methods, methods});
    slots.push_back({Py_tp_getset, getset});
}

void add_class_dss(PyObject* module) { DssClass::add_to(module); }

}  // namespace orvanta::py::sim
