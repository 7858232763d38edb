/*
 * Binds plurigaussian simulation to Python: a model of latent variograms and a truncation rule is
 * built, optionally adjusted and conditioned, then drawn from. The constructor and the state
 * reader both end in `check_model`, so a restored model meets the same conditions as a new one.
 * `fit` stores samples beside the model, and `simulate` refuses to run until they are there. A
 * rule built from proportions keeps its tree in `hierarchy`, and the presence of that tree decides
 * whether local proportions are accepted. Methods that change the value take an exclusive borrow,
 * those that read it a shared one.
 */
#include "orvanta/py/simulation/plurigaussian.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/simulation/sis.hpp"
#include "orvanta/py/simulation/summary_objects.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/py/variogram/model.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/pgs_fit.hpp"
#include "orvanta/variogram/persist.hpp"

namespace orvanta::py::sim {

namespace {

using simulation::Hierarchy;
using simulation::Interval;
using simulation::Region;

constexpr const char* kPlurigaussianNotFitted = "simulator is not fitted; call fit first";
// Used at fit, at simulate and on restored state, each time the model holds no `hierarchy`.
constexpr const char* kNeedsTree = "local proportions need a rule built from proportions";
constexpr const char* kRuleEntry = "rule entries are facies or (field, [children])";

PlurigaussianValue& plurigaussian_value_of(PyObject* self) { return PlurigaussianClass::value(self); }

// One more than the largest facies of the regions; 1 without regions.
std::uint64_t facies_count(const std::vector<Region>& regions) {
    // Codes without a region still count: regions of facies 0, 2 and 5 give 6.
    std::uint64_t k = 1;
    for (const Region& r : regions) {
        // Adding one to the largest 64-bit value would wrap to 0 and drop the code from the
        // maximum.
        if (r.facies == std::numeric_limits<std::uint64_t>::max())
            raise_invalid("facies " + std::to_string(r.facies) + " is too large");
        k = std::max(k, r.facies + 1);
    }
    return k;
}

// Leaves `out` as it was when the object is not a count, so callers must look at the result before
// they use the number.
bool is_count(PyObject* o, std::uint64_t& out) {
    Ref index = try_whole_number(o, "rule", Bools::Read);
    const auto v = index ? fitting_u64(index.get()) : std::nullopt;
    if (v) out = *v;
    return v.has_value();
}

// The deepest rule whose state the JSON reader takes back: the state's record holds the rule tree, whose
// every split nests its children three JSON levels down (its object, its record, the children's list).
constexpr std::size_t kMaxRuleLevels = (json::kMaxDepth - 2) / 3 + 1;

// Reads one node and recurses into its children. (0, [0, (1, [1, 2])]) splits field 0 between
// facies 0 and a second split, which shares field 1 between facies 1 and 2. The leaves 1 and 2 of
// that rule sit at level 3.
Hierarchy parse_rule_at(PyObject* entry, std::size_t depth) {
    // Tested before anything is read, so a children list that contains its own parent ends here
    // instead of recursing without end.
    if (depth > kMaxRuleLevels)
        raise_invalid("the rule is nested deeper than " + std::to_string(kMaxRuleLevels) + " levels");
    std::uint64_t code = 0;
    if (is_count(entry, code)) return Hierarchy::leaf(code);
    if (!PyTuple_Check(entry) || PyTuple_Size(entry) != 2) raise_invalid(kRuleEntry);
    std::uint64_t field = 0;
    PyObject* children = PyTuple_GetItem(entry, 1);
    // str and bytes are sequences as well, and would otherwise be walked character by character or
    // byte by byte.
    if (!is_count(PyTuple_GetItem(entry, 0), field) || PyUnicode_Check(children) || PyBytes_Check(children) ||
        !PySequence_Check(children))
        raise_invalid(kRuleEntry);
    // The length is taken once and a failure of it keeps Python's own error, unlike a wrong shape,
    // which gets the rule's text.
    const Py_ssize_t n = PySequence_Size(children);
    if (n < 0) throw PythonErrorSet{};
    std::vector<Hierarchy> parsed;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref child = check(PySequence_GetItem(children, i));
        parsed.push_back(parse_rule_at(child.get(), depth + 1));
    }
    return Hierarchy::split(field, std::move(parsed));
}

// A sequence of (bounds, facies) 2-tuples, bounds a sequence of (low, high) number pairs.
std::vector<Region> read_regions(PyObject* obj) {
    const char* name = "regions";
    std::vector<Region> out;
    // Only the shape and the kinds of the numbers are tested here; the constructor passes the
    // assembled model to `check_model`. The item ([(-1.5, 0.0), (0.0, 2.0)], 3) assigns facies 3
    // to field 0 between -1.5 and 0 together with field 1 between 0 and 2.
    for (const Ref& item : arg_sequence(obj, name)) {
        PyObject* t = item.get();
        if (!PyTuple_Check(t) || PyTuple_Size(t) != 2)
            raise_argument_error(name, "'" + type_qualname(t) + "' object is not a (bounds, facies) tuple");
        Region r;
        for (const Ref& pair : arg_sequence(PyTuple_GetItem(t, 0), name)) {
            const std::vector<Ref> ends = arg_sequence(pair.get(), name);
            Interval b{0.0, 0.0};
            if (ends.size() != 2 || !try_as_f64(ends[0].get(), b.first) ||
                !try_as_f64(ends[1].get(), b.second))
                raise_argument_error(name, "bounds must be (low, high) number pairs");
            r.bounds.push_back(b);
        }
        r.facies = to_u64(PyTuple_GetItem(t, 1), name);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<variogram::Variogram> read_latent_variograms(PyObject* obj) {
    // One Variogram is taken as a list of one, which gives a model with a single latent field.
    if (VariogramClass::is_instance(obj)) return {downcast_variogram(obj, "variograms").variogram};
    return read_variogram_sequence(obj, "variograms");
}

// The values need not sum to one to pass: [2, 1, 1] is accepted, [0, 0] is not, and neither is an
// empty list.
void check_global_proportions(const std::vector<double>& p) {
    if (p.empty()) raise_invalid("proportions must be finite and non-negative");
    double sum = 0.0;
    for (double v : p) {
        // NaN compares false with 0, so the finiteness test is what catches it.
        if (!std::isfinite(v) || v < 0) raise_invalid("proportions must be finite and non-negative");
        sum += v;
    }
    if (!(sum > 0)) raise_invalid("proportions must not all be zero");
}

// The checks every model passes, built or restored.
void check_model(const simulation::PlurigaussianModel& m) {
    // The two emptiness tests come first, so the field count and the engine's check work on a
    // model that has both variograms and regions.
    if (m.variograms.empty()) raise_invalid("give at least one variogram");
    if (m.rule.regions.empty()) raise_invalid("the rule has no regions");
    // Two thresholded fields with one variogram are refused, since the second field would have no
    // covariance. More variograms than thresholded fields pass this comparison.
    const std::size_t fields = simulation::rule_field_count(m.rule);
    if (fields > m.variograms.size())
        raise_invalid("the rule thresholds " + std::to_string(fields) + " fields but " +
                      std::to_string(m.variograms.size()) + " variograms were given");
    // Refused by the class, as the field count above is: its own text, without the engine's prefix.
    try {
        simulation::check_plurigaussian_model(m);
    } catch (const simulation::SimulationError& e) {
        raise_invalid(e.message());
    }
}

// Three combinations build a rule: proportions alone, proportions with a rule tree, or regions
// alone. Every other one, such as a tree with regions, reaches the refusal in the last branch.
PyObject* plurigaussian_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // Parsed once, from the first line of the class docstring. The positions used below follow
        // that line: 0 variograms, 1 proportions, 2 rule, 3 regions. Reordering the arguments in
        // `doc()` therefore means renumbering them here.
        static const Signature sig = Signature::parse(PlurigaussianClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        std::optional<std::vector<double>> proportions;
        if (PyObject* p = a.given(1) ? a.optional(1) : nullptr)
            proportions = to_f64_list(p, "proportions");
        PyObject* rule = a.given(2) ? a.optional(2) : nullptr;
        std::optional<std::vector<Region>> regions;
        if (PyObject* r = a.given(3) ? a.optional(3) : nullptr) regions = read_regions(r);
        PlurigaussianValue v;
        simulation::PlurigaussianModel& m = v.model;
        m.variograms = read_latent_variograms(a[0]);
        if (m.variograms.empty()) raise_invalid("give at least one variogram");
        if (!proportions && !rule && regions) {
            m.rule.regions = std::move(*regions);
        } else if (proportions && !regions) {
            check_global_proportions(*proportions);
            const Hierarchy tree =
                rule ? parse_truncation_rule(rule) : simulation::default_hierarchy(proportions->size());
            // Comes before the thresholds because they are computed from the tree and the
            // proportions together: a tree naming facies 3 beside three proportions, codes 0 to 2,
            // must be refused first.
            simulation::check_rule_holds_every_facies_once(tree, proportions->size(), m.variograms.size());
            m.rule = simulation::compute_truncation_thresholds(tree, *proportions);
            // Kept after the regions are derived from it, since its presence is what later permits
            // local proportions.
            m.hierarchy = tree;
        } else {
            raise_invalid("give proportions, with an optional rule, or regions");
        }
        check_model(m);
        // K is the number of proportions when there is a tree, and otherwise follows from the
        // largest facies code in the regions. `fit`, `simulate` and both variogram methods size
        // their work by it.
        m.n_facies = m.hierarchy ? proportions->size() : facies_count(m.rule.regions);
        return Ref::steal(PlurigaussianClass::alloc_with(t, std::move(v)));
    });
}

// Each call builds a new list, so appending to it or replacing its items does not reach the model.
Ref get_variograms(PyObject* self) {
    BorrowState::Shared hold(PlurigaussianClass::borrow(self));
    const auto& vs = plurigaussian_value_of(self).model.variograms;
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(vs.size())));
    for (std::size_t i = 0; i < vs.size(); ++i) {
        Ref o = new_variogram_object(VariogramValue{vs[i], std::nullopt, std::nullopt});
        // PyList_SetItem takes over the reference, so the holder must release it or it would be
        // dropped twice.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o.release());
    }
    return list;
}

Ref fit_variograms(PyObject* self, const Args& a) {
    // Exclusive because the model's variograms are replaced at the end. The samples of an earlier
    // `fit` are left in place.
    BorrowState::Exclusive hold(PlurigaussianClass::borrow(self));
    PlurigaussianValue& v = plurigaussian_value_of(self);
    std::vector<std::optional<simulation::IndicatorExperimental>> experimental;
    for (const Ref& item : arg_sequence(a[0], "experimental")) {
        // The position in the list is the facies code, so None must leave an empty entry. With
        // [e0, None, e2], dropping it would shift e2 from facies 2 to facies 1.
        if (item.get() == Py_None) {
            experimental.emplace_back();
            continue;
        }
        if (!ExperimentalVariogramClass::is_instance(item.get()))
            raise_argument_type("experimental", item.get(), "ExperimentalVariogram");
        const variogram::ExperimentalVariogram& e = downcast_experimental_variogram(item.get(), "experimental").record;
        // The three columns are cut to the shortest so that they stay parallel: 5 lags, 5 gammas
        // and 4 counts keep the first 4 of each.
        const std::size_t m = std::min({e.lags.size(), e.gammas.size(), e.counts.size()});
        simulation::IndicatorExperimental x;
        x.lags.assign(e.lags.begin(), e.lags.begin() + static_cast<std::ptrdiff_t>(m));
        x.values.assign(e.gammas.begin(), e.gammas.begin() + static_cast<std::ptrdiff_t>(m));
        x.pairs.assign(e.counts.begin(), e.counts.begin() + static_cast<std::ptrdiff_t>(m));
        experimental.emplace_back(std::move(x));
    }
    const std::uint64_t k = v.model.n_facies;
    // Tested after all items are read, so an item of the wrong type is reported ahead of a wrong
    // count.
    if (experimental.size() != k)
        raise_invalid("give one experimental variogram per facies (" + std::to_string(k) + ")");
    // The assignment happens only once the call has returned; if it throws, the model keeps its
    // previous variograms.
    v.model.variograms =
        simulation::fit_plurigaussian_variograms(v.model.rule.regions, v.model.variograms, experimental);
    return Ref::borrow(self);
}
constexpr EntryDef fit_variograms_def{
    "fit_variograms($self, experimental)\n--\n\n"
    "Rescales the ranges of the latent variograms, one factor per field, so\n"
    "that the indicator semivariograms the rule implies match `experimental`,\n"
    "one ExperimentalVariogram (or None to skip) per facies in code order,\n"
    "weighted by their pair counts. Returns the simulator.",
    &fit_variograms};

Ref indicator_variograms(PyObject* self, const Args& a) {
    BorrowState::Shared hold(PlurigaussianClass::borrow(self));
    const PlurigaussianValue& v = plurigaussian_value_of(self);
    const std::vector<double> lags = extract_finite_f64_vector(a[0], "lags");
    const std::uint64_t k = v.model.n_facies;
    const std::size_t m = lags.size();
    // Multiplied as doubles, since the integer product could wrap. K can be very large for a small
    // rule, because one region with a high facies code is enough to raise it.
    check_available_memory(static_cast<double>(k) * static_cast<double>(m) * 8.0,
                           "indicator variograms of " + std::to_string(k) + " facies");
    std::vector<double> out(k * m);
    for (std::size_t i = 0; i < m; ++i) {
        // A lag's sign is its direction, which an isotropic distance along the major axis ignores.
        const std::vector<double> rho =
            simulation::latent_correlations_at_lag(v.model.variograms, std::abs(lags[i]));
        // One lag yields the values of all K facies, while the result has one row per facies, so
        // each pass fills a column. With 4 lags, facies 2 at lag 1 goes to 2 * 4 + 1 = 9.
        const std::vector<double> g =
            simulation::implied_indicator_semivariograms(v.model.rule.regions, rho, k);
        for (std::size_t f = 0; f < k; ++f) out[f * m + i] = g[f];
    }
    return numpy_from_f64(std::move(out), {static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(m)});
}
constexpr EntryDef indicator_variograms_def{
    "indicator_variograms($self, lags)\n--\n\n"
    "The indicator semivariogram of every facies at `lags` implied by the rule\n"
    "and the latent variograms: an array of shape (K, len(lags)).",
    &indicator_variograms};

Ref pgs_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(PlurigaussianClass::borrow(self));
    PlurigaussianValue& v = plurigaussian_value_of(self);
    CategoricalFitRules rules;
    rules.k = v.model.n_facies;
    // A null refusal lets local proportions through; otherwise the text is what the caller is
    // told.
    rules.proportions_refusal = v.model.hierarchy ? nullptr : kNeedsTree;
    // A code past the rule's facies could be saved but never read back.
    rules.code_refusal = "categories must be below " + std::to_string(rules.k) + ", the facies of the rule";
    // Read into a local first: an exception on the way leaves the samples of the previous fit in
    // place.
    CategoricalSamples s = read_categorical_samples(a[0], a[1], a.optional(2), a.optional(3), rules);
    v.samples = std::move(s);
    return Ref::borrow(self);
}
constexpr EntryDef plurigaussian_fit_def{
    "fit($self, coords, categories, *, holes=None, proportions=None)\n--\n\n"
    "Takes the conditioning samples: their locations (points, a PointSet or a\n"
    "BlockModel's block centres), their facies codes (values or a column\n"
    "name), optional drill-hole ids (used for the duplicate warning) and, for a\n"
    "rule built from proportions, optional local proportions, one row of K per\n"
    "sample (give them again at `simulate`). A failed fit leaves the\n"
    "simulator as it was. Returns the simulator.",
    &pgs_fit};

Ref pgs_simulate(PyObject* self, const Args& a) {
    // Held until the summary is returned. The run below drops the interpreter lock while `in`
    // points into the value, and the borrow keeps another thread from refitting it meanwhile.
    BorrowState::Shared hold(PlurigaussianClass::borrow(self));
    // The positions follow the signature of `simulate`: 1 n, 2 seed, 3 keep, 4 blocks, 5
    // proportions.
    const RunArguments run = read_run_arguments(a.optional(1), a.optional(2), a.optional(4));
    const PlurigaussianValue& v = plurigaussian_value_of(self);
    if (!v.samples) raise_invalid(kPlurigaussianNotFitted);
    const CategoricalTargets t = read_categorical_targets(*v.samples, a[0], a.optional(5), a.optional(4),
                                                          a.optional(3), v.model.n_facies,
                                                          v.model.hierarchy ? nullptr : kNeedsTree);
    // Comes before the draw, so a summary too large for memory is refused before any realization
    // is computed.
    check_categorical_summary_memory(run.n, v.model.n_facies, t);
    simulation::PlurigaussianInputs in;
    // `in` borrows the model, the samples and the targets. `v` stays valid under the borrow and
    // `t` lives to the end of the function, so both outlast the run.
    in.model = &v.model;
    in.data = v.samples->points;
    in.codes = v.samples->categories;
    in.nodes = t.nodes;
    in.data_rows = optional_span(v.samples->proportions);
    in.node_rows = optional_span(t.proportions);
    in.rows = t.rows ? &*t.rows : nullptr;
    in.seed = run.seed;
    simulation::CategoricalSummaryData data;
    {
        // The scope holds only native data. The lock is taken back at its end, before the summary
        // object is created.
        ReleaseGil nogil;
        data = simulation::run_categorical_simulation_pgs(in, run.n, t.keep);
    }
    return new_categorical_summary_object(std::move(data));
}
constexpr EntryDef plurigaussian_simulate_def{
    "simulate($self, targets, *, n=100, seed=0, keep=None, blocks=None, proportions=None)\n--\n\n"
    "Draws `n` realizations of the facies at the targets (points, a PointSet\n"
    "or a BlockModel's block centres) and returns their CategoricalSummary.\n"
    "`keep` (True, or realization indices) keeps whole realizations; with\n"
    "`blocks`, each block takes the facies of the largest volume of its target\n"
    "nodes. `proportions`: local proportions at the targets, one row of K\n"
    "each, when `fit` had them. Realization i depends only on `seed` and i.",
    &pgs_simulate};

PyMethodDef plurigaussian_methods[] = {
    StateMethods<PlurigaussianState>::to_parquet_method(),
    StateMethods<PlurigaussianState>::from_parquet_method(),
    StateMethods<PlurigaussianState>::state_method(),
    StateMethods<PlurigaussianState>::from_state_method(),
    method_def<fit_variograms_def>("fit_variograms"),
    method_def<indicator_variograms_def>("indicator_variograms"),
    method_def<plurigaussian_fit_def>("fit"),
    method_def<plurigaussian_simulate_def>("simulate"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef plurigaussian_getset[] = {
    {"variograms", &getter<get_variograms>, nullptr, "The latent fields' variograms.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Levels count from 1, so a rule that is a bare facies code has one level.
Hierarchy parse_truncation_rule(PyObject* rule) { return parse_rule_at(rule, 1); }

std::optional<FittedColumns> PlurigaussianState::fitted_columns(const Value& v) {
    // An unfitted model has no columns to store; only its parameters are written.
    if (!v.samples) return std::nullopt;
    FittedColumns out = category_sample_columns(*v.samples);
    append_proportion_columns(*v.samples, v.model.n_facies, out);
    return out;
}

// The keys must stay those `read_params` looks for. K is not written, since it is derived again
// from the rule, and the samples travel separately through `fitted_columns`.
void PlurigaussianState::serialize(const Value& v, json::Writer& w) {
    w.begin_object();
    w.key("variograms");
    w.begin_array();
    for (const auto& vg : v.model.variograms) variogram::serialize_variogram(vg, w);
    w.end_array();
    w.key("rule");
    simulation::write_truncation_rule(v.model.rule, w);
    w.key("hierarchy");
    if (v.model.hierarchy)
        simulation::write_hierarchy(*v.model.hierarchy, w);
    else
        w.null();
    w.end_object();
}

PlurigaussianValue PlurigaussianState::read_params(const json::Value& object) {
    PlurigaussianValue v;
    simulation::PlurigaussianModel& m = v.model;
    json::Field fields[] = {
        {"variograms",
         [&](const json::Value& x) {
             json::read_list(x, [&](const json::Value& g) {
                 m.variograms.push_back(variogram::deserialize_variogram(g));
             });
         }},
        {"rule", [&](const json::Value& x) { m.rule = simulation::read_truncation_rule(x); }},
        {"hierarchy",
         [&](const json::Value& x) {
             // Null marks a rule that was given as regions, and leaves the restored model without
             // a tree just as the constructor does.
             if (x.is_null())
                 m.hierarchy.reset();
             else
                 m.hierarchy = simulation::read_hierarchy(x);
         },
         true},
    };
    json::read_record(object, {"struct Plurigaussian", "struct Plurigaussian", false}, fields);
    // Before the samples are read against the facies count the regions give.
    check_model(m);
    // Must be set before `read_fitted`, which reads the categories and the local proportions
    // against it.
    m.n_facies = facies_count(m.rule.regions);
    return v;
}

void PlurigaussianState::read_fitted(Value& v, const StateColumns& columns) {
    CategoricalSamples s = read_category_samples(columns, v.model.n_facies);
    // Follows the samples because it needs their number: one row of K proportions belongs to each
    // sample.
    s.proportions = read_state_proportions(columns, v.model.n_facies, s.points.size());
    v.samples = std::move(s);
}

// Repeats on the restored value what the constructor and `fit` enforce, since the state's parts
// are read independently of one another.
void PlurigaussianState::check(const Value& v) {
    const simulation::PlurigaussianModel& m = v.model;
    for (const auto& vg : m.variograms) check_stored_variogram(vg);
    check_model(m);
    // The tree and the regions are separate entries of the state. This ties them together: the
    // tree must hold each facies below the K counted from the regions exactly once.
    if (m.hierarchy)
        simulation::check_rule_holds_every_facies_once(*m.hierarchy, m.n_facies, m.variograms.size());
    if (v.samples && v.samples->proportions && !m.hierarchy) raise_invalid(kNeedsTree);
}

// The first line is more than help text: `plurigaussian_new` parses it to match arguments to
// positions.
const char* PlurigaussianClass::doc() {
    return "Plurigaussian(variograms, *, proportions=None, rule=None, regions=None)\n--\n\n"
           "Plurigaussian simulation: facies from thresholding independent latent\n"
           "Gaussian fields through a truncation rule. The fields are one per\n"
           "variogram (one Variogram or a sequence). The rule is built from global\n"
           "facies `proportions`, optionally with a `rule` tree\n"
           "(a facies code, or a (field, [children]) tuple splitting that field's\n"
           "interval among its children in order), by default facies 0, 1, ... in\n"
           "order along field 0; or given as `regions`, (bounds, facies) pairs whose\n"
           "bounds are (low, high) pairs of latent values, one per field.";
}

void PlurigaussianClass::add_slots(std::vector<PyType_Slot>& slots) {
    // The cast hides the function's type from the compiler, so `plurigaussian_new` must keep the
    // exact parameters CPython expects of a `tp_new` slot.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&plurigaussian_new)});
    slots.push_back({Py_tp_methods, plurigaussian_methods});
    slots.push_back({Py_tp_getset, plurigaussian_getset});
}

void add_class_plurigaussian(PyObject* module) { PlurigaussianClass::add_to(module); }

}  // namespace orvanta::py::sim
