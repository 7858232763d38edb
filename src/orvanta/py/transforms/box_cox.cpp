/*
 * Binds the Box-Cox power transform to a Python type whose state is a BoxCoxValue. The constructor
 * records a requested λ or leaves it open, fitting settles the λ in use and the unit, and the
 * transforms and the lambda_ getter raise while no λ exists. Methods that fit hold the object's
 * borrow exclusively, while those that only read it hold it shared.
 */
#include "orvanta/py/transforms/box_cox.hpp"

#include <cmath>

#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/transforms/box_cox.hpp"

namespace orvanta::py::tf {

namespace {

PyObject* box_cox_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(BoxCoxClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        BoxCoxValue v;
        if (a.optional(0)) {
            // A requested λ is also in use from the start, so BoxCox(lambda_=0.5) can transform
            // and invert without a call to fit; only the unit stays empty until then.
            v.requested = v.lambda = to_f64(a[0], "lambda_");
            // x^inf and x^nan give no transform that could be inverted.
            if (!std::isfinite(*v.requested)) raise_invalid("lambda_ must be finite");
        }
        return Ref::steal(BoxCoxClass::alloc_with(t, std::move(v)));
    });
}

// The unit is committed with λ, so a failed refit keeps both of the previous fit.
void fit_into(PyObject* self, const Args& a) {
    // The unit is looked up from the argument as passed, because the plain vector read from it
    // next carries none.
    PyObject* data = a.optional(1);
    std::optional<std::string> unit = kept_unit(find_carried_unit(a[0], data), "values");
    const std::vector<double> values = read_values(data, a[0], "values", "data");
    BoxCoxValue& v = BoxCoxClass::value(self);
    // A requested λ wins over the search: refitting such an object still reads and checks the
    // values, but can change only the unit.
    const double lambda =
        v.requested ? *v.requested : transforms::fit_box_cox(values, transforms::box_cox_candidates());
    v.lambda = lambda;
    v.unit = std::move(unit);
}

// Takes no borrow itself, because fit_transform calls it while holding the exclusive one; a caller
// must hold either kind. The values are read before the fitted check, so bad input is reported
// first even on an unfitted object.
Ref transform_values(PyObject* self, const Args& a) {
    const std::vector<double> values = read_values(a.optional(1), a[0], "values", "data");
    const auto& lambda = BoxCoxClass::value(self).lambda;
    if (!lambda) raise_not_fitted("BoxCox");
    return f64_array(transforms::box_cox_transform(values, *lambda));
}

Ref box_cox_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(BoxCoxClass::borrow(self));
    fit_into(self, a);
    // Handing back the object itself lets calls chain, as in BoxCox().fit(v).transform(v).
    return Ref::borrow(self);
}
constexpr EntryDef box_cox_fit_def{"fit($self, values, *, data=None)\n--\n\n`values` may name a column of `data`.",
                                   &box_cox_fit};

Ref box_cox_fit_transform(PyObject* self, const Args& a) {
    // One exclusive borrow spans both steps, so no refit can slip in between them. The values
    // argument is read twice, once by each step.
    BorrowState::Exclusive hold(BoxCoxClass::borrow(self));
    fit_into(self, a);
    return transform_values(self, a);
}
constexpr EntryDef box_cox_fit_transform_def{"fit_transform($self, values, *, data=None)\n--\n\n",
                                             &box_cox_fit_transform};

Ref box_cox_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(BoxCoxClass::borrow(self));
    return transform_values(self, a);
}
constexpr EntryDef box_cox_transform_def{"transform($self, values, *, data=None)\n--\n\n", &box_cox_transform};

Ref box_cox_inverse(PyObject* self, const Args& a) {
    BorrowState::Shared hold(BoxCoxClass::borrow(self));
    const BoxCoxValue& v = BoxCoxClass::value(self);
    if (!v.lambda) raise_not_fitted("BoxCox");
    const std::vector<double> values = read_values(a.optional(1), a[0], "values", "data");
    // transform returns bare numbers, so the unit has to come from the fit and not from the input.
    return wrap_unit_array(f64_array(transforms::box_cox_inverse(values, *v.lambda)), v.unit);
}
constexpr EntryDef box_cox_inverse_def{"inverse_transform($self, values, *, data=None)\n--\n\n", &box_cox_inverse};

Ref get_lambda(PyObject* self) {
    BorrowState::Shared hold(BoxCoxClass::borrow(self));
    const auto& lambda = BoxCoxClass::value(self).lambda;
    if (!lambda) raise_not_fitted("BoxCox");
    return check(PyFloat_FromDouble(*lambda));
}

// CPython walks the table until it meets a null name, so the last entry must stay last.
PyMethodDef box_cox_methods[] = {
    method_def<box_cox_fit_def>("fit"),
    method_def<box_cox_fit_transform_def>("fit_transform"),
    method_def<box_cox_transform_def>("transform"),
    method_def<box_cox_inverse_def>("inverse_transform"),
    to_json_entry<BoxCoxClass>(),
    from_json_entry<BoxCoxClass>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef box_cox_getset[] = {
    {"lambda_", &getter<get_lambda>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const char* BoxCoxClass::doc() {
    return "BoxCox(*, lambda_=None)\n--\n\nBox-Cox power transform; `lambda_=None` picks the least-skewed lambda.";
}

// The slots store raw pointers to the tables, which is why those have static storage and outlive
// this call.
void BoxCoxClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&box_cox_new)});
    slots.push_back({Py_tp_methods, box_cox_methods});
    slots.push_back({Py_tp_getset, box_cox_getset});
}

}  // namespace orvanta::py::tf
