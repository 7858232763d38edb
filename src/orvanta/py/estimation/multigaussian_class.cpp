/*
 * Exposes multigaussian kriging to Python as an estimator that is built from a variogram and
 * searches, fitted with samples, and then asked for distributions at targets or for a
 * cross-validation. fit only stores samples, weights and unit; predict and cross_validate pass
 * them to the library on each call and raise while there are no samples. Both run the library with
 * the GIL released, so another thread may call in meanwhile. The borrow holds cover that case: fit
 * takes an exclusive one and the two readers a shared one, which keeps the stored samples in place
 * while they are read.
 */
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/indicator_classes.hpp"
#include "orvanta/py/estimation/variant_states.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

const char* const kMgkNotFitted = "MultigaussianKriging is not fitted; call fit first";
const char* const kMgkName = "MultigaussianKriging";

// Gives out a mutable reference without touching the borrow state, so a caller takes its Shared or
// Exclusive hold first and keeps it for as long as it uses the reference.
MultigaussianValue& mgk_of(PyObject* self) { return MultigaussianKrigingClass::value(self); }

// The span views the stored vector and owns nothing, so it is valid only while a hold keeps fit
// from replacing the weights. No weights gives an empty optional, which is not the same as a span
// of length 0.
std::optional<std::span<const double>> multigaussian_class_weights_span(
    const std::optional<std::vector<double>>& w) {
    if (!w) return std::nullopt;
    return std::span<const double>(*w);
}

Ref multigaussian_class_copy_array(const std::vector<double>& values) {
    std::vector<double> copy = values;
    // The shape comes from values and not from copy, which may already be moved from when the
    // shape is evaluated.
    return numpy_from_f64(std::move(copy), {static_cast<Py_ssize_t>(values.size())});
}

PyObject* mgk_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(MultigaussianKrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!VariogramClass::is_instance(a[0])) raise_argument_type("variogram", a[0], "Variogram");
        MultigaussianValue v;
        v.model.variogram = VariogramClass::value(a[0]).variogram;
        // Tails that are absent or None leave the model's member unset, and the bounds then come
        // from the data.
        if (PyObject* tails = a.given(2) ? a.optional(2) : nullptr) {
            const auto pair = to_tuple<2>(tails, "tails");
            v.model.tails = std::pair{pair[0], pair[1]};
        }
        // The variogram and tails are validated before the searches are read, and the Python
        // object is allocated last, so a refused argument never leaves a half-built estimator.
        estimation::validate_multigaussian(v.model);
        for (const SearchRepr& r : extract_searches(a[1])) v.search.push_back(require_plain_search(r, kMgkName));
        return Ref::steal(MultigaussianKrigingClass::alloc_with(t, std::move(v)));
    });
}

Ref mgk_fit(PyObject* self, const Args& a) {
    const bool despike = a.given(4) ? to_bool(a[4], "despike") : false;
    // Held until the function returns, so it covers both the reading of the inputs and the
    // assignments below.
    BorrowState::Exclusive hold(MultigaussianKrigingClass::borrow(self));
    std::optional<std::string> unit = find_carried_unit(a[1], a[0]);
    // Everything that can refuse the input happens before the first member is assigned. A failed
    // second fit therefore leaves the earlier samples, weights and unit as they were.
    SampleFit fit = read_value_samples(a[0], a[1], a.optional(2), a.optional(3), despike);
    MultigaussianValue& v = mgk_of(self);
    // Overwritten even when the new inputs carry no unit, so a unit from an earlier fit does not
    // stay attached to new values.
    v.unit = std::move(unit);
    v.samples = std::move(fit.samples);
    v.weights = std::move(fit.weights);
    // Returns the estimator itself, which lets Python chain calls, as in k.fit(xyz, v).predict(t).
    return Ref::borrow(self);
}
constexpr EntryDef mgk_fit_def{
    "fit($self, coords, values, *, weights=None, holes=None, despike=False)\n--\n\n"
    "Stores the samples. Samples sharing a location keep the first one, with\n"
    "a warning naming their holes.\n\n"
    "Parameters\n----------\n"
    "coords : array_like, PointSet or BlockModel\n"
    "values : array_like or str\n"
    "    A value per sample, or the column of `coords` holding them; so for\n"
    "    `weights` and `holes`.\n"
    "weights : array_like or str, optional\n"
    "    Declustering weights for the normal-score transform.\n"
    "holes : array_like or str, optional\n"
    "    Drill-hole ids or names, for `max_per_hole`.\n"
    "despike : bool\n"
    "    Break ties in the values first, as `despike` does with its\n"
    "    defaults, so tied samples get distinct scores; tied samples share\n"
    "    their mean score otherwise.",
    &mgk_fit};

Ref mgk_predict(PyObject* self, const Args& a) {
    // Arguments: targets, cutoffs, quantiles, discretization, diagnostics.
    BorrowState::Shared hold(MultigaussianKrigingClass::borrow(self));
    const MultigaussianValue& v = mgk_of(self);
    // The summary's columns are counted from the lengths of the lists before they are read.
    check_summary_memory(0, 0, a.optional(1) ? listed_length(a[1]) : 0, a.given(2) ? listed_length(a[2]) : 0);
    // Leaving quantiles out means none are computed; the list is empty rather than filled with
    // defaults.
    const std::vector<double> quantiles = a.given(2) ? to_f64_list(a[2], "quantiles") : std::vector<double>{};
    PyObject* disc = a.given(3) ? a.optional(3) : nullptr;
    // The result is dropped: the call is made for its check, so that a malformed discretization is
    // reported before the cutoffs and targets are read. The offsets themselves are read further
    // down, together with the targets.
    if (disc) to_discretization(disc);
    const bool diagnostics = a.given(4) ? to_bool(a[4], "diagnostics") : false;
    std::vector<double> cutoffs;
    // Cutoffs are read against the unit stored by fit, because the library compares them with
    // sample values as bare numbers.
    if (a.optional(1)) cutoffs = extract_quantity_list_in_unit(a[1], v.unit, "cutoffs", LoneValue::NumberIsOne);
    // Comes after the options are read, so a wrong option is reported even on an estimator that
    // has not been fitted.
    if (!v.samples) raise_invalid(kMgkNotFitted);
    const auto offsets = read_target_discretization(a[0], disc);
    const Points targets = extract_target_coordinates(a[0]);
    // The earlier check passed 0 targets because they had not been read. This one uses the real
    // count and the final list lengths, for example 1000000 targets with 3 cutoffs and 2
    // quantiles, before the library allocates the columns.
    check_summary_memory(targets.size(), 0, cutoffs.size(), quantiles.size());
    validate_passes(v.search);
    estimation::IndicatorSummaryColumns columns;
    {
        // From here to the end of the block only C++ data is used. The shared hold keeps samples
        // and weights in place while other Python threads run.
        ReleaseGil released;
        std::optional<std::span<const estimation::Point3>> offset_span;
        // Without a discretization the optional stays empty and each target is estimated as a
        // single point. The span views offsets, which is declared outside the block and outlives
        // the call.
        if (offsets) offset_span = std::span<const estimation::Point3>(*offsets);
        columns = estimation::predict_multigaussian(v.model, *v.samples,
                                                    multigaussian_class_weights_span(v.weights), targets,
                                                    offset_span, v.search, cutoffs, quantiles, diagnostics);
    }
    // The columns are moved and the unit copied, so the summary shares nothing with the estimator.
    return IndicatorSummaryClass::new_object(IndicatorSummaryValue{std::move(columns), v.unit});
}
constexpr EntryDef mgk_predict_def{
    "predict($self, targets, *, cutoffs=None, quantiles=..., discretization=None, diagnostics=False)\n--\n\n"
    "Conditional distribution at each target.\n\n"
    "Parameters\n----------\n"
    "targets : array_like, PointSet or BlockModel\n"
    "cutoffs : sequence of float\n"
    "    For ``probability_above`` and ``mean_above``.\n"
    "quantiles : sequence of float\n"
    "    Probabilities in [0, 1], for ``quantile_values``.\n"
    "discretization : tuple of int, optional\n"
    "    Points per axis of each block of a BlockModel `targets`: the\n"
    "    distributions at the points are averaged, giving the distribution\n"
    "    of the point values within the block rather than at its centroid.\n"
    "diagnostics : bool\n"
    "    Fill ``IndicatorSummary.diagnostics``.\n\n"
    "Returns\n-------\n"
    "IndicatorSummary\n"
    "    No thresholds; ``correction`` is 0. NaN where the search found too\n"
    "    few samples.",
    &mgk_predict};

Ref mgk_cross_validate(PyObject* self, const Args& a) {
    // None becomes an empty optional, which selects leave-one-out; a number selects that many
    // folds.
    const auto folds = to_optional_u64(a[0], "folds");
    BorrowState::Shared hold(MultigaussianKrigingClass::borrow(self));
    const MultigaussianValue& v = mgk_of(self);
    if (!v.samples) raise_invalid(kMgkNotFitted);
    validate_passes(v.search);
    estimation::MultigaussianCrossValidation cv;
    {
        ReleaseGil released;
        cv = estimation::cross_validate_multigaussian(
            v.model, *v.samples, multigaussian_class_weights_span(v.weights), v.search, folds);
    }
    const std::size_t n = v.samples->size();
    std::vector<double> values;
    values.reserve(n);
    // Values are taken from the stored samples, not from what was passed to fit, so they line up
    // with the results by index. Since fit keeps one sample per location, there may be fewer of
    // them than input rows.
    for (const auto& s : *v.samples) values.push_back(s.value);
    // The result class is looked up by name and called with positional arguments, so this order is
    // part of the contract: values, means, variances, thresholds, the per-threshold array, and the
    // pit values.
    std::vector<Ref> args;
    args.push_back(multigaussian_class_copy_array(values));
    args.push_back(multigaussian_class_copy_array(cv.summary.mean));
    args.push_back(multigaussian_class_copy_array(cv.summary.variance));
    args.push_back(float_list({}));
    // There are no thresholds, but the array still has one row per sample: 4 samples give shape
    // (4, 0), which keeps its first dimension equal to that of the other arrays.
    args.push_back(numpy_from_f64({}, {static_cast<Py_ssize_t>(n), 0}));
    args.push_back(multigaussian_class_copy_array(cv.pit));
    return call_estimation_class("IndicatorCrossValidation", std::move(args));
}
constexpr EntryDef mgk_cross_validate_def{
    "cross_validate($self, *, folds=None)\n--\n\n"
    "Re-estimates each sample's distribution from the others, through the\n"
    "same search passes, with the transform of all samples.\n\n"
    "Parameters\n----------\n"
    "folds : int, optional\n"
    "    Leave-one-out when None; otherwise k-fold, each sample estimated\n"
    "    without the samples of its fold. Samples fitted with `holes` keep\n"
    "    their holes whole: the ``j``-th of the sorted hole ids goes to fold\n"
    "    ``j % folds``, an untagged sample ``i`` to fold ``i % folds``.\n\n"
    "Returns\n-------\n"
    "IndicatorCrossValidation\n"
    "    Without thresholds.",
    &mgk_cross_validate};

PyMethodDef mgk_methods[] = {
    method_def<mgk_fit_def>("fit"),
    method_def<mgk_predict_def>("predict"),
    method_def<mgk_cross_validate_def>("cross_validate"),
    StateMethods<MultigaussianKrigingState>::state_method(),
    StateMethods<MultigaussianKrigingState>::from_state_method(),
    StateMethods<MultigaussianKrigingState>::to_parquet_method(),
    StateMethods<MultigaussianKrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Covers only what fit stores per sample. The unit, the model and the searches are not in these
// columns and have to be saved separately.
FittedColumns fitted_columns_multigaussian_kriging(const MultigaussianValue& value) {
    return sample_and_weight_columns(value.samples, value.weights);
}

void read_fitted_columns_multigaussian_kriging(MultigaussianValue& value, const StateColumns& columns) {
    // Both parts are read into locals before value is touched, so columns that are refused leave
    // it unchanged. They are then moved, which avoids a second copy of the samples.
    auto [samples, weights] = read_sample_and_weight_columns(columns, false);
    value.weights = std::move(weights);
    value.samples = std::move(samples);
}

// mgk_new parses its signature from the first line, which makes variogram a[0], search a[1] and
// tails a[2]; a change to that line has to be matched there.
const char* MultigaussianKrigingClass::doc() {
    return "MultigaussianKriging(variogram, search, *, tails=None)\n--\n\n"
           "Multigaussian kriging: the values take a normal-score transform, the\n"
           "scores are simple-kriged about 0, and the Gaussian distribution of the\n"
           "score at each target, with the kriged mean and variance, is\n"
           "back-transformed into data units.\n\n"
           "Parameters\n----------\n"
           "variogram : Variogram\n"
           "    Variogram of the normal scores, with a sill near 1.\n"
           "search : Search or sequence of Search\n"
           "    A sequence is searched in passes, each filling the targets the\n"
           "    previous left unestimated.\n"
           "tails : tuple of float, optional\n"
           "    Lower and upper bounds of the back-transform, widened to cover the\n"
           "    data; the data minimum and maximum by default.";
}

void MultigaussianKrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&mgk_new)});
    slots.push_back({Py_tp_methods, mgk_methods});
}

void add_multigaussian_class(PyObject* module) { MultigaussianKrigingClass::add_to(module); }

}  // namespace orvanta::py::estim
