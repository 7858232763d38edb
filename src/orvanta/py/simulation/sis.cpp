/*
 * Binds sequential indicator simulation to Python as an object holding one variogram per category,
 * a search and, once fitted, the conditioning samples. The number of variograms serves as the
 * category count k throughout: fit reads codes against it, simulate passes it to the engine, and
 * the saved columns are read back by it. The constructor leaves the samples empty, fit replaces
 * them under an exclusive borrow, and simulate requires them and runs under a shared one. SisState
 * takes the same value apart for saving and rebuilds it, parameters before fitted columns, because
 * the columns cannot be read without k.
 */
#include "orvanta/py/simulation/sis.hpp"

#include <string>

#include "orvanta/json/read.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/samples.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/sis_run.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::sim {

namespace {

constexpr const char* kSisNotFitted = "simulator is not fitted; call fit first";

SisValue& sis_value_of(PyObject* self) { return SisClass::value(self); }

PyObject* sis_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature comes from the first line of the class doc and is parsed once, on the
        // first construction. The indices a[0] and a[1] follow its order, so editing that line
        // changes how arguments are read.
        static const Signature sig = Signature::parse(SisClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        SisValue v;
        v.variograms = read_variogram_sequence(a[0], "variograms");
        // The type is tested before SearchClass::value looks inside the object. The value is
        // completed and its search vetted before alloc_with runs, so a refused argument leaves no
        // half-built object behind.
        if (!estim::SearchClass::is_instance(a[1])) raise_argument_type("search", a[1], "Search");
        v.search = estim::SearchClass::value(a[1]);
        (void)estim::require_plain_search(v.search, "SIS");
        return Ref::steal(SisClass::alloc_with(t, std::move(v)));
    });
}

Ref sis_fit(PyObject* self, const Args& a) {
    // simulate releases the GIL during its run, so another thread can get here meanwhile; the
    // exclusive borrow keeps the samples from being replaced while they are being read.
    BorrowState::Exclusive hold(SisClass::borrow(self));
    SisValue& v = sis_value_of(self);
    CategoricalFitRules rules;
    rules.k = v.variograms.size();
    rules.code_refusal = "every category needs a variogram";
    rules.keep_holes = true;
    // Everything that can refuse the input happens while filling the local `s`; the stored samples
    // change only in the move that follows.
    CategoricalSamples s = read_categorical_samples(a[0], a[1], a.optional(2), a.optional(3), rules);
    v.samples = std::move(s);
    return Ref::borrow(self);
}
constexpr EntryDef sis_fit_def{
    "fit($self, coords, categories, *, holes=None, proportions=None)\n--\n\n"
    "Takes the conditioning samples: their locations (points, a PointSet or a\n"
    "BlockModel's block centres), their category codes 0 to k - 1 (values or a\n"
    "column name), optional drill-hole ids and optional local proportions, one\n"
    "row of k per sample (give them again at `simulate`). Of several samples\n"
    "at one location only the first is kept, with a warning. A failed fit\n"
    "leaves the simulator as it was. Returns the simulator.",
    &sis_fit};

Ref sis_simulate(PyObject* self, const Args& a) {
    BorrowState::Shared hold(SisClass::borrow(self));
    // Run arguments are read before the fitted test, so a bad `n` is reported even on an unfitted
    // simulator. `blocks`, a[4], is needed both here and when the targets are read.
    const RunArguments run = read_run_arguments(a.optional(1), a.optional(2), a.optional(4));
    const SisValue& v = sis_value_of(self);
    if (!v.samples) raise_invalid(kSisNotFitted);
    const std::size_t k = v.variograms.size();
    const CategoricalTargets t =
        read_categorical_targets(*v.samples, a[0], a.optional(5), a.optional(4), a.optional(3), k, nullptr);
    // Comes before the run so that an oversized request is refused before the realizations are
    // drawn.
    check_categorical_summary_memory(run.n, k, t);
    // The stored search is const and shared with other readers, so soft boundaries are dropped
    // from a copy. `in.search` points at this local, which therefore has to outlive the run.
    estimation::Search search = v.search.search;
    search.soft.reset();
    simulation::SisInputs in;
    in.coords = v.samples->points;
    in.categories = v.samples->categories;
    // An optional span views the vector in `v.samples` or `t` and does not own it. The shared
    // borrow keeps `v` unchanged, and `t` stays in scope until the engine returns.
    in.holes = optional_span(v.samples->holes);
    in.nodes = t.nodes;
    in.k = k;
    in.variograms = v.variograms;
    in.search = &search;
    in.data_proportions = optional_span(v.samples->proportions);
    in.node_proportions = optional_span(t.proportions);
    in.seed = run.seed;
    simulation::CategoricalSummaryData data;
    {
        // No Python object may be touched inside this block. Its end takes the GIL back before the
        // summary object is created.
        ReleaseGil nogil;
        data = simulation::run_categorical_simulation_sis(in, t.rows ? &*t.rows : nullptr, run.n, t.keep);
    }
    return new_categorical_summary_object(std::move(data));
}
constexpr EntryDef sis_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, keep=None, blocks=None, proportions=None)\n--\n\n"
    "Draws `n` realizations of the categories at the targets (points, a\n"
    "PointSet or a BlockModel's block centres) and returns their\n"
    "CategoricalSummary. `keep` (True, or realization indices) keeps whole\n"
    "realizations; with `blocks`, each block takes the category of the largest\n"
    "volume of its target nodes. `proportions`: local proportions at the\n"
    "targets, one row of k each, when `fit` had them. Realization i depends\n"
    "only on `seed` and i.",
    &sis_simulate};

PyMethodDef sis_methods[] = {
    StateMethods<SisState>::to_parquet_method(),
    StateMethods<SisState>::from_parquet_method(),
    StateMethods<SisState>::state_method(),
    StateMethods<SisState>::from_state_method(),
    method_def<sis_fit_def>("fit"),
    method_def<sis_simulate_def>("simulate"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The number of items is not checked here; callers take the size of the result as k. Items are
// tested one by one, so a wrong one is reported by its own type.
std::vector<variogram::Variogram> read_variogram_sequence(PyObject* obj, const char* name) {
    if (VariogramClass::is_instance(obj))
        raise_wrong_kind(name, obj, "a sequence");
    std::vector<variogram::Variogram> out;
    for (const Ref& item : arg_sequence(obj, name)) {
        if (!VariogramClass::is_instance(item.get()))
            raise_argument_type(name, item.get(), "Variogram");
        out.push_back(downcast_variogram(item.get(), name).variogram);
    }
    return out;
}

std::optional<FittedColumns> SisState::fitted_columns(const Value& v) {
    if (!v.samples) return std::nullopt;
    const CategoricalSamples& s = *v.samples;
    FittedColumns out = category_sample_columns(s);
    // The column is written even when the samples have no holes; then no row of it is set, and the
    // layout of the saved table stays the same.
    StateColumn hole(s.points.size());
    if (s.holes)
        for (std::size_t i = 0; i < s.holes->size(); ++i) hole.set(i, static_cast<double>((*s.holes)[i]));
    out.push_back(FittedColumn{"hole", std::move(hole)});
    append_proportion_columns(s, v.variograms.size(), out);
    return out;
}

void SisState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("variograms");
    w.begin_array();
    for (const auto& vg : v.variograms) variogram::serialize_variogram(vg, w);
    w.end_array();
    // The engine's form: the indicator kriging uses neither soft boundaries nor a declared unit.
    w.key("search");
    estimation::persist::serialize_search(v.search.search, w);
    w.end_object();
}

// Fills the parameters alone and leaves `samples` empty; read_fitted adds them for a saved
// simulator that was fitted. The field names must match the keys written by serialize.
SisValue SisState::read_params(const json::Value& object) {
    SisValue v;
    json::Field fields[] = {
        {"variograms",
         [&](const json::Value& x) {
             json::read_list(x, [&](const json::Value& g) {
                 v.variograms.push_back(variogram::deserialize_variogram(g));
             });
         }},
        {"search",
         [&](const json::Value& x) {
             // The whole search record is reset first, because serialize stores just its inner
             // engine form.
             v.search = {};
             v.search.search = estimation::persist::deserialize_search(x);
         }},
    };
    json::read_record(object, {"struct Sis", "struct Sis", false}, fields);
    return v;
}

// Needs the variograms from read_params, whose number says how many proportion columns to look
// for. The record is assembled aside, so an exception from a column leaves `v` without partial
// samples.
void SisState::read_fitted(Value& v, const StateColumns& columns) {
    CategoricalSamples s = read_category_samples(columns, v.variograms.size());
    s.holes = read_state_hole_codes(columns, s.points.size());
    s.proportions = read_state_proportions(columns, v.variograms.size(), s.points.size());
    v.samples = std::move(s);
}

// A restored value never went through sis_new, so the constructor's refusal of unsuitable searches
// is applied again here.
void SisState::check(const Value& v) {
    for (const auto& vg : v.variograms) check_stored_variogram(vg);
    estim::check_stored_search(v.search);
    // The engine form keys soft boundaries by code; the constructor refuses them in any form.
    estimation::persist::SearchRepr as_given = v.search;
    if (as_given.search.soft) as_given.soft.emplace();
    (void)estim::require_plain_search(as_given, "SIS");
}

const char* SisClass::doc() {
    return "SIS(variograms, search)\n--\n\n"
           "Sequential indicator simulation of categories `0..k`, one indicator\n"
           "variogram per category. The categories are coded 0 to k - 1, the\n"
           "variograms a sequence of k Variogram objects in code order, with one\n"
           "neighbourhood Search.";
}

void SisClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&sis_new)});
    slots.push_back({Py_tp_methods, sis_methods});
}

void add_class_sis(PyObject* module) { SisClass::add_to(module); }

}  // namespace orvanta::py::sim
