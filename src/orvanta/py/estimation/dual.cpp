/*
 * Binds global dual kriging to Python. The constructor stores a variogram and a drift degree, fit
 * reduces the caller's arrays to one record per kept location, and predict solves the system of
 * those samples and evaluates it at each target. The fitted samples are the only link between fit
 * and predict, so fit must come first; the system itself is not kept between calls.
 */
#include "orvanta/estimation/kriging_algebra.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/dual.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/estimation/states.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

DualValue& dual_value_of(PyObject* self) { return DualKrigingClass::value(self); }

PyObject* dual_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The accepted arguments are parsed once from the first line of the docstring, so an edit
        // to that line changes the constructor.
        static const Signature sig = Signature::parse(DualKrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!VariogramClass::is_instance(a[0])) raise_argument_type("variogram", a[0], "Variogram");
        DualValue v;
        v.params.variogram = VariogramClass::value(a[0]).variogram;
        v.params.degree = a.given(1) ? to_u64(a[1], "degree") : 0;
        return Ref::steal(DualKrigingClass::alloc_with(t, std::move(v)));
    });
}

// Builds the samples aside and assigns them at the end: a refused argument leaves an earlier fit
// as it was.
Ref dual_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(DualKrigingClass::borrow(self));
    PyObject* coords = a[0];
    // The unit is looked up on the arguments as passed, since the vectors read from them below
    // hold bare numbers.
    std::optional<std::string> unit = find_carried_unit(a[1], coords);
    const Points points = extract_finite_coordinates(coords);
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    check_value_count(points.size(), values.size(), "values");
    // These are indices into the caller's rows, so points and values are both read through them
    // and stay paired.
    const std::vector<std::size_t> kept = drop_duplicate_locations(points, nullptr, nullptr);
    estimation::SampleRecords samples;
    samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        s.x = points[i][0];
        s.y = points[i][1];
        s.z = points[i][2];
        s.value = values[i];
        samples.push_back(s);
    }
    DualValue& d = dual_value_of(self);
    d.params.unit = std::move(unit);
    d.samples = std::move(samples);
    return Ref::borrow(self);
}
constexpr EntryDef dual_fit_def{"fit($self, coords, values)\n--\n\n", &dual_fit};

Ref dual_predict(PyObject* self, const Args& a) {
    BorrowState::Shared hold(DualKrigingClass::borrow(self));
    const DualValue& d = dual_value_of(self);
    if (!d.samples) raise_invalid("DualKriging is not fitted; call fit first");
    // The targets are read and their estimates checked before the system of the samples is solved.
    const Points targets = extract_target_coordinates(a[0]);
    // One double is weighed per target, the estimate itself.
    check_prediction_memory(targets.size(), sizeof(double));
    const estimation::DualKrigingModel model =
        estimation::fit_dual_kriging(*d.samples, d.params.variogram, d.params.degree).value();
    std::vector<double> out(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) out[i] = model.predict(targets[i]);
    // The length is taken before the vector is moved from.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return wrap_unit_array(numpy_from_f64(std::move(out), {n}), d.params.unit);
}
constexpr EntryDef dual_predict_def{"predict($self, targets)\n--\n\n", &dual_predict};

PyMethodDef dual_methods[] = {
    method_def<dual_fit_def>("fit"),
    method_def<dual_predict_def>("predict"),
    StateMethods<DualKrigingState>::state_method(),
    StateMethods<DualKrigingState>::from_state_method(),
    StateMethods<DualKrigingState>::to_parquet_method(),
    StateMethods<DualKrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const char* DualKrigingClass::doc() {
    return "DualKriging(variogram, *, degree=0)\n--\n\n"
           "Global dual kriging with a polynomial drift of `degree` (no search).";
}

void DualKrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&dual_new)});
    slots.push_back({Py_tp_methods, dual_methods});
}

}  // namespace orvanta::py::estim
