/*
 * Exposes the normal-score transform to Python: values are mapped to scores through a fitted table
 * and back. The constructor stores the tails and an optional reference distribution, and the fit
 * chooses its method from that reference and from the censoring flags. Both fitting methods share
 * one helper that expects the caller to hold the exclusive borrow; the transforms and `table_`
 * hold a shared one and raise until a fit exists. The unit found on the fitted values is stored
 * beside the model and put back on the results of the inverse transform.
 */
#include "orvanta/py/transforms/normal_score.hpp"

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

namespace {

// Argument positions come from the signature line of the docstring, parsed once. The reference is
// extracted here, so an argument that cannot serve as one fails at construction and not at the
// first fit.
PyObject* ns_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(NormalScoreClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        NormalScoreValue v;
        if (a.optional(0)) {
            const auto t2 = to_tuple<2>(a[0], "tails");
            // The first number is the value at cumulative probability 0, the second the value at
            // probability 1; `fit` hands them on in that order.
            v.tails = std::pair{t2[0], t2[1]};
        }
        if (a.optional(1)) v.reference = extract_reference_distribution(a[1]);
        return Ref::steal(NormalScoreClass::alloc_with(t, std::move(v)));
    });
}

// The result refers to the model inside the object, so it is valid only while the caller's borrow
// keeps a refit out.
const transforms::NormalScore& normal_score_fitted_of(PyObject* self) {
    const auto& f = NormalScoreClass::value(self).fitted;
    if (!f) raise_not_fitted("NormalScore");
    return *f;
}

// Fits and commits the model with the unit of its values; a failure changes nothing.
void normal_score_fit_into(PyObject* self, const Args& a) {
    // Only the censored fit uses the seed, but a bad one is rejected in every case. The positions
    // 0 to 4 used here hold for `fit` and `fit_transform` alike, whose signatures must keep the
    // same argument order.
    const std::uint64_t seed = a.given(3) ? to_u64(a[3], "seed") : 0;
    PyObject* data = a.optional(4);
    // The unit waits in a local until the model is ready, so it cannot get out of step with the
    // model already stored.
    std::optional<std::string> unit = kept_unit(find_carried_unit(a[0], data), "values");
    const std::vector<double> values = read_values(data, a[0], "values", "data");
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) {
        weights = read_values(data, a[1], "weights", "data");
        // Weights pair with values by position, so 5 values with 4 weights are refused before any
        // fitting.
        check_value_count(values.size(), weights->size(), "weights");
    }
    std::optional<std::vector<bool>> censored;
    if (a.optional(2)) {
        Ref flags = resolve_column_argument(data, a[2], "censored", "data");
        censored = extract_bool_vector(flags.get(), "censored");
        check_value_count(values.size(), censored->size(), "censored");
    }
    NormalScoreValue& v = NormalScoreClass::value(self);
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    transforms::NormalScore model;
    // The reference takes precedence and accepts neither flags nor weights: the table then comes
    // from the reference's quantiles, and weighting belongs to the fit of the reference itself.
    // Without a reference, the presence of flags, even if all are false, selects the censored fit.
    if (v.reference) {
        if (censored) raise_invalid("reference does not take censored values");
        if (weights) raise_invalid("with a reference, give the weights to the reference's fit");
        model = transforms::fit_normal_score_from_reference(values, as_reference_distribution(*v.reference));
    } else if (censored) {
        // `std::vector<bool>` packs its flags into bits and has no array of `bool` to view, so
        // they are copied into one for the span. The smart pointer frees it even if the fit
        // throws.
        const std::unique_ptr<bool[]> flags(new bool[censored->size()]);
        for (std::size_t i = 0; i < censored->size(); ++i) flags[i] = (*censored)[i];
        model = transforms::fit_normal_score_censored(values, std::span<const bool>(flags.get(), censored->size()), w,
                                                      seed);
    } else {
        model = transforms::fit_normal_score(values, w);
    }
    // Tails change the table only. The scores stored for the fitted values stay as the fit
    // computed them, so `fit_transform` returns the same scores with or without tails.
    if (v.tails) model.table = transforms::set_normal_score_tails(std::move(model.table), v.tails->first, v.tails->second);
    // Everything that can raise has run by now; model and unit are replaced together.
    v.fitted = std::move(model);
    v.unit = std::move(unit);
}

// Takes the borrow here because the helper takes none; returning the object itself lets calls be
// chained.
Ref ns_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(NormalScoreClass::borrow(self));
    normal_score_fit_into(self, a);
    return Ref::borrow(self);
}
constexpr EntryDef ns_fit_def{
    "fit($self, values, *, weights=None, censored=None, seed=0, data=None)\n--\n\n"
    "Fits the empirical (or reference) distribution.\n\n"
    "values: finite values, or the name of their column in `data`.\n"
    "weights: declustering weights (or their column), one per value.\n"
    "censored: flags (or their column) of values reported at a detection limit;\n"
    "    equal censored values are put in a random order drawn from `seed`.\n"
    "seed: seed of that order.\n"
    "data: a `PointSet`, `Table` or mapping holding the named columns.",
    &ns_fit};

// Does not go through `ns_fit`, which would ask for a second exclusive borrow while this one is
// held.
Ref ns_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(NormalScoreClass::borrow(self));
    normal_score_fit_into(self, a);
    // Returns the scores kept by the fit and does not look the values up in the table again. They
    // are copied because the model keeps its own.
    std::vector<double> scores = NormalScoreClass::value(self).fitted->scores;
    return f64_array(std::move(scores));
}
constexpr EntryDef ns_fit_transform_def{
    "fit_transform($self, values, *, weights=None, censored=None, seed=0, data=None)\n--\n\n"
    "Scores of the fitted values, exact per rank.",
    &ns_fit_transform};

Ref ns_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(NormalScoreClass::borrow(self));
    const transforms::NormalScore& m = normal_score_fitted_of(self);
    std::vector<double> values = read_values(a.optional(1), a[0], "values", "data");
    // The vector read from the input is overwritten in place and becomes the output, so order and
    // length are those of the input.
    for (double& x : values) x = transforms::transform_normal_score(m.table, x);
    return f64_array(std::move(values));
}
constexpr EntryDef ns_transform_def{"transform($self, values, *, data=None)\n--\n\n", &ns_transform};

Ref ns_inverse(PyObject* self, const Args& a) {
    BorrowState::Shared hold(NormalScoreClass::borrow(self));
    const transforms::NormalScore& m = normal_score_fitted_of(self);
    std::vector<double> scores = read_values(a.optional(1), a[0], "scores", "data");
    for (double& y : scores) y = transforms::back_transform_normal_score(m.table, y);
    // Back-transformed numbers are in the units of the fitted values, so the stored unit is
    // attached; scores from `transform` go out as a plain array.
    return wrap_unit_array(f64_array(std::move(scores)), NormalScoreClass::value(self).unit);
}
constexpr EntryDef ns_inverse_def{"inverse_transform($self, scores, *, data=None)\n--\n\n", &ns_inverse};

Ref get_table(PyObject* self) {
    BorrowState::Shared hold(NormalScoreClass::borrow(self));
    const transforms::NormalScore& m = normal_score_fitted_of(self);
    std::vector<double> values = m.table.values;
    std::vector<double> scores = m.table.scores;
    Ref a = f64_array(std::move(values));
    Ref b = f64_array(std::move(scores));
    // `PyTuple_Pack` takes its own references, so `a` and `b` still release theirs on return.
    return check(PyTuple_Pack(2, a.get(), b.get()));
}

// The last, all-null entry ends the table for Python and must stay last.
PyMethodDef ns_methods[] = {
    method_def<ns_fit_def>("fit"),
    method_def<ns_fit_transform_def>("fit_transform"),
    method_def<ns_transform_def>("transform"),
    method_def<ns_inverse_def>("inverse_transform"),
    to_json_entry<NormalScoreClass>(),
    from_json_entry<NormalScoreClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so the table can be read but not assigned.
PyGetSetDef ns_getset[] = {
    {"table_", &getter<get_table>, nullptr, "Transformation table: sorted values and their scores.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// `ns_new` parses the first line as its signature, so the order of `tails` and `reference` there
// decides which position each is read from.
const char* NormalScoreClass::doc() {
    return "NormalScore(*, tails=None, reference=None)\n--\n\n"
           "Normal-score transform through the (weighted) empirical CDF, or through a\n"
           "smooth reference distribution.\n\n"
           "tails: the values at cumulative probability 0 and 1, toward which values beyond\n"
           "    the data interpolate in probability; by default the data range, or the\n"
           "    reference's bounds.\n"
           "reference: a fitted one-variable `KernelDensity` or `GaussianMixture` whose\n"
           "    quantiles at scores -5 to 5 form the table, so that few or clustered data\n"
           "    still get smooth tails. Fit the reference with the declustering weights;\n"
           "    `fit` then takes none.";
}

// The slots hold pointers to the static tables above, which must outlive the type.
void NormalScoreClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&ns_new)});
    slots.push_back({Py_tp_methods, ns_methods});
    slots.push_back({Py_tp_getset, ns_getset});
}

}  // namespace orvanta::py::tf
