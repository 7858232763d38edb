/*
 * Binds the shared estimation engine to Python: one class covers the kriging variants, inverse
 * distance, nearest, moving average and median, and local least squares. The constructor turns a
 * method name and its options into a Method, fit turns the caller's columns into sample records
 * with domain codes, and predict and cross-validation resolve the searches against the fitted
 * labels and run the engine without the interpreter lock. Prediction and cross-validation need a
 * fit first, while weight declustering brings its own samples. Restored objects pass through the
 * same checks as constructed and fitted ones.
 */
#include "orvanta/core/units.hpp"
#include "orvanta/py/estimation/estimator.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>

#include <tbb/parallel_for.h>

#include "orvanta/base/text.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/estimation/quality.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/labels.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/estimation/states.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/declustering.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace persist = estimation::persist;
using persist::Method;
using Tag = persist::Method::Tag;

namespace {

const char* const kNotFitted = "estimator is not fitted; call fit first";
// Marks a result that was not computed: output columns start filled with it, and rows the engine
// does not reach keep it.
constexpr double kEstimatorNaN = std::numeric_limits<double>::quiet_NaN();

// ---- constructor options ----

PyObject* option(PyObject* options, const char* name) {
    // Without extra keywords there is no dict, and each option then reads as absent. An option
    // passed as None is not absent: it comes back as None and goes to that option's reader.
    if (!options) return nullptr;
    return PyDict_GetItemString(options, name);  // borrowed
}

// Options are read by the shared readers, each refusal naming its option.
std::vector<double> option_f64_list(PyObject* o, const char* name) {
    // A length that claims billions of values is weighed before the first is read.
    check_buffer_fits(o);
    return to_f64_list(o, name);
}

// The fallback depends on the method: 1 for universal kriging and local least squares, 0 for
// external drift and Bayesian kriging.
std::uint64_t read_degree_option(PyObject* options, std::uint64_t fallback) {
    PyObject* d = option(options, "degree");
    return d ? to_u64(d, "degree") : fallback;
}

// A power that is not finite weighs every sample alike or not at all, and every estimate comes out 0;
// a simple-kriging mean or a prior mean that is not finite makes every estimate NaN: refused where an
// estimator is made and where one is restored.
void check_method_values(const Method& m) {
    if (m.tag == Tag::InverseDistance && !std::isfinite(m.power)) raise_invalid("power must be finite");
    if (m.tag == Tag::Kriging && m.kind.tag == persist::Kind::Tag::Simple && !std::isfinite(m.kind.value))
        raise_invalid("mean must be finite");
    if (m.tag == Tag::Bayesian)
        for (double x : m.mean)
            if (!std::isfinite(x)) raise_invalid("prior_mean must be finite");
    if (m.tag == Tag::Block) check_finite_size(m.size, "size");
    // No value is at or below a NaN threshold: every indicator would be 0.
    if (m.tag == Tag::Kriging && m.kind.tag == persist::Kind::Tag::Indicator && std::isnan(m.kind.value))
        raise_invalid("threshold must not be NaN");
}

// Maps the method name to a tag and reads the options that branch needs. Fields a branch leaves
// alone keep the defaults of Method, so ordinary kriging sets nothing but its tag. Options that
// can carry a non-finite number go through check_method_values before the method is returned, the
// same check a restored estimator gets.
Method read_method(const std::string& name, PyObject* options) {
    Method m;
    if (name == "ordinary") {
        m.tag = Tag::Kriging;
    } else if (name == "simple") {
        m.tag = Tag::Kriging;
        m.kind.tag = persist::Kind::Tag::Simple;
        PyObject* mean = option(options, "mean");
        m.kind.value = mean ? to_f64(mean, "mean") : 0.0;
        check_method_values(m);
    } else if (name == "indicator") {
        m.tag = Tag::Kriging;
        m.kind.tag = persist::Kind::Tag::Indicator;
        PyObject* t = option(options, "threshold");
        m.kind.value = t ? to_f64(t, "threshold") : 0.0;
        check_method_values(m);
    } else if (name == "universal") {
        m.tag = Tag::Universal;
        m.degree = read_degree_option(options, 1);
    } else if (name == "external_drift") {
        m.tag = Tag::ExternalDrift;
        m.degree = read_degree_option(options, 0);
        PyObject* drift = option(options, "drift");
        if (!drift) raise_invalid("external-drift kriging needs drift");
        const char* refusal = "drift must be a column name or a sequence of names";
        // A str is itself a sequence, so it is tested first; read as a list, "elev" would give the
        // four names e, l, e and v.
        if (PyUnicode_Check(drift)) {
            m.drift.push_back(to_text(drift, "drift"));
        } else {
            // A mapping would give its keys as the names.
            if (is_table_of_columns(drift)) raise_invalid(refusal);
            check_buffer_fits(drift);
            Ref seq = Ref::steal(PySequence_List(drift));
            if (!seq) {
                // The pending Python error is cleared so that an object that cannot be iterated
                // gives the same message as a list holding something other than text.
                PyErr_Clear();
                raise_invalid(refusal);
            }
            for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
                PyObject* item = PyList_GetItem(seq.get(), i);
                if (!PyUnicode_Check(item)) raise_invalid(refusal);
                m.drift.push_back(to_text(item, "drift"));
            }
        }
    } else if (name == "factorial") {
        m.tag = Tag::Factorial;
        if (PyObject* n = option(options, "nugget")) {
            // Only True and False pass; an integer such as 1 is refused, so the comparison with
            // Py_True below is exact.
            if (!PyBool_Check(n))
                raise_wrong_kind("nugget", n, "a bool");
            m.nugget = n == Py_True;
        }
        if (PyObject* s = option(options, "structures")) m.structures = to_u64_list(s, "structures");
    } else if (name == "block") {
        m.tag = Tag::Block;
        PyObject* size = option(options, "size");
        if (!size) raise_invalid("block kriging needs a size");
        if (PyObject* d = option(options, "discretization")) {
            if (!PyTuple_Check(d))
                raise_wrong_kind("discretization", d, "a tuple");
            // The length is settled before the items are read, because PyTuple_GetItem returns
            // null with an error set for an index past the end.
            if (PyTuple_Size(d) != 3)
                raise_argument_error("discretization",
                                     "expected tuple of length 3, but got tuple of length " +
                                         std::to_string(PyTuple_Size(d)),
                                     PyExc_ValueError);
            m.disc = persist::Discretization{to_u64(PyTuple_GetItem(d, 0), "discretization"),
                                             to_u64(PyTuple_GetItem(d, 1), "discretization"),
                                             to_u64(PyTuple_GetItem(d, 2), "discretization")};
        }
        // A length that claims billions of values is answered before the first is read.
        check_claimed_xyz_count(size, "size");
        std::vector<double> s = option_f64_list(size, "size");
        check_xyz_count(s.size(), "size");
        // A size of two numbers gets a third extent of 1, so (20, 10) becomes {20, 10, 1}. The
        // count check above must come first, since s[0] and s[1] are read without a test.
        m.size = {s[0], s[1], s.size() == 3 ? s[2] : 1.0};
        check_method_values(m);
    } else if (name == "bayesian") {
        m.tag = Tag::Bayesian;
        m.degree = read_degree_option(options, 0);
        PyObject* mean = option(options, "prior_mean");
        if (!mean) raise_invalid("bayesian kriging needs prior_mean");
        m.mean = option_f64_list(mean, "prior_mean");
        PyObject* var = option(options, "prior_variance");
        if (!var) raise_invalid("bayesian kriging needs prior_variance");
        m.var = option_f64_list(var, "prior_variance");
        check_method_values(m);
    } else if (name == "inverse_distance") {
        m.tag = Tag::InverseDistance;
        PyObject* p = option(options, "power");
        m.power = p ? to_f64(p, "power") : 2.0;
        check_method_values(m);
    } else if (name == "nearest") {
        m.tag = Tag::Nearest;
    } else if (name == "moving_average") {
        m.tag = Tag::MovingAverage;
    } else if (name == "moving_median") {
        m.tag = Tag::MovingMedian;
    } else if (name == "local_least_squares") {
        m.tag = Tag::LocalLeastSquares;
        m.degree = read_degree_option(options, 1);
    } else {
        raise_invalid("unknown method " + quoted_text(name));
    }
    return m;
}

// Looks at each pass that asks for calibration and skips the others, so a method that takes none
// still accepts plain searches. Simple kriging is refused a target slope but may have a target
// efficiency. Indicator kriging shares the Kriging tag and is therefore accepted with either.
void check_calibration_support(const Method& m, const std::vector<SearchRepr>& passes) {
    const bool simple = m.tag == Tag::Kriging && m.kind.tag == persist::Kind::Tag::Simple;
    const bool takes = m.tag == Tag::Kriging || m.tag == Tag::Universal || m.tag == Tag::ExternalDrift ||
                       m.tag == Tag::Block;
    for (const SearchRepr& r : passes) {
        const auto& c = r.search.calibration;
        if (!c) continue;
        if (simple && c->kind == estimation::Calibration::Kind::Slope)
            raise_invalid("simple kriging has a slope of regression of 1; calibrate it with target_efficiency");
        if (!takes)
            raise_invalid(
                "this estimator does not take target_slope or target_efficiency; they calibrate the ordinary, "
                "simple, indicator, universal, external-drift and block kriging estimators");
    }
}

// ---- labels ----

}  // namespace


namespace {

// Keeps the order of the passes, which matters because a result names its pass by index and
// DiagnosticsColumns::set looks that index up in this vector. Without domains a null pointer is
// handed on rather than an empty list.
std::vector<estimation::Search> resolve_passes(const std::vector<SearchRepr>& passes,
                                               const std::optional<std::vector<json::Value>>& domains) {
    std::vector<estimation::Search> out;
    out.reserve(passes.size());
    for (const SearchRepr& r : passes) out.push_back(resolve_search_for_fit(r, domains ? &*domains : nullptr));
    return out;
}

EstimatorValue& estimator_value_of(PyObject* self) { return EstimatorClass::value(self); }

// A Search read from JSON keeps the values it was stored with, which its constructor may refuse:
// they are refused here, before a run divides by a sector count of 0 or asks for no samples.
void check_searches_for_run(const EstimatorValue& est) {
    for (const SearchRepr& r : est.params.search) r.search.validate();
}

}  // namespace

namespace {

// Raises what `sample_fault` gives for the first sample in order that has one, else what
// `code_fault` gives for the first that has one: the second rule is only asked about when the first
// holds for every sample, as two loops in turn would. Blocks of samples are looked at side by side,
// both rules in one pass over the records.
template <class F, class G>
void check_samples_in_order(const estimation::SampleRecords& samples, F sample_fault, G code_fault) {
    constexpr std::size_t kBlock = 1 << 16;
    // Rounds up so that a partial last block is counted: 100000 samples make 2 blocks, the second
    // ending at the sample count, and no samples make no block.
    const std::size_t blocks = (samples.size() + kBlock - 1) / kBlock;
    // Each block writes only to its own slot, so the parallel pass needs no lock, and the slots
    // stand in sample order whichever block finishes first.
    std::vector<const char*> first_fault(blocks, nullptr), first_code_fault(blocks, nullptr);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
        for (std::size_t i = b * kBlock; i < std::min(samples.size(), (b + 1) * kBlock); ++i) {
            const estimation::SampleRecord& s = samples[i];
            if (const char* why = sample_fault(s)) {
                first_fault[b] = why;
                // The rest of the block can be skipped: later samples cannot hold an earlier fault
                // of the first rule, and a fault of the second rule no longer counts once the
                // first has failed.
                return;
            }
            if (!first_code_fault[b]) first_code_fault[b] = code_fault(s);
        }
    });
    // Raising waits until the parallel pass is over and happens on the calling thread. All slots
    // of the first rule are read before any of the second, so a bad code in block 0 gives way to a
    // bad sample in block 5.
    for (const char* why : first_fault)
        if (why) raise_invalid(why);
    for (const char* why : first_code_fault)
        if (why) raise_invalid(why);
}

}  // namespace

// Applies to a restored estimator what the constructor and fit would have refused. An estimator
// stored without samples stops after the constructor's part. `facts` may be null, and then the
// samples are gone through one by one.
void check_restored_estimator(const EstimatorValue& est, const SampleTableFacts* facts) {
    const Method& method = est.params.method;
    // The constructor's checks.
    check_method_values(method);
    if (method.is_kriging() && !est.params.variogram) raise_invalid("kriging needs a variogram");
    if (est.params.variogram) check_stored_variogram(*est.params.variogram);
    if (est.params.search.empty()) raise_invalid("search needs at least one Search");
    for (const SearchRepr& r : est.params.search) check_stored_search(r);
    check_calibration_support(method, est.params.search);
    if (!est.samples) return;
    // `fit`'s checks, on the stored samples.
    const bool kriging = method.is_kriging();
    // With no stored labels the count is 0, so a sample carrying any domain code is refused. With
    // 3 labels the codes 0 to 2 pass and 3 does not.
    const std::size_t labels = est.params.domains ? est.params.domains->size() : 0;
    // Samples whose facts as read already rule out every fault below need no pass over them.
    const bool clean = facts && facts->samples_pass_fit() && (kriging || !facts->nonzero_variance) &&
                       facts->domain_end <= labels;
    if (!clean) {
        check_samples_in_order(
            *est.samples,
            [kriging](const estimation::SampleRecord& s) -> const char* {
                if (const char* why = stored_sample_fault(s)) return why;
                if (s.error_variance != 0 && !kriging) return "error_variance needs a kriging method";
                return nullptr;
            },
            [labels](const estimation::SampleRecord& s) -> const char* {
                return s.domain && *s.domain >= labels ? "domain codes need their labels" : nullptr;
            });
    }
    for (const auto& column : est.params.drift_data)
        for (double d : column)
            if (!std::isfinite(d)) raise_invalid("drift must be finite; drop missing values first");
    for (const SearchRepr& r : est.params.search)
        resolve_search_for_fit(r, est.params.domains ? &*est.params.domains : nullptr);
}

namespace {

// ---- constructor ----

PyObject* estimator_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed on the first call and kept. It comes from the docstring's first
        // line, so the positions read below (0 method, 1 search, 2 variogram) must follow that
        // line.
        static const Signature sig = Signature::parse(EstimatorClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const std::string name = to_text(a[0], "method");
        std::optional<variogram::Variogram> vario;
        if (a.optional(2)) {
            if (!VariogramClass::is_instance(a[2])) raise_argument_type("variogram", a[2], "Variogram");
            vario = VariogramClass::value(a[2]).variogram;
        }
        std::vector<SearchRepr> passes = extract_searches(a[1]);
        Method method = read_method(name, a.extra_keywords());
        // The need runs one way: kriging without a variogram is refused, while a variogram given
        // to another method is accepted and stored.
        if (method.is_kriging() && !vario) raise_invalid("kriging needs a variogram");
        check_calibration_support(method, passes);
        EstimatorValue v;
        v.params.method = std::move(method);
        v.params.variogram = std::move(vario);
        v.params.search = std::move(passes);
        return Ref::steal(EstimatorClass::alloc_with(t, std::move(v)));
    });
}

// ---- fit ----

Ref estimator_fit(PyObject* self, const Args& a) {
    // The exclusive borrow covers the whole fit, including the reading of the arguments.
    // Everything is built in locals and the estimator changes only in the last three assignments,
    // so input refused on the way leaves the previous samples, drift and labels together as they
    // were.
    BorrowState::Exclusive hold(EstimatorClass::borrow(self));
    EstimatorValue& est = estimator_value_of(self);
    const Method& method = est.params.method;
    PyObject* coords = a[0];
    // Called for its refusal of a value that is not text; the argument itself is resolved with the
    // domains further down.
    if (a.optional(5)) to_text(a[5], "domain_column");

    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    check_value_count(n, values.size(), "values");

    std::optional<HoleIds> holes;
    if (a.optional(2)) {
        Ref h = resolve_column_argument(coords, a[2], "holes");
        holes = extract_hole_ids(h.get(), n);
    }
    std::vector<double> error_variance;
    if (a.optional(3)) {
        Ref e = resolve_column_argument(coords, a[3], "error_variance");
        // The reader may find no variances in the column, and the argument then counts as not
        // given, even for a method that is not kriging.
        auto ev = extract_optional_finite_f64_vector(e.get(), "error_variance");
        if (ev) {
            check_value_count(n, ev->size(), "error_variance");
            for (double x : *ev)
                if (x < 0) raise_invalid("error_variance must be >= 0");
            // The argument itself is refused here, even when all its values are 0; the check on
            // restored samples can only look for a nonzero value.
            if (!method.is_kriging()) raise_invalid("error_variance needs a kriging method");
            error_variance = std::move(*ev);
        }
    }
    std::optional<DomainCodes> domains;
    std::optional<std::vector<json::Value>> labels;
    if (a.optional(4) || a.optional(5)) {
        domains = resolve_domains_argument(coords, a[4], a[5], n, OneLabel::ForEveryItem);
        // The labels are stored in code order, so that a sample's code is the index of its label.
        // An engaged but empty list still means that domains were given, unlike an absent one.
        labels.emplace();
        for (const Label& l : domains->labels) labels->push_back(label_json(l));
    }
    // The resolved searches are dropped, because this call only serves to refuse a search that
    // does not fit the new labels before anything is stored. Prediction resolves them again.
    for (const SearchRepr& r : est.params.search) resolve_search_for_fit(r, labels ? &*labels : nullptr);

    // Holes and domains take part in deciding which rows share a location. The result indexes the
    // caller's rows, and each column stored per sample must be gathered through it; with kept rows
    // 0 and 2, sample 1 takes its value, drift and codes from row 2.
    const std::vector<std::size_t> kept =
        drop_duplicate_locations(points, holes ? &holes->ids : nullptr, domains ? &domains->codes : nullptr);

    std::vector<std::vector<double>> drift_data;
    if (method.tag == Tag::ExternalDrift) {
        for (const std::string& name : method.drift) {
            Ref column = lookup_named_column(coords, name, "drift");
            std::vector<double> d = extract_finite_f64_vector(column.get(), "drift");
            check_value_count(n, d.size(), "drift");
            // The whole column was checked above, dropped rows included, and is cut down here so
            // that entry p belongs to sample p.
            std::vector<double> keep;
            keep.reserve(kept.size());
            for (std::size_t i : kept) keep.push_back(d[i]);
            drift_data.push_back(std::move(keep));
        }
    }

    estimation::SampleRecords samples;
    samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        if (holes) s.hole = holes->codes[i];
        if (domains) s.domain = domains->codes[i];
        s.x = points[i][0];
        s.y = points[i][1];
        s.z = points[i][2];
        s.value = values[i];
        // An empty vector stands for no variances given, and each sample then gets 0.
        s.error_variance = error_variance.empty() ? 0.0 : error_variance[i];
        samples.push_back(s);
    }
    est.samples = std::move(samples);
    est.params.drift_data = std::move(drift_data);
    est.params.domains = std::move(labels);
    return Ref::borrow(self);
}
constexpr EntryDef estimator_fit_def{
    "fit($self, coords, values, *, holes=None, error_variance=None, domains=None, domain_column=None)\n--\n\n"
    "`holes` (optional) tags samples by drill hole for `max_per_hole`;\n"
    "`error_variance` (optional) is each sample's measurement-error variance;\n"
    "`domains` (optional) labels each sample's domain.",
    &estimator_fit};

// ---- predict ----

}  // namespace

// Gives the engine one view of the targets, either a block model whose centres are computed on
// demand or a list of points. The result owns neither: for a list it is a span over `list`, for a
// model it holds a reference to the object's value. Both `list` and `targets` must therefore
// outlive it, and `list` stays untouched for a block model.
estimation::TargetPoints target_points(PyObject* targets, Points& list) {
    if (BlockModelClass::is_instance(targets)) {
        const core::BlockModel& model = BlockModelClass::value(targets);
        // Centres are made a chunk at a time, but every run still holds a target's order entry and
        // its estimate: a model too large for that is refused before the run starts.
        core::check_block_memory(model.row_count(), 2 * sizeof(double));
        // The engine asks for centres by row number and supplies the buffer, so the full set of
        // centres is never stored.
        return estimation::TargetPoints(model.row_count(), [&model](std::span<const std::uint64_t> rows,
                                                                    std::span<estimation::Point3> out) {
            model.centroids_of(rows, out);
        });
    }
    list = extract_target_coordinates(targets);
    return estimation::TargetPoints(std::span<const estimation::Point3>(list));
}

// The product is formed in double, where a huge target count cannot wrap around as it could in
// 64-bit integers. Estimates with variances take 24 bytes a target (order entry, estimate,
// variance), so 1000000 targets are weighed as 24 million bytes.
void check_prediction_memory(std::uint64_t targets, double bytes_each) {
    check_free_memory(static_cast<double>(targets) * bytes_each,
                      "a prediction at " + std::to_string(targets) + " targets");
}

namespace {

// Reads the arguments, lines up drift and domains with the targets, weighs the memory, and then
// lets the engine write each result into its row. The shared borrow is held to the end because the
// passes, the variogram pointer and the samples used by the run belong to the estimator.
Ref estimator_predict(PyObject* self, const Args& a) {
    const bool return_variance = a.given(1) ? to_bool(a[1], "return_variance") : false;
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a[2]);
    const bool diagnostics = a.given(3) ? to_bool(a[3], "diagnostics") : false;
    if (a.optional(5)) to_text(a[5], "domain_column");
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    if (!est.samples) raise_invalid(kNotFitted);
    check_searches_for_run(est);
    PyObject* targets = a[0];

    Ref label_ref;
    PyObject* labels = a.optional(4);
    if (a.optional(5)) {
        if (labels) raise_invalid("give one of domains or domain_column");
        label_ref = lookup_named_column(targets, to_text(a[5], "domain_column"), "domain_column");
        labels = label_ref.get();
    }
    const Method& method = est.params.method;
    // Held column by column in the order of method.drift, the same order fit used for the samples,
    // so that column c means the same variable on both sides.
    std::vector<std::vector<double>> target_drift;
    if (method.tag == Tag::ExternalDrift) {
        for (const std::string& name : method.drift) {
            Ref column = lookup_named_column(targets, name, "drift");
            target_drift.push_back(extract_finite_f64_vector(column.get(), "drift"));
        }
        if (field) raise_invalid("external-drift kriging does not support local anisotropy");
    }
    Points listed;
    const estimation::TargetPoints points = target_points(targets, listed);
    const std::size_t n = points.count;
    // The drift columns are read before the number of targets is known, so their lengths can only
    // be compared here.
    for (const auto& column : target_drift) check_value_count(n, column.size(), "drift");
    const auto target_domains = match_predict_domains(labels, est.params.domains, n, "predict");
    // A target's place in the run's order and its results: the diagnostics' columns, or its estimate
    // and variance.
    check_prediction_memory(n, 8.0 * (1.0 + (diagnostics ? double(DiagnosticsColumns::kCount)
                                                         : 1.0 + (return_variance ? 1.0 : 0.0))));
    // Lists the target rows to estimate. A target whose label the fit did not see has no code and
    // is left out: codes 0, none, 1 give the order 0, 2, and row 1 keeps its NaN.
    std::vector<std::uint64_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!target_domains || (*target_domains)[i]) order.push_back(i);
    const std::vector<estimation::Search> passes = resolve_passes(est.params.search, est.params.domains);
    const estimation::Method engine_method = persist::to_engine_method(method);
    // Turns the stored drift from one vector per column into one per sample: columns {1, 2} and
    // {7, 8} become rows {1, 7} and {2, 8}. For other methods it stays empty.
    std::vector<std::vector<double>> sample_rows;
    if (method.tag == Tag::ExternalDrift) {
        sample_rows.resize(est.samples->size());
        for (std::size_t i = 0; i < sample_rows.size(); ++i)
            for (const auto& column : est.params.drift_data) sample_rows[i].push_back(column[i]);
    }
    const variogram::Variogram* vario = est.params.variogram ? &*est.params.variogram : nullptr;

    // Each result goes straight into its row of the output, so that the run holds a chunk of
    // results at a time rather than one per target.
    const auto* domains = target_domains ? &*target_domains : nullptr;
    // Just one of the two outputs is allocated: the table with diagnostics, otherwise the
    // estimates and, if asked for, the variances. With diagnostics the return_variance flag has no
    // effect, as the table has a variance column anyway.
    std::optional<DiagnosticsColumns> table;
    std::vector<double> estimates, variances;
    if (diagnostics) {
        table.emplace(n);
    } else {
        estimates.assign(n, kEstimatorNaN);
        if (return_variance) variances.assign(n, kEstimatorNaN);
    }
    {
        // Until the end of this block the thread does not hold the interpreter lock, so the
        // callback below may touch only C++ data; Python objects are created after it.
        ReleaseGil released;
        estimation::estimator_predict_each(
            passes, order, points, domains, engine_method, target_drift, sample_rows, *est.samples, vario, field,
            diagnostics, [&](std::size_t k, estimation::TargetResult&& r) {
                // The engine counts positions in `order`, not target rows, so the row must be
                // looked up before anything is written.
                const std::size_t i = order[k];
                if (table) {
                    // The outer optional says whether domains are in use at all, the inner one
                    // whether this target has a code. Only the outer one decides if samples of
                    // other domains are counted.
                    std::optional<std::optional<std::uint32_t>> code;
                    if (domains) code = (*domains)[i];
                    table->set(i, r, passes, code);
                    return;
                }
                estimates[i] = r.estimate.result.estimate;
                if (return_variance) variances[i] = r.estimate.result.variance;
            });
    }
    if (table) {
        std::vector<std::pair<std::string, std::vector<double>>> columns;
        for (std::size_t c = 0; c < DiagnosticsColumns::kCount; ++c)
            columns.emplace_back(DiagnosticsColumns::kNames[c], std::move(table->columns[c]));
        return new_table_object(std::move(columns));
    }
    Ref e = numpy_from_f64(std::move(estimates), {static_cast<Py_ssize_t>(n)});
    if (!return_variance) return e;
    Ref v = numpy_from_f64(std::move(variances), {static_cast<Py_ssize_t>(n)});
    // PyTuple_Pack takes references of its own, so e and v still release theirs.
    return check(PyTuple_Pack(2, e.get(), v.get()));
}
constexpr EntryDef estimator_predict_def{
    "predict($self, targets, *, return_variance=False, anisotropy=None, diagnostics=False, domains=None, "
    "domain_column=None)\n--\n\n"
    "Estimates (NaN where too few neighbors); with `return_variance`, also\n"
    "the kriging variance, and with `diagnostics` a Table adding kriging\n"
    "efficiency, slope of regression, samples used, the search pass\n"
    "(1-based) that filled each target, holes used, mean distance to the\n"
    "samples used, sum of negative weights, Lagrange multiplier and whether\n"
    "the search hit `max_samples`, other-domain samples used, the support\n"
    "variance C(v, v) and the estimator variance Var(Z*).\n"
    "`anisotropy` (a LocalAnisotropy) gives each target its own variogram\n"
    "and search orientation, taken from the nearest location. `domains`\n"
    "labels the targets, or is one label for all, and `domain_column` names\n"
    "a column of the targets holding them; a domain without samples is left\n"
    "unestimated.",
    &estimator_predict};

// ---- cross-validation, copies, units, accessors ----

Ref estimator_cross_validate(PyObject* self, const Args& a) {
    // Without folds this stays empty, which the engine takes as leave-one-out.
    const auto folds = to_optional_u64(a[0], "folds");
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    if (est.params.method.tag == Tag::ExternalDrift)
        raise_invalid("cross-validation is not yet supported for external-drift kriging");
    if (!est.samples) raise_invalid(kNotFitted);
    check_searches_for_run(est);
    // Each pass is resolved against the labels of the fit, as in predict, so both run the same
    // searches.
    const std::vector<estimation::Search> passes = resolve_passes(est.params.search, est.params.domains);
    const estimation::Method engine_method = persist::to_engine_method(est.params.method);
    const variogram::Variogram* vario = est.params.variogram ? &*est.params.variogram : nullptr;
    std::vector<std::optional<estimation::CrossValidationResult>> results;
    {
        ReleaseGil released;
        results = estimation::estimator_cross_validate_batch(passes, engine_method, vario, folds, *est.samples);
    }
    const std::size_t n = results.size();
    // A sample the engine returns no result for keeps NaN in both arrays. Rows follow the fitted
    // samples after shared locations were dropped, so they pair with `values` and not with the
    // columns passed to fit.
    std::vector<double> estimates(n, kEstimatorNaN), variances(n, kEstimatorNaN);
    for (std::size_t i = 0; i < n; ++i) {
        if (!results[i]) continue;
        estimates[i] = results[i]->result.estimate;
        variances[i] = results[i]->result.variance;
    }
    Ref e = numpy_from_f64(std::move(estimates), {static_cast<Py_ssize_t>(n)});
    Ref v = numpy_from_f64(std::move(variances), {static_cast<Py_ssize_t>(n)});
    return check(PyTuple_Pack(2, e.get(), v.get()));
}
constexpr EntryDef cross_validate_def{
    "cross_validate($self, *, folds=None)\n--\n\n"
    "Leave-one-out, or with `folds` k-fold, estimates and variances at the\n"
    "fitted samples, each in its own domain; folds keep holes whole (see\n"
    "`k_fold_at`).",
    &estimator_cross_validate};

// Checks the new searches first and copies the estimator afterwards, leaving the original
// unchanged.
Ref estimator_with_search(PyObject* self, const Args& a) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    std::vector<SearchRepr> passes = extract_searches(a[0]);
    check_calibration_support(est.params.method, passes);
    // Only a fitted estimator has settled labels to check against. An unfitted copy has its
    // searches resolved when it is fitted itself.
    if (est.samples) resolve_passes(passes, est.params.domains);
    EstimatorValue copy = est;
    copy.params.search = std::move(passes);
    return EstimatorClass::new_object(std::move(copy));
}
constexpr EntryDef with_search_def{"with_search($self, search)\n--\n\n"
                                   "A copy with `search` (a Search or passes) in place of the searches,\n"
                                   "keeping the method, variogram, fitted samples and domains.",
                                   &estimator_with_search};

// Replaces the whole method of a block estimator by the default one, which drops the block size
// and discretization with it. Other methods are copied unchanged, and the variogram, searches and
// samples are kept in both cases.
Ref estimator_point_support(PyObject* self, const Args&) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    EstimatorValue copy = estimator_value_of(self);
    if (copy.params.method.tag == Tag::Block) copy.params.method = Method{};
    return EstimatorClass::new_object(std::move(copy));
}
constexpr EntryDef point_support_def{
    "_point_support($self)\n--\n\nA copy that estimates points: block kriging becomes ordinary kriging.",
    &estimator_point_support};

Ref estimator_set_units(PyObject* self, const Args& a) {
    // All three units are replaced together, so an argument left out clears its unit instead of
    // keeping the old one.
    std::array<std::optional<std::string>, 3> units;
    const char* names[] = {"unit", "coords", "length"};
    for (std::size_t i = 0; i < 3; ++i)
        if (a.optional(i)) units[i] = to_text(a[i], names[i]);
    // As the setters take them: a unit the parser knows (a length for the coordinates), kept as read.
    if (units[0]) {
        // The parsed unit is not used; the call is there to refuse text the parser does not know.
        // This happens before the borrow and the assignment, so a refusal leaves the stored units
        // as they were.
        core::parse_unit(*units[0]);
        units[0] = core::unit_as_read(*units[0]);
    }
    if (units[2]) {
        core::parse_length_unit(*units[2]);
        units[2] = core::unit_as_read(*units[2]);
    }
    BorrowState::Exclusive hold(EstimatorClass::borrow(self));
    estimator_value_of(self).params.units = std::move(units);
    return host_none();
}
constexpr EntryDef set_units_def{"_set_units($self, unit, coords, length)\n--\n\n", &estimator_set_units};

// ---- weight declustering ----

Ref estimator_declustering(PyObject* self, const Args& a) {
    // Finds how much each given sample weighs in the estimates over the targets and turns that
    // into one weight per input row. Only the method, variogram and searches come from the
    // estimator; the samples are built from the arguments, so no fit is needed and fitted samples
    // are not used.
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    const Method& method = est.params.method;
    if (method.tag == Tag::ExternalDrift)
        raise_invalid("weight declustering is not yet supported for external-drift kriging");
    if (method.tag == Tag::Factorial || method.tag == Tag::Bayesian || method.tag == Tag::MovingMedian ||
        method.tag == Tag::LocalLeastSquares)
        raise_invalid("weight declustering needs an estimator linear in the data");
    PyObject* coords = a[0];
    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    check_value_count(n, values.size(), "values");
    // The samples built here carry no domain codes, so the searches are resolved without labels
    // even when the estimator was fitted with domains.
    const std::vector<estimation::Search> passes = resolve_passes(est.params.search, std::nullopt);
    const std::vector<std::size_t> kept = drop_duplicate_locations(points, nullptr, nullptr);
    estimation::SampleRecords samples;
    samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        s.x = points[i][0], s.y = points[i][1], s.z = points[i][2];
        s.value = values[i];
        samples.push_back(s);
    }
    const Points targets = extract_target_coordinates(a[2]);
    const estimation::Method engine_method = persist::to_engine_method(method);
    const variogram::Variogram* vario = est.params.variogram ? &*est.params.variogram : nullptr;
    std::vector<std::optional<estimation::TargetWeights>> outcomes;
    {
        ReleaseGil released;
        outcomes = estimation::declustering_weights_batch(targets, passes, samples, vario, engine_method);
    }
    // Kept in the order of the samples handed to the engine, so that value p, weight p and kept
    // row p belong together.
    std::vector<double> kept_values;
    kept_values.reserve(samples.size());
    for (const auto& s : samples) kept_values.push_back(s.value);
    const estimation::DeclusteringWeights w =
        estimation::accumulate_declustering_weights(outcomes, kept_values).value();

    // Rows sharing a location split the weight of its kept sample; adding 0.0 makes -0 and +0 one key.
    const std::size_t m = samples.size();
    // Finds the kept sample at a location by exact coordinates. The ordering of the keys relies on
    // there being no NaN, which the finite-coordinate reader ensures.
    std::map<Point3, std::size_t> position;
    for (std::size_t p = 0; p < m; ++p) {
        const Point3& q = points[kept[p]];
        position.emplace(Point3{q[0] + 0.0, q[1] + 0.0, q[2] + 0.0}, p);
    }
    std::vector<std::size_t> row_position(n);
    std::vector<double> count(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3& q = points[i];
        // Expects each row's location to be among the kept ones; at() throws when it is not.
        row_position[i] = position.at(Point3{q[0] + 0.0, q[1] + 0.0, q[2] + 0.0});
        count[row_position[i]] += 1.0;
    }
    tf::DeclusteringValue d;
    d.weights.resize(n);
    // Scales from m kept samples to n rows. With 4 rows at 3 locations and kept weights of 1, the
    // factor is 4/3: the two rows sharing a location get 1/2 * 4/3 = 0.667 each and the others
    // 1.333, which adds up to 4. Weights that sum to m thus sum to n over the rows.
    const double spread = static_cast<double>(n) / static_cast<double>(m);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = row_position[i];
        d.weights[i] = w.weights[p] / count[p] * spread;
        // Each row enters with its own value, so rows at a shared location count with their
        // differing values and not only with that of the kept sample.
        mean += d.weights[i] * values[i];
    }
    d.mean = mean / static_cast<double>(n);
    // No cell size is involved in this kind of declustering, so the field is marked as not
    // computed.
    d.cell_size = kEstimatorNaN;
    return tf::DeclusteringClass::new_object(std::move(d));
}
constexpr EntryDef declustering_def{"_declustering($self, coords, values, targets)\n--\n\n"
                                    "Weight declustering of `coords` over `targets`: see\n"
                                    "`orvanta.weight_declustering`.",
                                    &estimator_declustering};

PyMethodDef estimator_methods[] = {
    method_def<estimator_fit_def>("fit"),
    method_def<estimator_predict_def>("predict"),
    method_def<with_search_def>("with_search"),
    method_def<set_units_def>("_set_units"),
    method_def<cross_validate_def>("cross_validate"),
    method_def<point_support_def>("_point_support"),
    method_def<declustering_def>("_declustering"),
    StateMethods<EstimatorState>::state_method(),
    StateMethods<EstimatorState>::from_state_method(),
    StateMethods<EstimatorState>::to_parquet_method(),
    StateMethods<EstimatorState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

Ref get_values(PyObject* self) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    if (!est.samples) raise_invalid(kNotFitted);
    std::vector<double> v;
    v.reserve(est.samples->size());
    for (const auto& s : *est.samples) v.push_back(s.value);
    // Taken before the vector is moved into the array.
    const auto n = static_cast<Py_ssize_t>(v.size());
    return numpy_from_f64(std::move(v), {n});
}
// Gives the label behind each sample's code. The domains are looked at before the samples, so an
// unfitted estimator gives None here, whereas `values` raises.
Ref get_sample_domains(PyObject* self) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    if (!est.params.domains) return host_none();
    if (!est.samples) raise_invalid(kNotFitted);
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(est.samples->size())));
    for (std::size_t i = 0; i < est.samples->size(); ++i) {
        const auto& d = (*est.samples)[i].domain;
        // A sample without a code, or with one beyond the labels, gets None instead of reading
        // past the list.
        Ref label = d && *d < est.params.domains->size() ? domain_label_to_py((*est.params.domains)[*d]) : host_none();
        // PyList_SetItem takes over the reference, so it is released to the list and not dropped a
        // second time.
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), label.release()));
    }
    return list;
}
Ref get_variogram(PyObject* self) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const EstimatorValue& est = estimator_value_of(self);
    if (!est.params.variogram) return host_none();
    return new_variogram_object(VariogramValue{*est.params.variogram, std::nullopt, std::nullopt});
}
// Returns the units in the order _set_units takes them (unit, coords, length), with None for one
// that is not set.
Ref get_units(PyObject* self) {
    BorrowState::Shared hold(EstimatorClass::borrow(self));
    const auto& u = estimator_value_of(self).params.units;
    Ref t = check(PyTuple_New(3));
    for (std::size_t i = 0; i < 3; ++i)
        check_status(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), (u[i] ? host_text(*u[i]) : host_none()).release()));
    return t;
}

PyGetSetDef estimator_getset[] = {
    {"values", &getter<get_values>, nullptr, "Values of the fitted samples, after dropping shared locations.", nullptr},
    {"_sample_domains", &getter<get_sample_domains>, nullptr,
     "Domain label of each fitted sample, after dropping shared locations;\nNone when fitted without domains.", nullptr},
    {"variogram", &getter<get_variogram>, nullptr, nullptr, nullptr},
    {"_units", &getter<get_units>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Keeps the order of the labels, so that a domain code still indexes the list returned.
std::vector<json::Value> domain_labels_json(const std::vector<Label>& labels) {
    std::vector<json::Value> out;
    out.reserve(labels.size());
    for (const Label& l : labels) out.push_back(label_json(l));
    return out;
}

// Makes the file-local resolve_passes available to other sources under a name of its own.
std::vector<estimation::Search> resolve_fit_passes(const std::vector<SearchRepr>& passes,
                                                   const std::optional<std::vector<json::Value>>& domains) {
    return resolve_passes(passes, domains);
}

std::optional<std::vector<std::optional<std::uint32_t>>> match_target_domains(
    PyObject* labels, const std::optional<std::vector<json::Value>>& fitted, std::size_t n, const char* method) {
    return match_predict_domains(labels, fitted, n, method);
}

// Names and values are matched by position only: the array in DiagnosticsColumns::set must list
// its values in this same order, and a column added here needs its value there and a larger
// kCount.
const char* const DiagnosticsColumns::kNames[kCount] = {
    "value",           "variance",         "efficiency",         "slope",  "n_samples",
    "pass",            "n_holes",          "n_other_domain",     "mean_distance", "negative_weight_sum",
    "lagrange",        "support_variance", "estimate_variance",  "max_samples_reached", "target_met"};

// Fills the flag and count columns with NaN as well, so a target that was never set reads as not
// estimated rather than as having 0 samples.
DiagnosticsColumns::DiagnosticsColumns(std::size_t n) {
    for (auto& c : columns) c.assign(n, kEstimatorNaN);
}

// Writes one target's result across row i of all columns. No other row is touched, so calls for
// different targets do not depend on their order.
void DiagnosticsColumns::set(std::size_t i, const estimation::TargetResult& record,
                             const std::vector<estimation::Search>& passes,
                             const std::optional<std::optional<std::uint32_t>>& domain) {
    // The pass indexes `passes` further down for its max_samples, so a value out of range has to
    // stop here.
    if (record.pass >= passes.size()) throw InternalFault("a target's pass is not among the passes");
    const estimation::KrigingResult& k = record.estimate.result;
    const estimation::QualityMeasures q = estimation::quality_measures(k);
    const auto& stats = record.estimate.stats;
    // Counts samples without a domain or with one other than the target's: for a target of code 0,
    // samples coded 0, 1 and none give 2. Without domains the count stays 0.
    double other = 0;
    if (domain) {
        const auto code = *domain;
        for (const auto& nd : record.estimate.domains)
            if (!nd || nd != code) other += 1;
    }
    // Three outcomes share the column: 1 for a calibration target that was met, 0 for one that was
    // not, and NaN for any other outcome.
    double met = kEstimatorNaN;
    if (record.estimate.calibration == estimation::CalibrationOutcome::Met) met = 1;
    if (record.estimate.calibration == estimation::CalibrationOutcome::NotMet) met = 0;
    // Must follow the order of kNames. The pass is stored from 0 and reported from 1, so a target
    // filled by the first search shows 1. The flag before the last entry is 1 once the samples
    // within reach number at least that pass's max_samples: 12 within reach against a maximum of
    // 12 already sets it.
    const double values[kCount] = {
        k.estimate,
        k.variance,
        q.efficiency,
        q.slope,
        static_cast<double>(k.n_samples),
        static_cast<double>(record.pass + 1),
        static_cast<double>(stats.n_holes),
        other,
        stats.mean_dist_knn,
        q.negative_weight_sum,
        k.lagrange,
        k.support_variance,
        q.estimate_variance,
        stats.n_within >= passes[record.pass].max_samples ? 1.0 : 0.0,
        met};
    for (std::size_t c = 0; c < kCount; ++c) columns[c][i] = values[c];
}

// The first line doubles as the constructor's signature, which estimator_new parses; the names and
// defaults there are what callers can pass.
const char* EstimatorClass::doc() {
    return "_Estimator(method, search, variogram=None, **options)\n--\n\n"
           "Shared engine behind the estimator classes in `orvanta.estimation`.";
}

void EstimatorClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&estimator_new)});
    slots.push_back({Py_tp_methods, estimator_methods});
    slots.push_back({Py_tp_getset, estimator_getset});
}

}  // namespace orvanta::py::estim
