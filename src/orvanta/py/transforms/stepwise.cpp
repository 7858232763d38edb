/*
 * Exposes a stepwise conditional transform to Python as a class that is built with a class count,
 * fitted to a matrix and then maps rows forward or back. Construction stores only the parameter; a
 * fit puts the model and the data's unit in the object, and mapping reads both. The entry points
 * take the borrow, exclusive to fit and shared to map, and the two helpers that do the work rely
 * on it being held. Mapping an object without a fitted model raises the not-fitted error.
 */
#include "orvanta/py/transforms/stepwise.hpp"

#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

namespace {

PyObject* stepwise_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The text from `doc` is also the signature, parsed once and kept, so editing its first
        // line changes the arguments accepted here and what index 0 means.
        static const Signature sig = Signature::parse(StepwiseClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        StepwiseValue v;
        if (a.given(0)) v.classes = to_u64(a[0], "classes");
        // Allocates `t` rather than the base class, so constructing a Python subclass gives an
        // instance of that subclass.
        return Ref::steal(StepwiseClass::alloc_with(t, std::move(v)));
    });
}

// The unit is committed with the model, so a failed refit keeps both of the previous fit.
void stepwise_fit_into(PyObject* self, const Args& a) {
    std::optional<std::string> unit = common_column_unit(a[0], nullptr);
    const RowMatrix rows = extract_f64_matrix(a[0], "data");
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    std::optional<std::span<const double>> w;
    // Only a view: `weights` has to outlive the fit call below.
    if (weights) w = std::span<const double>(*weights);
    StepwiseValue& v = StepwiseClass::value(self);
    v.fitted = transforms::fit_stepwise_conditional(rows, w, v.classes);
    // Data without a unit clears the one left by an earlier fit.
    v.unit = std::move(unit);
}

Ref stepwise_map_rows(PyObject* self, PyObject* data, bool inverse) {
    const StepwiseValue& v = StepwiseClass::value(self);
    if (!v.fitted) raise_not_fitted(StepwiseClass::name);
    const RowMatrix rows = extract_f64_matrix(data, "data");
    // The model, not the input, sets the width: one fitted on 3 variables has the rows checked
    // against 3 and returns 3 columns.
    const std::size_t d = v.fitted->variables.size();
    check_data_rows(rows, d);
    if (!inverse) return f64_rows(transforms::stepwise_transform_rows(*v.fitted, rows), d);
    // Only this direction returns to data units; the normal scores above go back without one.
    return wrap_unit_array(f64_rows(transforms::stepwise_inverse_transform_rows(*v.fitted, rows), d), v.unit);
}

Ref stepwise_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(StepwiseClass::borrow(self));
    stepwise_fit_into(self, a);
    return Ref::borrow(self);
}
constexpr EntryDef stepwise_fit_def{"fit($self, data, *, weights=None)\n--\n\n"
                                    "Fits the class tables; tied values share a class.\n\n"
                                    "Parameters\n----------\n"
                                    "data : array_like, shape (n, d)\n"
                                    "    Column order sets the conditioning order.\n"
                                    "weights : array_like, optional\n"
                                    "    Declustering weights, for every normal score.",
                                    &stepwise_fit};

Ref stepwise_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(StepwiseClass::borrow(self));
    stepwise_fit_into(self, a);
    // Still under the exclusive borrow, so the rows are scored by the model just fitted. The data
    // argument is converted a second time here.
    return stepwise_map_rows(self, a[0], false);
}
constexpr EntryDef stepwise_fit_transform_def{"fit_transform($self, data, *, weights=None)\n--\n\n",
                                              &stepwise_fit_transform};

Ref stepwise_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(StepwiseClass::borrow(self));
    return stepwise_map_rows(self, a[0], false);
}
constexpr EntryDef stepwise_transform_def{"transform($self, data)\n--\n\n", &stepwise_transform};

Ref stepwise_inverse(PyObject* self, const Args& a) {
    BorrowState::Shared hold(StepwiseClass::borrow(self));
    return stepwise_map_rows(self, a[0], true);
}
constexpr EntryDef stepwise_inverse_def{"inverse_transform($self, data)\n--\n\n", &stepwise_inverse};

PyMethodDef stepwise_methods[] = {
    method_def<stepwise_fit_def>("fit"),
    method_def<stepwise_fit_transform_def>("fit_transform"),
    method_def<stepwise_transform_def>("transform"),
    method_def<stepwise_inverse_def>("inverse_transform"),
    to_json_entry<StepwiseClass>(),
    from_json_entry<StepwiseClass>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const char* StepwiseClass::doc() {
    return "StepwiseConditional(*, classes=10)\n--\n\n"
           "Stepwise conditional transform: each variable normal-scored within the\n"
           "`classes` equal-probability classes of the variables before it.";
}

void StepwiseClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&stepwise_new)});
    slots.push_back({Py_tp_methods, stepwise_methods});
}

}  // namespace orvanta::py::tf
