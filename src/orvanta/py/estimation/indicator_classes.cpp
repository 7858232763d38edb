/*
 * Offers multiple indicator kriging to Python through two classes: a model that is fitted and then
 * queried, and a summary that holds the resulting columns for each target. The constructor
 * validates the model, fit stores samples, weights and unit together, and predict, cross_validate
 * and localize refuse to run until samples are present. Those three hold a shared borrow of the
 * object while fit takes an exclusive one, because the kriging runs with the interpreter lock
 * released. Python arguments are therefore turned into C++ values beforehand. The functions near
 * the end turn both classes into named columns and back for saved state.
 */
#include "orvanta/py/estimation/indicator_classes.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/estimation/indicator_localize.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/estimation/variant_states.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

// ---- IndicatorSummary ----

const IndicatorSummaryValue& summary_of(PyObject* self) { return IndicatorSummaryClass::value(self); }

// Works on a copy because the array builder is given the vector by move, while the summary must
// keep its own. The length comes from the original, since the copy may already be moved from when
// the shape is evaluated.
Ref vector_array(const std::vector<double>& values) {
    std::vector<double> copy = values;
    return numpy_from_f64(std::move(copy), {static_cast<Py_ssize_t>(values.size())});
}
// Targets by columns; `n` rows even without columns.
Ref column_matrix(const std::vector<std::vector<double>>& columns, std::size_t n) {
    return columns_to_numpy_matrix(columns, columns.size(), n);
}
// The mean has one entry per target whatever thresholds, cutoffs or quantiles were asked for, so
// its length serves as the row count of the matrices.
std::size_t target_count(const IndicatorSummaryValue& s) { return s.columns.mean.size(); }

Ref get_mean(PyObject* self) { return wrap_unit_array(vector_array(summary_of(self).columns.mean), summary_of(self).unit); }
Ref get_variance(PyObject* self) {
    const auto& s = summary_of(self);
    std::optional<std::string> unit;
    // The variance is in squared units, so a unit of g/t is shown as (g/t)^2. With no unit the
    // optional stays empty and none is attached.
    if (s.unit) unit = "(" + *s.unit + ")^2";
    return wrap_unit_array(vector_array(s.columns.variance), unit);
}
Ref get_std(PyObject* self) {
    const auto& s = summary_of(self);
    // The standard deviation is not stored but derived on each access. The roots are taken in a
    // copy, as writing into the summary would corrupt its variance. A NaN variance stays NaN.
    std::vector<double> v = s.columns.variance;
    for (double& x : v) x = std::sqrt(x);
    // The length must be read before the vector is moved into the array.
    const auto n = static_cast<Py_ssize_t>(v.size());
    return wrap_unit_array(numpy_from_f64(std::move(v), {n}), s.unit);
}
Ref get_thresholds(PyObject* self) { return float_list(summary_of(self).columns.thresholds); }
Ref get_cdf(PyObject* self) { return column_matrix(summary_of(self).columns.cdf, target_count(summary_of(self))); }
// A sum of probability differences has no data unit, so the array is returned plain, unlike the
// mean or the variance.
Ref get_correction(PyObject* self) { return vector_array(summary_of(self).columns.correction); }
Ref get_cutoffs(PyObject* self) { return float_list(summary_of(self).columns.cutoffs); }
Ref get_probability_above(PyObject* self) {
    // Probabilities carry no unit, while the matching means above the cutoffs do. The target count
    // is passed on its own so that a summary without cutoffs still has the right number of rows.
    return column_matrix(summary_of(self).columns.probability_above, target_count(summary_of(self)));
}
Ref get_mean_above(PyObject* self) {
    const auto& s = summary_of(self);
    return wrap_unit_array(column_matrix(s.columns.mean_above, target_count(s)), s.unit);
}
Ref get_quantiles(PyObject* self) { return float_list(summary_of(self).columns.quantiles); }
Ref get_quantile_values(PyObject* self) {
    const auto& s = summary_of(self);
    return wrap_unit_array(column_matrix(s.columns.quantile_values, target_count(s)), s.unit);
}
Ref get_summary_diagnostics(PyObject* self) {
    const auto& s = summary_of(self);
    // The diagnostics are optional and None stands for their absence. The correction column is
    // stored outside them, so it is handed over separately to complete the table.
    if (!s.columns.diagnostics) return host_none();
    return summary_diagnostics_table(*s.columns.diagnostics, s.columns.correction);
}

// The null setters make the results read-only from Python. Each access builds a new array, list or
// table, so callers should keep the result instead of reading the attribute in a loop.
PyGetSetDef summary_getset[] = {
    {"mean", &getter<get_mean>, nullptr, "Mean of the conditional distribution (E-type estimate).", nullptr},
    {"variance", &getter<get_variance>, nullptr, "Variance of the conditional distribution.", nullptr},
    {"std", &getter<get_std>, nullptr, "Standard deviation of the conditional distribution.", nullptr},
    {"thresholds", &getter<get_thresholds>, nullptr, nullptr, nullptr},
    {"cdf", &getter<get_cdf>, nullptr, "`(targets, thresholds)` order-relation corrected `P(value <= t)`.", nullptr},
    {"correction", &getter<get_correction>, nullptr, "Sum over thresholds of |corrected \xe2\x88\x92 kriged| probability.",
     nullptr},
    {"cutoffs", &getter<get_cutoffs>, nullptr, nullptr, nullptr},
    {"probability_above", &getter<get_probability_above>, nullptr, "`(targets, cutoffs)` probability above each cutoff.",
     nullptr},
    {"mean_above", &getter<get_mean_above>, nullptr,
     "`(targets, cutoffs)` mean above each cutoff; NaN where nothing is above it.", nullptr},
    {"quantiles", &getter<get_quantiles>, nullptr, nullptr, nullptr},
    {"quantile_values", &getter<get_quantile_values>, nullptr, "`(targets, quantiles)` values at each requested quantile.",
     nullptr},
    {"diagnostics", &getter<get_summary_diagnostics>, nullptr,
     "Per-target Table when predicted with ``diagnostics=True``, else None:\n"
     "``n_samples``, ``pass`` (the search, from 1, that filled the target),\n"
     "``n_holes`` (distinct holes among the samples used; untagged samples\n"
     "count one each), ``mean_distance`` (to the samples used),\n"
     "``max_samples_reached`` (1 where the search returned `max_samples`),\n"
     "``correction`` and ``n_order_violations`` (thresholds whose kriged\n"
     "probability the order-relation correction changed). Null where\n"
     "unestimated.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef summary_methods[] = {
    StateMethods<IndicatorSummaryState>::state_method(),
    StateMethods<IndicatorSummaryState>::from_state_method(),
    StateMethods<IndicatorSummaryState>::to_parquet_method(),
    StateMethods<IndicatorSummaryState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

// The separator goes before each item but the first, so an empty vector gives [] and no trailing
// comma appears.
std::string number_list(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += decimal_number(values[i]);
    }
    return out + "]";
}

PyObject* summary_repr(PyObject* self) {
    return run_entry([&] {
        const auto& s = summary_of(self).columns;
        // Targets are shown as a count because there may be very many; the thresholds, cutoffs and
        // quantiles are written out in full.
        const std::string text = "IndicatorSummary(targets=" + std::to_string(s.mean.size()) +
                                 ", thresholds=" + number_list(s.thresholds) + ", cutoffs=" + number_list(s.cutoffs) +
                                 ", quantiles=" + number_list(s.quantiles) + ")";
        return host_text(text);
    });
}

// ---- MultipleIndicatorKriging ----

const char* const kMikNotFitted = "MultipleIndicatorKriging is not fitted; call fit first";

// Returns a mutable reference and takes no borrow itself. Callers in this section take a shared or
// exclusive borrow first and keep it for as long as they use the reference.
MultipleIndicatorValue& mik_of(PyObject* self) { return MultipleIndicatorKrigingClass::value(self); }

// A null pointer means the bounds were not set, and the model then keeps an empty optional.
// Whether the lower bound lies below the upper one is not checked here.
std::optional<std::pair<double, double>> read_tails(PyObject* o) {
    if (!o) return std::nullopt;
    const auto t = to_tuple<2>(o, "tails");
    return std::pair{t[0], t[1]};
}

// The (text, number) pair; its text is checked later, after the variogram and the interpolation.
std::pair<std::string, double> read_upper_tail_pair(PyObject* o) {
    // The tuple type and length are tested before the items are fetched, so both indices below
    // exist. The items are borrowed references and are converted at once.
    if (!PyTuple_Check(o)) raise_wrong_kind("upper_tail", o, "a tuple");
    if (PyTuple_Size(o) != 2)
        py::raise_argument_error("upper_tail", "expected tuple of length 2, but got tuple of length " +
                                                   std::to_string(PyTuple_Size(o)));
    return {to_text(PyTuple_GetItem(o, 0), "upper_tail"), to_f64(PyTuple_GetItem(o, 1), "upper_tail")};
}

// Copies the exponent without checking it and accepts just two names. Any other text raises with
// the name quoted.
estimation::UpperTail read_upper_tail(const std::string& kind, double w) {
    estimation::UpperTail tail;
    tail.exponent = w;
    if (kind == "power")
        tail.kind = estimation::UpperTail::Kind::Power;
    else if (kind == "hyperbolic")
        tail.kind = estimation::UpperTail::Kind::Hyperbolic;
    else
        raise_invalid("unknown upper tail " + quoted_text(kind));
    return tail;
}

// The order of the steps decides which error is seen when several arguments are wrong: the form of
// upper_tail, then the variograms, the interpolation name, the tail name, the model as a whole and
// last the searches. Everything is gathered in local values and the object is allocated at the
// end, so a failure leaves nothing half built.
PyObject* mik_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The signature is parsed on the first call and then reused. Index 0 is the variogram and
        // index 6 is upper_tail, following the first line of the docstring, so the two must be
        // changed together.
        static const Signature sig = Signature::parse(MultipleIndicatorKrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        estimation::MultipleIndicator model;
        model.thresholds = to_f64_list(a[2], "thresholds");
        model.simple = a.given(3) ? to_bool(a[3], "simple") : false;
        model.tails = read_tails(a.given(4) ? a.optional(4) : nullptr);
        const std::string interpolation = a.given(5) ? to_text(a[5], "interpolation") : "global";
        PyObject* upper_arg = a.given(6) ? a.optional(6) : nullptr;
        std::optional<std::pair<std::string, double>> upper;
        if (upper_arg) upper = read_upper_tail_pair(upper_arg);
        // One variogram or a sequence is accepted here. Whether their number suits the thresholds
        // is not tested at this point.
        model.variograms = read_variogram_list(a[0], "variogram must be a Variogram or a sequence of Variogram");
        if (interpolation == "global")
            model.interpolation = estimation::Interpolation::Global;
        else if (interpolation == "linear")
            model.interpolation = estimation::Interpolation::Linear;
        else
            raise_invalid("unknown interpolation " + quoted_text(interpolation));
        if (upper) model.upper_tail = read_upper_tail(upper->first, upper->second);
        // Runs once variograms, thresholds, tails and interpolation are all in place, since the
        // model is judged as a whole.
        estimation::validate_multiple_indicator(model);
        MultipleIndicatorValue v;
        // Searches keep the order in which they were given, which is the order of the passes. Each
        // must be of the plain kind this class accepts, or the constructor raises.
        for (const SearchRepr& r : extract_searches(a[1]))
            v.search.push_back(require_plain_search(r, "MultipleIndicatorKriging"));
        v.model = std::move(model);
        return Ref::steal(MultipleIndicatorKrigingClass::alloc_with(t, std::move(v)));
    });
}

Ref mik_fit(PyObject* self, const Args& a) {
    // Held through the whole fit, so no reader can meet new samples beside old weights or an old
    // unit.
    BorrowState::Exclusive hold(MultipleIndicatorKrigingClass::borrow(self));
    // The unit is looked up before the samples are read and waits in a local variable, as the read
    // below can still fail.
    std::optional<std::string> unit = find_carried_unit(a[1], a[0]);
    SampleFit fit = read_value_samples(a[0], a[1], a.optional(2), a.optional(3));
    // The unit is committed with the samples, so a failed refit keeps both.
    MultipleIndicatorValue& v = mik_of(self);
    // From here on there are just moves. Unit, samples and weights are replaced as a group, and
    // nothing from an earlier fit is merged in.
    v.unit = std::move(unit);
    v.samples = std::move(fit.samples);
    v.weights = std::move(fit.weights);
    return host_none();
}
constexpr EntryDef mik_fit_def{
    "fit($self, coords, values, *, weights=None, holes=None)\n--\n\n"
    "Stores the samples. Samples sharing a location keep the first one, with\n"
    "a warning naming their holes.\n\n"
    "Parameters\n----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "values : array_like or str\n"
    "    A value per sample, or the column of `coords` holding them; so for\n"
    "    `weights` and `holes`.\n"
    "weights : array_like or str, optional\n"
    "    Declustering weights for the global distribution: the simple\n"
    "    kriging means, the class contents and the tails.\n"
    "holes : array_like or str, optional\n"
    "    Drill-hole ids or names, for `max_per_hole`.",
    &mik_fit};

// The span is a view into the vector owned by the object, not a copy. It remains valid because
// callers keep their shared borrow until the computation returns, which holds off a refit.
std::optional<std::span<const double>> indicator_classes_weights_span(
    const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

Ref mik_predict(PyObject* self, const Args& a) {
    // Argument order: targets, cutoffs, quantiles, anisotropy, diagnostics, discretization.
    BorrowState::Shared hold(MultipleIndicatorKrigingClass::borrow(self));
    const MultipleIndicatorValue& v = mik_of(self);
    // The summary's columns are counted from the lengths of the lists before they are read.
    check_summary_memory(0, v.model.thresholds.size(), a.optional(1) ? listed_length(a[1]) : 0,
                         a.given(2) ? listed_length(a[2]) : 0);
    std::vector<double> cutoffs;
    // Cutoffs are read in the unit stored by fit, so that they compare directly with the sample
    // values. A lone number counts as a list of one.
    if (a.optional(1)) cutoffs = extract_quantity_list_in_unit(a[1], v.unit, "cutoffs", LoneValue::NumberIsOne);
    // Without the argument an empty list is passed on; nothing is filled in here.
    const std::vector<double> quantiles = a.given(2) ? to_f64_list(a[2], "quantiles") : std::vector<double>{};
    const estimation::LocalAnisotropy* field = optional_local_anisotropy(a.optional(3));
    const bool diagnostics = a.given(4) ? to_bool(a[4], "diagnostics") : false;
    PyObject* disc = a.given(5) ? a.optional(5) : nullptr;
    // The result is dropped on purpose: this call refuses a malformed discretization before the
    // object is tested for samples. The offsets themselves are read below, where the targets are
    // known.
    if (disc) to_discretization(disc);
    if (!v.samples) raise_invalid(kMikNotFitted);
    // Stays empty when no discretization applies. Otherwise it owns the points that offset_span
    // views, so it has to outlive the computation.
    const auto offsets = read_target_discretization(a[0], disc);
    const Points targets = extract_target_coordinates(a[0]);
    // The earlier check used 0 targets, as they had not been read yet. This one uses the real
    // count, because the size of the result grows with targets times thresholds, cutoffs and
    // quantiles.
    check_summary_memory(targets.size(), v.model.thresholds.size(), cutoffs.size(), quantiles.size());
    validate_passes(v.search);
    // Declared outside the inner block so the result survives it. The block itself ends the time
    // without the interpreter lock.
    estimation::IndicatorSummaryColumns columns;
    {
        // No Python object may be touched until the closing brace. The targets, lists and offsets
        // are C++ values by now, and the shared borrow keeps a fit in another thread from
        // replacing the samples in use.
        ReleaseGil released;
        std::optional<std::span<const estimation::Point3>> offset_span;
        if (offsets) offset_span = std::span<const estimation::Point3>(*offsets);
        columns = estimation::predict_multiple_indicator(v.model, *v.samples,
                                                         indicator_classes_weights_span(v.weights), targets,
                                                         offset_span, v.search, field, cutoffs, quantiles, diagnostics);
    }
    // The columns are moved into the summary, while the unit is copied because the fitted object
    // still needs it. A later refit therefore does not change summaries already returned.
    return IndicatorSummaryClass::new_object(IndicatorSummaryValue{std::move(columns), v.unit});
}
// Argument positions count from the first name after $self, so targets is 0 and discretization is
// 5. The function reads them by these numbers.
constexpr EntryDef mik_predict_def{
    "predict($self, targets, *, cutoffs=None, quantiles=..., anisotropy=None, diagnostics=False, "
    "discretization=None)\n--\n\n"
    "Conditional distribution at each target.\n\n"
    "Parameters\n----------\n"
    "targets : array_like, PointSet or BlockModel\n"
    "cutoffs : sequence of float\n"
    "    For ``probability_above`` and ``mean_above``.\n"
    "quantiles : sequence of float\n"
    "    Probabilities in [0, 1], for ``quantile_values``.\n"
    "anisotropy : LocalAnisotropy, optional\n"
    "    Orients every threshold's variogram and the search at each target.\n"
    "diagnostics : bool\n"
    "    Fill ``IndicatorSummary.diagnostics``.\n"
    "discretization : tuple of int, optional\n"
    "    Points per axis of each block of a BlockModel `targets`: the\n"
    "    indicators are kriged over the block, giving the distribution of\n"
    "    the point values within it rather than at its centroid.\n\n"
    "Returns\n-------\n"
    "IndicatorSummary\n"
    "    NaN where the search found too few samples.",
    &mik_predict};

// Every sample is also a target here, so the result has one row per sample, in the order in which
// the samples are stored.
Ref mik_cross_validate(PyObject* self, const Args& a) {
    const auto folds = to_optional_u64(a[0], "folds");
    BorrowState::Shared hold(MultipleIndicatorKrigingClass::borrow(self));
    const MultipleIndicatorValue& v = mik_of(self);
    if (!v.samples) raise_invalid(kMikNotFitted);
    // The targets are the samples themselves, and no cutoffs or quantiles are asked for, hence the
    // two zeros.
    check_summary_memory(v.samples->size(), v.model.thresholds.size(), 0, 0);
    validate_passes(v.search);
    estimation::IndicatorCrossValidation cv;
    {
        // As in predict, the lock is given up for the computation alone; the arrays built
        // afterwards need it back.
        ReleaseGil released;
        cv = estimation::cross_validate_multiple_indicator(
            v.model, *v.samples, indicator_classes_weights_span(v.weights), v.search, folds);
    }
    const std::size_t n = v.samples->size();
    std::vector<double> values;
    values.reserve(n);
    // Observed values are collected in stored order so that row i of this array matches row i of
    // the estimates.
    for (const auto& s : *v.samples) values.push_back(s.value);
    // The result class is called with positional arguments, so the order matters: observed values,
    // mean, variance, thresholds, cdf and pit. Swapping two arrays of equal length would raise no
    // error here and would mislabel the results.
    std::vector<Ref> args;
    args.push_back(vector_array(values));
    args.push_back(vector_array(cv.summary.mean));
    args.push_back(vector_array(cv.summary.variance));
    args.push_back(float_list(v.model.thresholds));
    // The cdf is held as one column per threshold. The sample count is passed as the number of
    // rows.
    args.push_back(columns_to_numpy_matrix(cv.summary.cdf, cv.summary.cdf.size(), n));
    args.push_back(vector_array(cv.pit));
    return call_estimation_class("IndicatorCrossValidation", std::move(args));
}
constexpr EntryDef mik_cross_validate_def{
    "cross_validate($self, *, folds=None)\n--\n\n"
    "Re-estimates each sample's distribution from the others, through the\n"
    "same search passes, against the global distribution of all samples.\n\n"
    "Parameters\n----------\n"
    "folds : int, optional\n"
    "    Leave-one-out when None; otherwise k-fold, each sample estimated\n"
    "    without the samples of its fold. Samples fitted with `holes` keep\n"
    "    their holes whole: the ``j``-th of the sorted hole ids goes to fold\n"
    "    ``j % folds``, an untagged sample ``i`` to fold ``i % folds``.\n\n"
    "Returns\n-------\n"
    "IndicatorCrossValidation",
    &mik_cross_validate};

// The ranking column of the selective blocks; NaN counts as no rank, as null does.
std::vector<std::optional<double>> read_ranking(const core::BlockModel& smus, const std::string& column) {
    std::vector<std::optional<double>> out = core::column_values_as_f64(smus.attributes(), column);
    for (auto& v : out)
        if (v && std::isnan(*v)) v.reset();
    return out;
}

// Adds one grade column to the selective blocks. Argument types are tested first, then the fitted
// state, the discretization, the ranking column and the variance factor, so the long computation
// starts after the Python arguments have been read.
Ref mik_localize(PyObject* self, const Args& a) {
    if (!BlockModelClass::is_instance(a[0])) raise_argument_type("smus", a[0], "BlockModel");
    const std::string ranking = to_text(a[1], "ranking");
    if (!BlockModelClass::is_instance(a[2])) raise_argument_type("panels", a[2], "BlockModel");
    PyObject* factor_arg = a.given(3) ? a.optional(3) : nullptr;
    const std::string name = a.given(4) ? to_text(a[4], "name") : "localized";
    PyObject* disc_arg = a.given(5) ? a.optional(5) : nullptr;
    std::optional<estimation::Discretization> disc;
    if (disc_arg) disc = to_discretization(disc_arg);

    BorrowState::Shared hold(MultipleIndicatorKrigingClass::borrow(self));
    const MultipleIndicatorValue& v = mik_of(self);
    if (!v.samples) raise_invalid(kMikNotFitted);
    // Both models are referenced and not copied. They stay alive because the call's arguments hold
    // the Python objects that own them.
    const core::BlockModel& smus = BlockModelClass::value(a[0]);
    const core::BlockModel& panels = BlockModelClass::value(a[2]);
    // These limits apply just when points per axis were given. Kriging at the panel centroid needs
    // no grid of points, so sub-blocked panels are not refused here in that case.
    if (disc) {
        if (disc->nx == 0 || disc->ny == 0 || disc->nz == 0) raise_invalid("discretization must be positive");
        if (std::holds_alternative<core::SubblockedLayout>(panels.layout()))
            raise_invalid("discretization needs a regular or masked BlockModel");
        // The function returns an optional error instead of throwing, so it has to be thrown here.
        if (auto e = estimation::discretization_error(*disc)) throw *e;
    }
    // The container's own lookup names a missing column as every other column argument does.
    lookup_named_column(a[0], ranking, "ranking");
    // Read after the lookup above, so a missing column has already raised its own message. The
    // result is a plain C++ vector that can be used without the lock.
    const std::vector<std::optional<double>> ranks = read_ranking(smus, ranking);
    // Three cases: no argument leaves this empty and the computation falls back on its default, a
    // Variogram is turned into a factor for these panels and blocks, and a number is taken as
    // given. The range of the number is not checked at this point.
    std::optional<double> factor;
    if (factor_arg) {
        // The Variogram type is tested before the float conversion, so an argument that is neither
        // gets the message naming both choices.
        if (VariogramClass::is_instance(factor_arg)) {
            factor = estimation::variance_factor_from_variogram(VariogramClass::value(factor_arg).variogram, panels,
                                                                smus);
        } else {
            double f = 0;
            if (!try_as_f64(factor_arg, f)) raise_invalid("variance_factor must be a float or a Variogram");
            factor = f;
        }
    }
    validate_passes(v.search);
    // An empty entry becomes a null in the new column, which keeps blocks without an estimate
    // apart from blocks with a grade of zero.
    std::vector<std::optional<double>> grades;
    {
        ReleaseGil released;
        grades = estimation::localize_multiple_indicator(v.model, *v.samples,
                                                         indicator_classes_weights_span(v.weights), v.search,
                                                         panels, smus, ranks, factor, disc);
    }
    // Builds a separate model with the extra column; the caller's smus is const here and stays as
    // it was. The grades must be in the row order of smus.
    core::BlockModel out = smus.with_column(name, columnar::make_float64_optional_array(grades));
    // The unit from fit is set on the new column alone. Without a unit the attributes are left
    // untouched.
    if (v.unit) out = out.with_attributes(set_column_units(out.attributes(), {{name, v.unit}}));
    return new_block_model_object(std::move(out));
}
// As for predict, positions start after $self: smus is 0, ranking 1, panels 2, variance_factor 3,
// name 4 and discretization 5.
constexpr EntryDef mik_localize_def{
    "localize($self, smus, ranking, panels, *, variance_factor=None, name=\"localized\", "
    "discretization=None)\n--\n\n"
    "Localized grades of the selective blocks nested in the panels. Each\n"
    "panel's point-support conditional distribution, kriged at its centroid\n"
    "or over the panel, takes an affine change of support to the selective\n"
    "blocks, m + sqrt(f) * (z - m) about its mean m. A panel holding n\n"
    "blocks splits that distribution into n equal-probability bands, and its\n"
    "block ranked i gets the mean of band i: the blocks average to the\n"
    "panel's E-type estimate and reproduce its selective-block grade-tonnage\n"
    "curve at tonnages k / n. Partial panels localize over the blocks present.\n\n"
    "Parameters\n----------\n"
    "smus : BlockModel\n"
    "    Selective blocks nesting in the panels: same rotation, sizes dividing\n"
    "    the panel sizes, grids aligned; not sub-blocked.\n"
    "ranking : str\n"
    "    Column of `smus` ordering the blocks within a panel, such as a direct\n"
    "    kriging of the blocks; ties follow row order.\n"
    "panels : BlockModel\n"
    "variance_factor : float or Variogram, optional\n"
    "    f, the variance of the blocks within a panel over that of the points\n"
    "    within it, in [0, 1]; or a variogram to compute it from,\n"
    "    (C(v, v) - C(V, V)) / (C(0) - C(V, V)) with the nugget left out of the\n"
    "    block averages; the median threshold's variogram by default.\n"
    "name : str\n"
    "    Name of the new column.\n"
    "discretization : tuple of int, optional\n"
    "    Points per axis of each panel to krige the indicators over; at the\n"
    "    centroid by default.\n\n"
    "Returns\n-------\n"
    "BlockModel\n"
    "    `smus` with the localized grades; null in panels the search leaves\n"
    "    unestimated and outside every panel.\n\n"
    "Raises\n------\n"
    "InvalidInput\n"
    "    If the blocks do not nest, or a block of an estimated panel has a\n"
    "    null rank.",
    &mik_localize};

Ref get_mik_thresholds(PyObject* self) {
    // Takes a shared borrow as the other readers of this object do. The summary getters take none.
    BorrowState::Shared hold(MultipleIndicatorKrigingClass::borrow(self));
    return float_list(mik_of(self).model.thresholds);
}

PyMethodDef mik_methods[] = {
    method_def<mik_fit_def>("fit"),
    method_def<mik_predict_def>("predict"),
    method_def<mik_cross_validate_def>("cross_validate"),
    method_def<mik_localize_def>("localize"),
    StateMethods<MultipleIndicatorKrigingState>::state_method(),
    StateMethods<MultipleIndicatorKrigingState>::from_state_method(),
    StateMethods<MultipleIndicatorKrigingState>::to_parquet_method(),
    StateMethods<MultipleIndicatorKrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mik_getset[] = {
    {"thresholds", &getter<get_mik_thresholds>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Turns a single Variogram or a sequence of them into a vector, with one caller-supplied message
// for every refusal. An empty sequence gives an empty vector, so callers that need at least one
// entry must check for that themselves.
std::vector<variogram::Variogram> read_variogram_list(PyObject* obj, const char* refusal) {
    if (VariogramClass::is_instance(obj)) return {VariogramClass::value(obj).variogram};
    // A str or bytes object counts as a sequence in Python, so both are ruled out by name before
    // the general sequence test.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) raise_invalid(refusal);
    // The sequence is copied into a new list, so the items fetched below stay referenced while
    // they are read, even if the caller's own sequence changes.
    Ref list = Ref::steal(PySequence_List(obj));
    if (!list) {
        // A failed conversion leaves a Python error set. It has to be cleared before the refusal
        // is raised in its place.
        PyErr_Clear();
        raise_invalid(refusal);
    }
    std::vector<variogram::Variogram> out;
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        PyObject* item = PyList_GetItem(list.get(), i);
        if (!VariogramClass::is_instance(item)) raise_invalid(refusal);
        out.push_back(VariogramClass::value(item).variogram);
    }
    return out;
}

// Writes the summary as named columns for saved state. The names come from the thresholds, cutoffs
// and quantiles through the same helpers that the reader below uses, so a change of naming has to
// reach both sides.
FittedColumns fitted_columns_indicator_summary(const IndicatorSummaryValue& summary) {
    const auto& s = summary.columns;
    FittedColumns out;
    auto add = [&](std::string name, const std::vector<double>& values) {
        out.push_back({std::move(name), {values.begin(), values.end()}});
    };
    add("mean", s.mean);
    add("variance", s.variance);
    add("correction", s.correction);
    const auto cdf_names = cdf_column_names(s.thresholds);
    // The loop ends at the shorter of the two lists, so a name without a column is skipped and
    // nothing is read past the end.
    for (std::size_t i = 0; i < cdf_names.size() && i < s.cdf.size(); ++i) add(cdf_names[i], s.cdf[i]);
    const auto p_names = p_above_column_names(s.cutoffs);
    const auto m_names = mean_above_column_names(s.cutoffs);
    for (std::size_t i = 0; i < s.cutoffs.size(); ++i) {
        // Unlike the cdf and the quantiles, a cutoff without both of its columns is an internal
        // error and is not skipped. Cutoffs 1 and 2 are written in pairs: probability and mean
        // above 1, then probability and mean above 2.
        if (i >= s.probability_above.size() || i >= s.mean_above.size())
            throw InternalFault("a cutoff without its summary columns");
        add(p_names[i], s.probability_above[i]);
        add(m_names[i], s.mean_above[i]);
    }
    const auto q_names = quantile_column_names(s.quantiles);
    for (std::size_t i = 0; i < q_names.size() && i < s.quantile_values.size(); ++i) add(q_names[i], s.quantile_values[i]);
    diagnostics_columns(out, s.diagnostics);
    return out;
}

// The thresholds, cutoffs and quantiles must already be set in the summary, because the column
// names are computed from them. With empty lists no such columns would be asked for.
void read_fitted_columns_indicator_summary(IndicatorSummaryValue& summary, const StateColumns& columns) {
    auto& s = summary.columns;
    // The results come back in the order of the names requested, so index 0 is the mean, 1 the
    // variance and 2 the correction.
    auto three = read_named_state_columns({"mean", "variance", "correction"}, columns);
    s.mean = std::move(three[0]);
    s.variance = std::move(three[1]);
    s.correction = std::move(three[2]);
    s.cdf = read_named_state_columns(cdf_column_names(s.thresholds), columns);
    s.probability_above = read_named_state_columns(p_above_column_names(s.cutoffs), columns);
    s.mean_above = read_named_state_columns(mean_above_column_names(s.cutoffs), columns);
    s.quantile_values = read_named_state_columns(quantile_column_names(s.quantiles), columns);
    s.diagnostics = read_diagnostics_columns(columns);
}

// Saves what fit stored, apart from the unit, which is not among these columns.
FittedColumns fitted_columns_multiple_indicator_kriging(const MultipleIndicatorValue& value) {
    return sample_and_weight_columns(value.samples, value.weights);
}

void read_fitted_columns_multiple_indicator_kriging(MultipleIndicatorValue& value, const StateColumns& columns) {
    // Samples and weights are both read before either is assigned, so a failed read leaves the
    // value as it was.
    auto [samples, weights] = read_sample_and_weight_columns(columns, false);
    value.weights = std::move(weights);
    value.samples = std::move(samples);
}

const char* IndicatorSummaryClass::doc() {
    return "Conditional distribution at every target from multiple indicator or\n"
           "multigaussian kriging.";
}

// Adds attributes, methods and a repr but no constructor slot. In this code summaries come from
// predict and are otherwise rebuilt through the state methods.
void IndicatorSummaryClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, summary_getset});
    slots.push_back({Py_tp_methods, summary_methods});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&summary_repr)});
}

// The text up to the -- line is also what the constructor parses to learn its arguments and their
// order, so it is part of the behaviour and not just help text. Editing a name, default or
// position there changes what callers may pass.
const char* MultipleIndicatorKrigingClass::doc() {
    return "MultipleIndicatorKriging(variogram, search, thresholds, *, simple=False, tails=None, "
           "interpolation=\"global\", upper_tail=None)\n--\n\n"
           "Multiple indicator kriging: `P(value <= t)` kriged at every threshold,\n"
           "corrected for order relations, completed within classes and in the tails,\n"
           "and summarized at each target.\n\n"
           "Parameters\n----------\n"
           "variogram : Variogram or sequence of Variogram\n"
           "    One indicator variogram per threshold, or a single one shared by all\n"
           "    (median indicator kriging: one kriging system per target).\n"
           "search : Search or sequence of Search\n"
           "    A neighbourhood shared by all thresholds; a sequence is searched in\n"
           "    passes, each filling the targets the previous left unestimated.\n"
           "    With no ellipsoid, the median threshold's variogram orients it.\n"
           "thresholds : sequence of float\n"
           "    Strictly increasing, in data units.\n"
           "simple : bool\n"
           "    Simple kriging with the declustered global proportions as means;\n"
           "    ordinary kriging otherwise.\n"
           "tails : tuple of float, optional\n"
           "    Lower and upper bounds of the distribution, widened to cover the\n"
           "    data and thresholds; the data minimum and maximum by default.\n"
           "interpolation : {\"global\", \"linear\"}\n"
           "    Within each class, follow the declustered data in it (uniform where\n"
           "    a class holds none), or be uniform.\n"
           "upper_tail : tuple of (str, float), optional\n"
           "    (\"power\", w) or (\"hyperbolic\", w) for the class above the last\n"
           "    threshold, up to the upper tail bound; the hyperbolic model needs a\n"
           "    last threshold > 0.";
}

// The constructor is installed here, unlike for the summary. The tables are referenced by address
// and must live as long as the type.
void MultipleIndicatorKrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&mik_new)});
    slots.push_back({Py_tp_methods, mik_methods});
    slots.push_back({Py_tp_getset, mik_getset});
}

void add_indicator_classes(PyObject* module) {
    MultipleIndicatorKrigingClass::add_to(module);
    IndicatorSummaryClass::add_to(module);
}

}  // namespace orvanta::py::estim
