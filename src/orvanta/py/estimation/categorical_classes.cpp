/*
 * Binds categorical indicator kriging to Python as an estimator object and the summary object its
 * predictions return. The estimator is built from variograms and a search, then `fit` turns
 * categories into numeric codes and stores one record per distinct location; `predict` and
 * `cross_validate` refuse to run before that. Fitting holds the object exclusively while the
 * readers share it, which matters because the numerical work runs without the GIL. Results are
 * kept as one probability column per category and converted to NumPy arrays when a property is
 * read. Functions near the end turn both objects into named columns for storage and rebuild them
 * from such columns.
 */
#include <algorithm>

#include "orvanta/base/text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/indicator_classes.hpp"
#include "orvanta/py/estimation/variant_states.hpp"

namespace orvanta::py::estim {

namespace {

// Shared by predict and cross_validate, which both test for stored samples before doing any work.
const char* const kCikNotFitted = "CategoricalIndicatorKriging is not fitted; call fit first";

// With a scheme its names win and k is not looked at. Without one the codes serve as names, so k =
// 3 gives "0", "1", "2".
std::vector<std::string> category_names(const std::optional<core::Categories>& scheme, std::uint64_t k) {
    if (scheme) return scheme->names();
    std::vector<std::string> out;
    out.reserve(k);
    for (std::uint64_t i = 0; i < k; ++i) out.push_back(std::to_string(i));
    return out;
}

Ref text_list(const std::vector<std::string>& texts) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    // PyList_SetItem takes over the reference it is given, even when it fails, hence the release;
    // keeping ownership here would free the string twice.
    for (std::size_t i = 0; i < texts.size(); ++i)
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), host_text(texts[i]).release()));
    return list;
}

// The Python object gets its own copy, so it does not depend on the lifetime of the estimator or
// summary it was read from.
Ref scheme_object(const std::optional<core::Categories>& scheme) {
    if (!scheme) return host_none();
    core::Categories copy = *scheme;
    return new_categories_object(std::move(copy));
}

Ref copy_array(const std::vector<double>& values) {
    std::vector<double> copy = values;
    // The shape is read from `values` rather than from `copy`, because arguments are evaluated in
    // no fixed order and `copy` may already have been moved from.
    return numpy_from_f64(std::move(copy), {static_cast<Py_ssize_t>(values.size())});
}

// ---- CategoricalIndicatorSummary ----

const CategoricalSummaryValue& cis_of(PyObject* self) { return CategoricalIndicatorSummaryClass::value(self); }
// The correction holds one value per target, so its length is the number of targets. The length of
// `probabilities` is the number of categories instead, since it is a list of columns.
std::size_t cis_targets(const CategoricalSummaryValue& s) { return s.result.correction.size(); }

// Storage is one column per category while Python sees one row per target: 3 categories at 100
// targets are 3 vectors of 100 values, returned as a 100 by 3 matrix.
Ref get_probabilities(PyObject* self) {
    const auto& s = cis_of(self);
    return columns_to_numpy_matrix(s.result.probabilities, s.result.probabilities.size(), cis_targets(s));
}
// Worked out from the probabilities at every access and not cached, as is the entropy, so callers
// in a loop do better to keep the array.
Ref get_most_likely(PyObject* self) {
    const auto& s = cis_of(self);
    return copy_array(estimation::most_likely_category(s.result.probabilities, cis_targets(s)));
}
Ref get_entropy(PyObject* self) {
    const auto& s = cis_of(self);
    return copy_array(estimation::category_entropy(s.result.probabilities, cis_targets(s)));
}
Ref get_cis_correction(PyObject* self) { return copy_array(cis_of(self).result.correction); }
Ref get_proportions(PyObject* self) { return copy_array(cis_of(self).result.proportions); }
Ref get_cis_names(PyObject* self) {
    const auto& s = cis_of(self);
    return text_list(category_names(s.scheme, s.result.probabilities.size()));
}
Ref get_cis_scheme(PyObject* self) { return scheme_object(cis_of(self).scheme); }
// Diagnostics exist only if they were asked for at prediction. The correction is passed along
// because it is stored beside them, not inside them.
Ref get_cis_diagnostics(PyObject* self) {
    const auto& s = cis_of(self);
    if (!s.result.diagnostics) return host_none();
    return summary_diagnostics_table(*s.result.diagnostics, s.result.correction);
}

// The null setters make these properties read-only, and the all-null entry ends the table for
// CPython.
PyGetSetDef cis_getset[] = {
    {"probabilities", &getter<get_probabilities>, nullptr, "`(targets, categories)` probabilities, each row summing to 1.",
     nullptr},
    {"most_likely", &getter<get_most_likely>, nullptr,
     "Code of the most probable category, ties to the lowest; float so\n"
     "that unestimated targets are NaN, as `Categories.decode` takes it.",
     nullptr},
    {"entropy", &getter<get_entropy>, nullptr,
     "Entropy of the probabilities scaled to [0, 1]: 0 where one category\n"
     "is certain, 1 where all are equally likely.",
     nullptr},
    {"correction", &getter<get_cis_correction>, nullptr,
     "Sum over categories of |corrected \xe2\x88\x92 kriged| probability.", nullptr},
    {"proportions", &getter<get_proportions>, nullptr, "Declustered proportion of each category among the samples.",
     nullptr},
    {"names", &getter<get_cis_names>, nullptr, "Category names: those of `scheme`, else the codes as strings.", nullptr},
    {"scheme", &getter<get_cis_scheme>, nullptr, nullptr, nullptr},
    {"diagnostics", &getter<get_cis_diagnostics>, nullptr,
     "Per-target Table when predicted with ``diagnostics=True``, else None:\n"
     "``n_samples``, ``pass``, ``n_holes``, ``mean_distance``,\n"
     "``max_samples_reached``, ``correction`` and ``n_order_violations``;\n"
     "null where unestimated.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cis_methods[] = {
    StateMethods<CategoricalIndicatorSummaryState>::state_method(),
    StateMethods<CategoricalIndicatorSummaryState>::from_state_method(),
    StateMethods<CategoricalIndicatorSummaryState>::to_parquet_method(),
    StateMethods<CategoricalIndicatorSummaryState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* cis_repr(PyObject* self) {
    return run_entry([&] {
        const auto& s = cis_of(self);
        // Without a scheme the number of probability columns supplies the names, so the list shows
        // quoted codes.
        std::string text = "CategoricalIndicatorSummary(targets=" + std::to_string(cis_targets(s)) + ", categories=[";
        const auto names = category_names(s.scheme, s.result.probabilities.size());
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + quoted_text(names[i]);
        return host_text(text + "])");
    });
}

// ---- CategoricalIndicatorKriging ----

CategoricalIndicatorValue& cik_of(PyObject* self) { return CategoricalIndicatorKrigingClass::value(self); }

// The span only views the vector, so the weights must stay in place, unmoved and unresized, for as
// long as it is used.
std::optional<std::span<const double>> weights_span(const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

// Builds the value completely and validates the model before allocating the Python object, so
// input that is turned down leaves no half-made instance. The result is unfitted: no samples are
// set here.
PyObject* cik_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed out of the class docstring, once, on the first call. Argument
        // positions below therefore follow the parameter order written there.
        static const Signature sig = Signature::parse(CategoricalIndicatorKrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        CategoricalIndicatorValue v;
        v.model.simple = a.given(2) ? to_bool(a[2], "simple") : false;
        if (PyObject* scheme = a.given(3) ? a.optional(3) : nullptr) {
            if (!CategoriesClass::is_instance(scheme)) raise_argument_type("scheme", scheme, "Categories");
            v.scheme = CategoriesClass::value(scheme);
        }
        v.model.variograms = read_variogram_list(a[0], "variograms must be a Variogram or a sequence of Variogram");
        // The scheme decides the number of categories when there is one, otherwise the number of
        // variograms does. A scheme of 4 names with a single variogram gives 4; the same variogram
        // alone gives 1 for now, and fit replaces it once the codes are known.
        v.model.categories = v.scheme ? v.scheme->names().size() : v.model.variograms.size();
        estimation::validate_categorical(v.model);
        v.search = require_plain_searches(a[1], "CategoricalIndicatorKriging");
        return Ref::steal(CategoricalIndicatorKrigingClass::alloc_with(t, std::move(v)));
    });
}

// The code of every point: labels through the scheme, or the codes themselves.
std::vector<double> read_category_codes(PyObject* coords, PyObject* categories,
                                        const std::optional<core::Categories>& scheme, std::uint64_t& largest) {
    std::vector<double> out;
    largest = 0;
    if (!scheme) {
        for (std::uint64_t c : extract_category_codes(coords, categories)) {
            largest = std::max(largest, c);
            out.push_back(static_cast<double>(c));
        }
        return out;
    }
    Ref values = resolve_column_argument(coords, categories, "categories");
    const auto labels = extract_label_sequence(values.get(), "categories");
    // Nulls are refused twice: here for labels that are missing in the input, and below for labels
    // that come out of the encoding without a code.
    for (const auto& l : labels)
        if (!l) raise_invalid("categories must not be null");
    for (const core::Code& c : scheme->encode(labels)) {
        if (!c) raise_invalid("categories must not be null");
        largest = std::max<std::uint64_t>(largest, *c);
        out.push_back(static_cast<double>(*c));
    }
    return out;
}

// Everything is read and checked into local variables, and the object is changed only in the last
// few assignments. An exception on the way leaves an earlier fit as it was. The exclusive borrow
// covers the whole call, so predict and cross_validate cannot read the object while its fields are
// being replaced.
Ref cik_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(CategoricalIndicatorKrigingClass::borrow(self));
    CategoricalIndicatorValue& v = cik_of(self);
    PyObject* coords = a[0];
    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    std::uint64_t largest = 0;
    const std::vector<double> codes = read_category_codes(coords, a[1], v.scheme, largest);
    check_value_count(n, codes.size(), "categories");
    estimation::CategoricalIndicator model = v.model;
    // A single shared variogram says nothing about the number of categories, so the data does:
    // codes 0, 2, 2 give 3, with code 1 present but unsampled. The test looks at the variograms
    // and not at the stored count, so refitting with other codes sizes the model afresh.
    if (!v.scheme && model.variograms.size() == 1) {
        model.categories = codes.empty() ? 1 : largest + 1;
        // The count comes from one data value, so a lone large code could ask for an enormous
        // table. Checking here stops that before any proportions are computed.
        check_probability_memory(model.categories, n);
    }
    std::optional<std::vector<double>> weights;
    if (a.optional(2)) {
        Ref w = resolve_column_argument(coords, a[2], "weights");
        weights = extract_optional_finite_f64_vector(w.get(), "weights");
        if (weights) check_value_count(n, weights->size(), "weights");
    }
    std::optional<HoleIds> holes;
    if (a.optional(3)) {
        Ref h = resolve_column_argument(coords, a[3], "holes");
        holes = extract_hole_ids(h.get(), n);
    }
    std::optional<DomainCodes> domains;
    std::optional<std::vector<json::Value>> labels;
    // Domains may come as labels or as a column name. The codes go into the sample records, while
    // the labels are kept so that later targets can be matched to the same domains.
    if (a.optional(4) || a.optional(5)) {
        domains = resolve_domains_argument(coords, a[4], a[5], n, OneLabel::ForEveryItem);
        labels = domain_labels_json(domains->labels);
    }
    // The returned passes are not kept; predict and cross_validate resolve them again from the
    // stored search and labels. Calling it this early means that an error from it surfaces before
    // anything is stored.
    resolve_fit_passes(v.search, labels);
    // The result lists indexes into the original input. If samples 0 and 2 share a location, 0
    // stays and 2 goes, so `kept` for four samples is 0, 1, 3.
    const std::vector<std::size_t> kept =
        drop_duplicate_locations(points, holes ? &holes->ids : nullptr, domains ? &domains->codes : nullptr);
    estimation::SampleRecords samples;
    samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        // Holes and domains are optional, and without them the record keeps its default for that
        // field.
        if (holes) s.hole = holes->codes[i];
        if (domains) s.domain = domains->codes[i];
        s.x = points[i][0];
        s.y = points[i][1];
        s.z = points[i][2];
        s.value = codes[i];
        samples.push_back(s);
    }
    // Weights were read for the full input and must be cut down by the same indexes, or each
    // weight after the first dropped sample would belong to the wrong record. This has to come
    // before the proportions are computed.
    if (weights) weights = take_values_at(std::move(*weights), kept);
    estimation::category_proportions(model, samples, weights_span(weights));
    // From here on only moves remain. The model is replaced together with the samples because its
    // category count may have been set from them.
    v.model = std::move(model);
    v.samples = std::move(samples);
    v.weights = std::move(weights);
    v.domains = std::move(labels);
    // Returns a new reference to the same object, so calls can be chained as in
    // fit(...).predict(...).
    return Ref::borrow(self);
}
constexpr EntryDef cik_fit_def{
    "fit($self, coords, categories, *, weights=None, holes=None, domains=None, domain_column=None)\n--\n\n"
    "Stores the categorical samples; returns the instance. Samples sharing a\n"
    "location keep the first one, with a warning naming their holes.\n\n"
    "Parameters\n----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "categories : array_like or str\n"
    "    Labels encoded by `scheme`, or without it codes 0..k; or the column\n"
    "    of `coords` holding them; so for `weights` and `holes`.\n"
    "weights : array_like or str, optional\n"
    "    Declustering weights for the global proportions.\n"
    "holes : array_like or str, optional\n"
    "    Drill-hole ids or names, for `max_per_hole`.\n"
    "domains : array_like, optional\n"
    "    The domain label of each sample.\n"
    "domain_column : str, optional\n"
    "    A column of `coords` holding the domain labels.",
    &cik_fit};

Ref cik_predict(PyObject* self, const Args& a) {
    // Arguments: targets, domains, domain_column, anisotropy, diagnostics.
    PyObject* column_arg = a.given(2) ? a.optional(2) : nullptr;
    // Called for its type check alone, so a wrong `domain_column` is reported before the borrow is
    // taken and before the test for a fitted object.
    if (column_arg) to_text(column_arg, "domain_column");
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.given(3) ? a.optional(3) : nullptr);
    const bool diagnostics = a.given(4) ? to_bool(a[4], "diagnostics") : false;
    // A shared borrow lets several predictions run at once but keeps fit out. It must outlast the
    // computation below, which reads the samples and weights by reference while other Python
    // threads are free to run.
    BorrowState::Shared hold(CategoricalIndicatorKrigingClass::borrow(self));
    const CategoricalIndicatorValue& v = cik_of(self);
    if (!v.samples) raise_invalid(kCikNotFitted);
    PyObject* targets = a[0];
    PyObject* labels = a.given(1) ? a.optional(1) : nullptr;
    // Owns the looked-up column, since `labels` is only a plain pointer to it. Declared outside
    // the branch so that the column is still alive when the domains are matched.
    Ref label_ref;
    if (column_arg) {
        if (labels) raise_invalid("give one of domains or domain_column");
        label_ref = lookup_named_column(targets, to_text(column_arg, "domain_column"), "domain_column");
        labels = label_ref.get();
    }
    const Points points = extract_target_coordinates(targets);
    // Matching uses the labels stored by fit, so targets and samples share one numbering of the
    // domains.
    const auto target_domains = match_target_domains(labels, v.domains, points.size(), "predict");
    const std::vector<estimation::Search> passes = resolve_fit_passes(v.search, v.domains);
    validate_passes(passes);
    // Checked before the kriging starts, because the result needs one double per category and
    // target: 5 categories at 1,000,000 targets take 40,000,000 bytes.
    check_probability_memory(v.model.categories, points.size());
    estimation::CategoricalKrigingResult result;
    {
        // Nothing inside this block may touch a Python object; all inputs have been converted to
        // C++ data by now. `result` is declared outside so that it survives the block, and the GIL
        // is held again when the summary object is built.
        ReleaseGil released;
        result = estimation::predict_categorical(v.model, *v.samples, weights_span(v.weights), points,
                                                 target_domains ? &*target_domains : nullptr, passes, field,
                                                 diagnostics);
    }
    // The summary carries its own scheme and can name its categories without the estimator.
    return CategoricalIndicatorSummaryClass::new_object(CategoricalSummaryValue{std::move(result), v.scheme});
}
constexpr EntryDef cik_predict_def{
    "predict($self, targets, *, domains=None, domain_column=None, anisotropy=None, diagnostics=False)\n--\n\n"
    "Probability of each category at each target.\n\n"
    "Parameters\n----------\n"
    "targets : array_like, PointSet or BlockModel\n"
    "domains : array_like or label, optional\n"
    "    The domain label of each target, or one label for all; a domain\n"
    "    without samples is left unestimated.\n"
    "domain_column : str, optional\n"
    "    A column of `targets` holding the domain labels.\n"
    "anisotropy : LocalAnisotropy, optional\n"
    "    Orients every category's variogram and the search at each target.\n"
    "diagnostics : bool\n"
    "    Fill ``CategoricalIndicatorSummary.diagnostics``.\n\n"
    "Returns\n-------\n"
    "CategoricalIndicatorSummary\n"
    "    NaN where the search found too few samples.",
    &cik_predict};

// Uses the same borrow, pass resolution and memory check as predict, with the stored samples
// themselves as the targets.
Ref cik_cross_validate(PyObject* self, const Args& a) {
    const auto folds = to_optional_u64(a[0], "folds");
    BorrowState::Shared hold(CategoricalIndicatorKrigingClass::borrow(self));
    const CategoricalIndicatorValue& v = cik_of(self);
    if (!v.samples) raise_invalid(kCikNotFitted);
    const std::vector<estimation::Search> passes = resolve_fit_passes(v.search, v.domains);
    validate_passes(passes);
    check_probability_memory(v.model.categories, v.samples->size());
    estimation::CategoricalKrigingResult result;
    {
        ReleaseGil released;
        result = estimation::cross_validate_categorical(v.model, *v.samples, weights_span(v.weights), passes, folds);
    }
    const std::size_t n = v.samples->size();
    std::vector<double> codes;
    codes.reserve(n);
    // The observed codes are read back from the records, not from the original input, so they
    // match the result row for row. Five input samples with one duplicate give four codes and four
    // rows.
    for (const auto& s : *v.samples) codes.push_back(s.value);
    std::vector<Ref> args;
    // Passed by position, so the order is fixed: observed codes, probability matrix, category
    // names.
    args.push_back(copy_array(codes));
    args.push_back(columns_to_numpy_matrix(result.probabilities, result.probabilities.size(), n));
    args.push_back(text_list(category_names(v.scheme, v.model.categories)));
    return call_estimation_class("CategoricalCrossValidation", std::move(args));
}
constexpr EntryDef cik_cross_validate_def{
    "cross_validate($self, *, folds=None)\n--\n\n"
    "Re-estimates each sample's probabilities from the others, through the\n"
    "same search passes, each in its own domain, against the proportions of\n"
    "all samples.\n\n"
    "Parameters\n----------\n"
    "folds : int, optional\n"
    "    Leave-one-out when None; otherwise k-fold, holes kept whole: the\n"
    "    ``j``-th of the sorted hole ids goes to fold ``j % folds``, an\n"
    "    untagged sample ``i`` to fold ``i % folds``.\n\n"
    "Returns\n-------\n"
    "CategoricalCrossValidation",
    &cik_cross_validate};

// Borrowed because fit can change the category count. Before the first fit, a lone variogram
// without a scheme gives just "0".
Ref get_cik_names(PyObject* self) {
    BorrowState::Shared hold(CategoricalIndicatorKrigingClass::borrow(self));
    const auto& v = cik_of(self);
    return text_list(category_names(v.scheme, v.model.categories));
}
Ref get_cik_scheme(PyObject* self) {
    BorrowState::Shared hold(CategoricalIndicatorKrigingClass::borrow(self));
    return scheme_object(cik_of(self).scheme);
}

PyMethodDef cik_methods[] = {
    method_def<cik_fit_def>("fit"),
    method_def<cik_predict_def>("predict"),
    method_def<cik_cross_validate_def>("cross_validate"),
    StateMethods<CategoricalIndicatorKrigingState>::state_method(),
    StateMethods<CategoricalIndicatorKrigingState>::from_state_method(),
    StateMethods<CategoricalIndicatorKrigingState>::to_parquet_method(),
    StateMethods<CategoricalIndicatorKrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cik_getset[] = {
    {"names", &getter<get_cik_names>, nullptr, "Category names: those of `scheme`, else the codes as strings.", nullptr},
    {"scheme", &getter<get_cik_scheme>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The product is formed in floating point, where it cannot wrap: 2^33 categories at 2^33 rows
// would overflow 64-bit integers and could look small. Rows count as at least 1, so a huge
// category count is still tested when there are no rows; the 8 is the size of a double.
void check_probability_memory(std::uint64_t k, std::uint64_t rows) {
    const long double bytes = static_cast<long double>(k) * static_cast<long double>(std::max<std::uint64_t>(rows, 1)) * 8.0L;
    check_free_memory(static_cast<double>(bytes), "a table of " + std::to_string(k) + " category probabilities at " +
                                                      std::to_string(rows) + " rows");
}

// The column names are a contract with the reader below: "correction", then "p_0", "p_1" and so on
// in code order, followed by the diagnostics. A change to a name has to be made in both functions.
FittedColumns fitted_columns_categorical_indicator_summary(const CategoricalSummaryValue& summary) {
    const auto& r = summary.result;
    FittedColumns out;
    out.push_back({"correction", {r.correction.begin(), r.correction.end()}});
    for (std::size_t k = 0; k < r.probabilities.size(); ++k)
        out.push_back({"p_" + std::to_string(k), {r.probabilities[k].begin(), r.probabilities[k].end()}});
    diagnostics_columns(out, r.diagnostics);
    return out;
}

// The number of probability columns to expect comes from the proportions, so these must already be
// restored in `summary` before the call. With 3 proportions it asks for "correction", "p_0", "p_1"
// and "p_2".
void read_fitted_columns_categorical_indicator_summary(CategoricalSummaryValue& summary,
                                                       const StateColumns& columns) {
    auto& r = summary.result;
    std::vector<std::string> names{"correction"};
    for (std::size_t k = 0; k < r.proportions.size(); ++k) names.push_back("p_" + std::to_string(k));
    auto read = read_named_state_columns(names, columns);
    r.correction = std::move(read[0]);
    // Position 0 held the correction, so p_k sits at k + 1 and the range starts one past the
    // beginning. The move iterators hand over the vectors without copying them.
    r.probabilities.assign(std::make_move_iterator(read.begin() + 1), std::make_move_iterator(read.end()));
    r.diagnostics = read_diagnostics_columns(columns);
}

FittedColumns fitted_columns_categorical_indicator_kriging(const CategoricalIndicatorValue& value) {
    return sample_and_weight_columns(value.samples, value.weights);
}

// Rebuilds the fitted state from stored columns and computes the proportions again from the
// samples. The model, including its category count, must be in `value` already.
void read_fitted_columns_categorical_indicator_kriging(CategoricalIndicatorValue& value,
                                                       const StateColumns& columns) {
    std::optional<std::vector<double>> weights = read_weight_column(columns, false);
    estimation::SampleRecords samples = read_sample_table(columns);
    // Weights that do not pair up one to one with the samples are dropped, and the proportions are
    // then computed without weights.
    if (weights && weights->size() != samples.size()) weights.reset();
    std::optional<std::span<const double>> span;
    if (weights) span = std::span<const double>(weights->data(), weights->size());
    // A stored category count is outside input too.
    check_probability_memory(value.model.categories, 1);
    estimation::category_proportions(value.model, samples, span);
    // Moved only after the proportions are done, since `span` views this vector.
    value.weights = std::move(weights);
    value.samples = std::move(samples);
}

const char* CategoricalIndicatorSummaryClass::doc() {
    return "Probability of each category at every target from categorical indicator\n"
           "kriging; NaN where unestimated.";
}

// No constructor slot is among these, unlike the estimator's list below; predict creates summaries
// through new_object.
void CategoricalIndicatorSummaryClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, cis_getset});
    slots.push_back({Py_tp_methods, cis_methods});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&cis_repr)});
}

// The first line is more than documentation: cik_new parses it as the call signature, so its
// names, order and defaults decide what Python callers may pass and which index each argument
// gets.
const char* CategoricalIndicatorKrigingClass::doc() {
    return "CategoricalIndicatorKriging(variograms, search, *, simple=False, scheme=None)\n--\n\n"
           "Indicator kriging of categories: the probability of each category\n"
           "kriged from its indicator, clipped to [0, 1] and rescaled to sum 1 at\n"
           "each target.\n\n"
           "Parameters\n----------\n"
           "variograms : Variogram or sequence of Variogram\n"
           "    One indicator variogram per category in code order, or a single one\n"
           "    shared by all (one kriging system per target).\n"
           "search : Search or sequence of Search\n"
           "    A sequence is searched in passes, each filling the targets the\n"
           "    previous left unestimated; with no ellipsoid the middle category's\n"
           "    variogram orients it.\n"
           "simple : bool\n"
           "    Simple kriging with the declustered global proportions as means;\n"
           "    ordinary kriging otherwise.\n"
           "scheme : Categories, optional\n"
           "    Names and colours of the categories; `fit` then takes labels\n"
           "    encoded by it, and without it codes 0..k.";
}

void CategoricalIndicatorKrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    // Slots store plain void pointers, hence the cast of the function pointer.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&cik_new)});
    slots.push_back({Py_tp_methods, cik_methods});
    slots.push_back({Py_tp_getset, cik_getset});
}

void add_categorical_indicator_classes(PyObject* module) {
    CategoricalIndicatorKrigingClass::add_to(module);
    CategoricalIndicatorSummaryClass::add_to(module);
}

}  // namespace orvanta::py::estim
