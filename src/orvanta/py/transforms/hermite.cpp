/*
 * Exposes a Gaussian anamorphosis, expanded in Hermite polynomials, to Python with fitting,
 * mapping in both directions, change of support and grade-tonnage recoveries. An instance carries
 * a HermiteValue: the degree chosen at construction, plus the model and unit that a fit fills in.
 * The methods defined here first take a borrow on the instance, exclusive for the fits and shared
 * for the readers, and reach the model through fitted_of, which raises while there is none. The
 * free functions at the end give other bindings access to the same state, and leave taking the
 * borrow to their caller.
 */
#include "orvanta/py/transforms/hermite.hpp"
#include "orvanta/py/variogram/hermite_anamorphosis.hpp"

#include <cmath>

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/transforms/recovery.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

namespace {

using transforms::HermiteAnamorphosis;

// The signature is parsed from the doc string on the first call and reused, so the text returned
// by doc() also fixes the accepted arguments and their order. An omitted degree keeps the default
// of HermiteValue.
PyObject* hermite_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(HermiteAnamorphosisClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        HermiteValue v;
        if (a.given(0)) v.degree = to_u64(a[0], "degree");
        return Ref::steal(HermiteAnamorphosisClass::alloc_with(t, std::move(v)));
    });
}

// The reference points into the instance, and a refit replaces what is behind it, so a caller must
// hold a borrow for as long as it uses the result.
const HermiteAnamorphosis& fitted_of(PyObject* self) {
    const auto& f = HermiteAnamorphosisClass::value(self).fitted;
    if (!f) raise_not_fitted("HermiteAnamorphosis");
    return *f;
}

// The unit is committed with the model, so a failed refit keeps both of the previous fit.
void hermite_fit_into(PyObject* self, const Args& a) {
    PyObject* data = a.optional(2);
    std::optional<std::string> unit = kept_unit(find_carried_unit(a[0], data), "values");
    const std::vector<double> values = read_values(data, a[0], "values", "data");
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) {
        weights = read_values(data, a[1], "weights", "data");
        // One weight per value; a mismatch raises before the instance is touched.
        check_value_count(values.size(), weights->size(), "weights");
    }
    // Only a view of the local weights vector, which outlives the fit below; it stays empty when
    // no weights were given.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    HermiteValue& v = HermiteAnamorphosisClass::value(self);
    // The fit carries the coefficients and a few polynomial rows of degree + 1 terms each.
    check_available_memory(6.0 * 8.0 * (static_cast<double>(v.degree) + 1.0),
                           "a Hermite expansion of degree " + std::to_string(v.degree));
    // The fit runs to its end before the assignment, and moving the unit afterwards cannot throw,
    // so an error in fitting reaches neither member.
    v.fitted = transforms::fit_hermite_anamorphosis(values, w, static_cast<std::size_t>(v.degree));
    v.unit = std::move(unit);
}

// The caller must already hold the borrow, shared from transform or exclusive from fit_transform.
// The scores overwrite the values in the vector that was read, and that vector is then moved into
// the array. No unit is attached, since Gaussian scores have none.
Ref hermite_transform_values(PyObject* self, PyObject* values_arg, PyObject* data) {
    const HermiteAnamorphosis& m = fitted_of(self);
    std::vector<double> values = read_values(data, values_arg, "values", "data");
    for (double& z : values) z = transforms::hermite_gaussian_from_value(m, z);
    return f64_array(std::move(values));
}

Ref hermite_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(HermiteAnamorphosisClass::borrow(self));
    hermite_fit_into(self, a);
    // A new reference to the same instance, so that calls can be chained as in
    // fit(x).transform(y).
    return Ref::borrow(self);
}
constexpr EntryDef hermite_fit_def{"fit($self, values, *, weights=None, data=None)\n--\n\n"
                                   "`values` and `weights` may name columns of `data`.",
                                   &hermite_fit};

// Fits and maps under one exclusive borrow. It calls the helper rather than hermite_transform,
// which would ask for a second borrow while this one is held.
Ref hermite_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(HermiteAnamorphosisClass::borrow(self));
    hermite_fit_into(self, a);
    // `data` is the third argument here but the second in transform, hence the different index.
    return hermite_transform_values(self, a[0], a.optional(2));
}
constexpr EntryDef hermite_fit_transform_def{"fit_transform($self, values, *, weights=None, data=None)\n--\n\n",
                                             &hermite_fit_transform};

Ref hermite_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    return hermite_transform_values(self, a[0], a.optional(1));
}
constexpr EntryDef hermite_transform_def{"transform($self, values, *, data=None)\n--\n\nRaw values to Gaussian scores.",
                                         &hermite_transform};

// Mirrors hermite_transform_values, but the results are raw values again, so they carry the unit
// kept from the fit.
Ref hermite_inverse(PyObject* self, const Args& a) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    const HermiteAnamorphosis& m = fitted_of(self);
    std::vector<double> scores = read_values(a.optional(1), a[0], "scores", "data");
    for (double& y : scores) y = transforms::hermite_value_from_gaussian(m, y);
    return wrap_unit_array(f64_array(std::move(scores)), HermiteAnamorphosisClass::value(self).unit);
}
constexpr EntryDef hermite_inverse_def{
    "inverse_transform($self, scores, *, data=None)\n--\n\nGaussian scores to raw values.", &hermite_inverse};

Ref hermite_block(PyObject* self, const Args& a) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    const double r = to_f64(a[0], "r");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(r > 0.0 && r <= 1.0)) raise_invalid("r must be in (0, 1]");
    const HermiteAnamorphosis& m = fitted_of(self);
    // The block model becomes a new instance with the same unit; self is only read.
    HermiteValue block;
    block.fitted = transforms::block_anamorphosis(m, r);
    // An expansion of degree n has n + 1 coefficients, so 31 of them give degree 30. The empty
    // case is handled apart because size() - 1 would wrap around on an unsigned zero.
    block.degree = block.fitted->coefficients.empty() ? 0 : block.fitted->coefficients.size() - 1;
    block.unit = HermiteAnamorphosisClass::value(self).unit;
    return HermiteAnamorphosisClass::new_object(std::move(block));
}
constexpr EntryDef hermite_block_def{
    "block($self, r)\n--\n\nBlock anamorphosis for change-of-support coefficient `r` in (0, 1].", &hermite_block};

Ref hermite_grade_tonnage(PyObject* self, const Args& a) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    const std::vector<double> cutoffs = extract_finite_f64_vector(a[0], "cutoffs");
    const HermiteAnamorphosis& m = fitted_of(self);
    return new_table_object(build_recovery_table(transforms::hermite_grade_tonnage(m, cutoffs),
                                                 HermiteAnamorphosisClass::value(self).unit));
}
constexpr EntryDef hermite_grade_tonnage_def{
    "grade_tonnage($self, cutoffs)\n--\n\n"
    "Recoveries above each cutoff, as proportions of the whole.\n\n"
    "Columns: \"cutoff\"; \"tonnage\", the proportion above cutoff; \"mean_grade\" above\n"
    "cutoff, null when nothing is above; \"metal\", tonnage × mean_grade; and\n"
    "\"benefit\", metal - cutoff × tonnage.",
    &hermite_grade_tonnage};

Ref get_coefficients(PyObject* self) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    // A copy, because the vector is moved into the array and the model must keep its own
    // coefficients.
    std::vector<double> c = fitted_of(self).coefficients;
    return f64_array(std::move(c));
}

Ref hermite_get_mean(PyObject* self) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    const HermiteAnamorphosis& m = fitted_of(self);
    // The Hermite polynomial of order zero is the constant 1 and the higher orders average to zero
    // under a standard normal, so the first coefficient is the mean. Without coefficients the
    // result is NaN.
    return check(PyFloat_FromDouble(m.coefficients.empty() ? std::nan("") : m.coefficients[0]));
}

Ref get_variance(PyObject* self) {
    BorrowState::Shared hold(HermiteAnamorphosisClass::borrow(self));
    return check(PyFloat_FromDouble(transforms::hermite_variance(fitted_of(self))));
}

// CPython reads the entries until it meets the all-null one, so new methods go before it.
PyMethodDef hermite_methods[] = {
    method_def<hermite_fit_def>("fit"),
    method_def<hermite_fit_transform_def>("fit_transform"),
    method_def<hermite_transform_def>("transform"),
    method_def<hermite_inverse_def>("inverse_transform"),
    method_def<hermite_block_def>("block"),
    method_def<hermite_grade_tonnage_def>("grade_tonnage"),
    to_json_entry<HermiteAnamorphosisClass>(),
    from_json_entry<HermiteAnamorphosisClass>(),
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, which makes the attributes read-only from Python.
PyGetSetDef hermite_getset[] = {
    {"coefficients_", &getter<get_coefficients>, nullptr, nullptr, nullptr},
    {"mean_", &getter<hermite_get_mean>, nullptr, nullptr, nullptr},
    {"variance_", &getter<get_variance>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* HermiteAnamorphosisClass::doc() {
    return "HermiteAnamorphosis(*, degree=30)\n--\n\nGaussian anamorphosis expanded in Hermite polynomials.";
}

// Python keeps pointers into the two tables, which is why they are static arrays and not locals of
// this function.
void HermiteAnamorphosisClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&hermite_new)});
    slots.push_back({Py_tp_methods, hermite_methods});
    slots.push_back({Py_tp_getset, hermite_getset});
}

}  // namespace orvanta::py::tf

namespace orvanta::py {

bool is_hermite_anamorphosis(PyObject* o) { return tf::HermiteAnamorphosisClass::is_instance(o); }
BorrowState& hermite_anamorphosis_borrow(PyObject* o) { return tf::HermiteAnamorphosisClass::borrow(o); }
// Returns a reference into the instance, not a copy, and does not raise when unfitted: the
// optional is then empty and the caller has to test it. Hold the borrow while using it.
const std::optional<transforms::HermiteAnamorphosis>& hermite_anamorphosis_fitted(PyObject* o) {
    return tf::HermiteAnamorphosisClass::value(o).fitted;
}
const std::optional<std::string>& hermite_anamorphosis_unit(PyObject* o) {
    return tf::HermiteAnamorphosisClass::value(o).unit;
}
Ref new_hermite_anamorphosis(transforms::HermiteAnamorphosis&& fitted, std::optional<std::string> unit) {
    tf::HermiteValue value;
    // Has to precede the move of `fitted` below, after which its coefficients can no longer be
    // relied on.
    value.degree = fitted.coefficients.empty() ? 0 : fitted.coefficients.size() - 1;
    value.fitted = std::move(fitted);
    value.unit = std::move(unit);
    return tf::HermiteAnamorphosisClass::new_object(std::move(value));
}

}  // namespace orvanta::py
