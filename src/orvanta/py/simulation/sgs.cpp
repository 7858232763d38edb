/*
 * Implements the Python-facing SGS simulator: construction, `fit`, `passes`, the correlation
 * getter and the repr, all working on one SgsValue. Construction stores the variogram and searches
 * and checks that their length units agree. `fit` reads the conditioning data under an exclusive
 * borrow and replaces the fitted members in one block at the end, while the readers take shared
 * borrows. Search passes are kept in stored form and resolved against the fitted domain labels at
 * each use, so `fit` resolves them once just to find errors early. `passes` needs a fitted
 * simulator and runs its search without the interpreter lock.
 */
#include "orvanta/py/simulation/sgs.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "orvanta/core/units.hpp"
#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/options.hpp"
#include "orvanta/py/simulation/sgs_run.hpp"
#include "orvanta/py/simulation/sgs_state.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/conditioning.hpp"
#include "orvanta/simulation/passes.hpp"

namespace orvanta::py::sim {

using estimation::persist::SearchRepr;

namespace {

// Gives a view and copies nothing, so the vector must outlive the span. An absent vector stays
// absent and does not become an empty span, which keeps "not given" apart from "given with no
// rows".
template <class T>
simulation::OptSpan<T> sgs_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// Keeps the order of the labels, because a label's position in the list is its domain code;
// sorting or dropping entries here would make the passes resolve to other domains.
std::optional<std::vector<json::Value>> labels_json(const std::optional<std::vector<Label>>& labels) {
    if (!labels) return std::nullopt;
    std::vector<json::Value> out;
    out.reserve(labels->size());
    for (const Label& l : *labels) out.push_back(label_json(l));
    return out;
}

SgsValue& sgs_value_of(PyObject* self) { return SgsClass::value(self); }

// The signature is parsed once, from the first line of the class doc, so editing that text changes
// which arguments the constructor takes. A missing `classes` goes on as null, which leaves the
// default of 10 in SgsValue.
PyObject* sgs_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(SgsClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        return Ref::steal(SgsClass::alloc_with(t, new_sgs(a[0], a[1], a.given(2) ? a[2] : nullptr)));
    });
}

// Arguments are read by their position in the signature of `sgs_fit_def`: 0 is `coords`, 7 is
// `secondary`, 8 is `correlation`. A keyword added in the middle shifts every index after it.
Ref sgs_fit_body(PyObject* self, const Args& a) {
    if (a.optional(6)) to_text(a[6], "domain_column");
    // Exclusive because `sgs_fit` overwrites the samples that `passes` and `simulate` read through
    // references while they hold a shared borrow.
    BorrowState::Exclusive hold(SgsClass::borrow(self));
    // Filled by position, so this list must follow the member order of SampleArguments; all
    // members have the same type and the compiler would not notice a swap.
    SampleArguments args{a[0], a[1], a.optional(2), a.optional(3), a.optional(4),
                         a.optional(5), a.optional(6), a.optional(7)};
    sgs_fit(sgs_value_of(self), args, a.optional(8));
    // Hands back a new reference to the same object, so that calls can be chained, as in `SGS(v,
    // s).fit(xyz, values)`.
    return Ref::borrow(self);
}
constexpr EntryDef sgs_fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, trend=None, domains=None, domain_column=None, "
    "secondary=None, correlation=None)\n--\n\n"
    "Takes the conditioning data: `coords` (points, a PointSet or a\n"
    "BlockModel) and `values` (or the name of a column of `coords`), with\n"
    "optional declustering `weights`, drill-hole ids `holes`, a `trend` that\n"
    "splits the transform into `classes` classes, domain labels (`domains`,\n"
    "or the column `domain_column`) and a `secondary` variable for collocated\n"
    "cosimulation; `correlation` (with `secondary`) replaces the correlation\n"
    "of the two normal scores estimated from the data. A failed fit leaves\n"
    "the simulator as it was. Returns the simulator.",
    &sgs_fit_body};

Ref sgs_passes_body(PyObject* self, const Args& a) {
    // Held until the result is built, including the time `simulation_passes` runs without the
    // interpreter lock, when another thread could otherwise call `fit` and replace the samples in
    // use.
    BorrowState::Shared hold(SgsClass::borrow(self));
    const SgsValue& v = sgs_value_of(self);
    // An unfitted simulator is passed on as a null pointer, and `simulation_passes` raises the
    // error for it.
    return simulation_passes(v.samples ? &*v.samples : nullptr, v.domains, v.search, v.variogram.variogram, a[0],
                             a.optional(1), a.optional(2), a.optional(3));
}
constexpr EntryDef sgs_passes_def{
    "passes($self, targets, *, anisotropy=None, domains=None, domain_column=None)\n--\n\n"
    "The search pass (1-based) that serves each target: the first whose\n"
    "search finds its `min_samples` among the conditioning data; NaN where\n"
    "none does. `anisotropy` orients each target's search; `domains` or\n"
    "`domain_column` label the targets when the fit had domains.",
    &sgs_passes_body};

// The value is set by a fit with a secondary variable and is None before a fit or after one
// without a secondary.
Ref sgs_get_correlation(PyObject* self) {
    BorrowState::Shared hold(SgsClass::borrow(self));
    const auto& c = sgs_value_of(self).correlation;
    return c ? host_float(*c) : host_none();
}

PyObject* sgs_repr(PyObject* self) {
    return run_entry([&] {
        BorrowState::Shared hold(SgsClass::borrow(self));
        const SgsValue& v = sgs_value_of(self);
        // For two passes and 150 fitted samples the text reads `SGS(passes=2, classes=10,
        // fitted=True, samples=150)`; the sample count is left out before a fit.
        std::string text = "SGS(passes=" + std::to_string(v.search.size()) +
                           ", classes=" + std::to_string(v.classes) +
                           ", fitted=" + (v.samples ? "True" : "False");
        if (v.samples) text += ", samples=" + std::to_string(v.samples->values.size());
        return host_text(text + ")");
    });
}

// The four state and parquet entries come from the StateMethods template, which is given SgsState
// for this class. The row of nulls ends the table for the interpreter and must stay last.
PyMethodDef sgs_methods[] = {
    method_def<sgs_fit_def>("fit"),
    method_def<sgs_passes_def>("passes"),
    sgs_simulate_method(),
    StateMethods<SgsState>::state_method(),
    StateMethods<SgsState>::from_state_method(),
    StateMethods<SgsState>::to_parquet_method(),
    StateMethods<SgsState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sgs_getset[] = {
    {"correlation", &getter<sgs_get_correlation>, nullptr,
     "Correlation of the primary and secondary normal scores used in\n"
     "collocated cosimulation, or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

SgsValue new_sgs(PyObject* variogram, PyObject* search, PyObject* classes) {
    SgsValue v;
    if (!VariogramClass::is_instance(variogram)) raise_argument_type("variogram", variogram, "Variogram");
    v.variogram = downcast_variogram(variogram, "variogram");
    if (classes) v.classes = to_u64(classes, "classes");
    std::vector<SearchRepr> passes = estim::extract_searches(search);
    // One entry per pass, with an empty optional for a pass without a unit, so that the check sees
    // every search beside the variogram. The unit it returns becomes the simulator's own length
    // unit, which `fit` later compares with that of the samples.
    std::vector<std::optional<std::string>> units;
    for (const SearchRepr& r : passes) units.push_back(r.length_unit);
    v.length_unit = check_variogram_search_length_units(v.variogram.length_unit, units);
    v.search = estim::require_plain_searches(search, "SGS");
    return v;
}

void require_search_passes(const std::vector<SearchRepr>& passes) {
    if (passes.empty()) raise_invalid("search needs at least one Search");
}

std::vector<estimation::Search> resolve_simulation_passes(const std::vector<SearchRepr>& passes,
                                                          const std::optional<std::vector<Label>>& labels) {
    const auto json_labels = labels_json(labels);
    // The output has the order of the input, one entry per pass: the engine reports a pass by its
    // index here, and `simulation_passes` turns that index into the number the user sees.
    std::vector<estimation::Search> out;
    out.reserve(passes.size());
    for (const SearchRepr& r : passes)
        out.push_back(estim::resolve_search_for_fit(r, json_labels ? &*json_labels : nullptr));
    return out;
}

// Everything is read into locals first, and `v` is written in the last block only. The correlation
// argument is checked before any data, so a `correlation` without `secondary` is refused at once.
void sgs_fit(SgsValue& v, const SampleArguments& args, PyObject* correlation_arg) {
    std::optional<double> given_correlation;
    if (correlation_arg && correlation_arg != Py_None) {
        given_correlation = to_f64(correlation_arg, "correlation");
        if (!args.secondary || args.secondary == Py_None) raise_invalid("correlation needs secondary");
    }
    const std::optional<std::string> unit = kept_unit(find_carried_unit(args.values, args.coords), "values");
    const std::optional<std::string> sample_length_unit = get_length_unit_attribute(args.coords);
    const std::optional<std::string> crs = get_crs_attribute(args.coords);
    // Compares the unit fixed at construction with the one carried by the coordinates, before the
    // samples themselves are read.
    core::check_same_length_unit("the variogram and search lengths", v.length_unit, "samples", sample_length_unit);
    // The callback runs the same resolution that `passes` and `simulate` run later and drops its
    // result; a search that does not fit the domain labels therefore fails here instead of after
    // the fit.
    ReadSamples read = read_simulation_samples(args, v.classes, [&](const std::vector<Label>* labels) {
        const std::optional<std::vector<Label>> l = labels ? std::optional(*labels) : std::nullopt;
        (void)resolve_simulation_passes(v.search, l);
    });
    std::optional<double> correlation;
    if (const SimulationSamples& s = read.samples; s.secondary) {
        // The correlation is between normal scores, so the primary values are first transformed
        // with the same weights, domains, trend and classes as the fit. A correlation given by the
        // caller is handed on together with these scores.
        const simulation::ConditioningData fitted = simulation::fit_conditioning_data(
            s.values, sgs_opt_span(s.weights), sgs_opt_span(s.domains), sgs_opt_span(s.trend), v.classes);
        correlation = simulation::resolve_collocated_correlation(*s.secondary, sgs_opt_span(s.weights),
                                                                 fitted.scores, given_correlation)
                          .correlation;
    }
    // Any new step that can raise on bad input belongs above this line, since `v` still holds the
    // previous fit up to here. `correlation` is assigned even when empty, which clears the value
    // of an earlier fit that had a secondary.
    v.domains = std::move(read.labels);
    v.samples = std::move(read.samples);
    v.correlation = correlation;
    v.unit = unit;
    v.sample_length_unit = sample_length_unit;
    v.coords_crs = crs;
}

Ref simulation_passes(const SimulationSamples* samples, const std::optional<std::vector<Label>>& labels,
                      const std::vector<SearchRepr>& search, const variogram::Variogram& variogram, PyObject* targets,
                      PyObject* anisotropy, PyObject* domains, PyObject* domain_column) {
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(anisotropy);
    if (!samples) raise_invalid(kNotFitted);
    require_search_passes(search);
    const Points nodes = extract_target_coordinates(targets);
    Ref target_labels = resolve_target_domains_argument(targets, domains, domain_column);
    // Target labels become the codes of the fitted labels, the same codes the samples carry, so
    // that the search can compare the two directly.
    const auto node_domains = match_target_domains(labels, target_labels.get(), nodes.size(), "passes");
    const std::vector<estimation::Search> passes = resolve_simulation_passes(search, labels);
    std::optional<estimation::LocalAnisotropy> local;
    // The field is evaluated at the targets, so this has to follow the reading of `nodes`.
    if (field) local = field->at(nodes);
    std::vector<simulation::PassChoice> choices;
    {
        // Only C++ data may be touched in this scope. The lock is taken again at its closing
        // brace, before the NumPy array is made.
        ReleaseGil released;
        choices = simulation::search_pass_of_nodes(
            samples->points, samples->values, sgs_opt_span(samples->holes), sgs_opt_span(samples->domains),
            nodes, sgs_opt_span(node_domains), local ? &*local : nullptr, variogram, passes);
    }
    // The engine counts passes from 0: a target served by pass 0 gives 1.0 and one served by pass
    // 2 gives 3.0. The result is floating point because NaN has to mark the targets that no pass
    // serves.
    std::vector<double> out;
    out.reserve(choices.size());
    for (const auto& c : choices)
        out.push_back(c.found ? static_cast<double>(c.pass + 1) : std::numeric_limits<double>::quiet_NaN());
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

// The first line is also the signature that `sgs_new` parses, so the argument names, their order
// and the `--` separator matter to the code and not just to the reader.
const char* SgsClass::doc() {
    return "SGS(variogram, search, *, classes=10)\n--\n\n"
           "Sequential Gaussian simulation. `variogram` is the variogram of the normal\n"
           "scores (unit sill); `search` one Search or a sequence of them, tried in order at\n"
           "each node. `classes` is the number of equal-probability classes of a\n"
           "trend given at fit. Call `fit` with the conditioning data, then\n"
           "`simulate`.";
}

void SgsClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&sgs_new)});
    slots.push_back({Py_tp_methods, sgs_methods});
    slots.push_back({Py_tp_getset, sgs_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&sgs_repr)});
}

void add_class_sgs(PyObject* module) { SgsClass::add_to(module); }

Ref new_sgs_object(SgsValue&& value) { return SgsClass::new_object(std::move(value)); }

}  // namespace orvanta::py::sim
