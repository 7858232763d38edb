/*
 * Python type for disjunctive kriging: it estimates local grades, or the proportion above a
 * cutoff, from one variable. The constructor copies a fitted anamorphosis and a checked variogram
 * into the value along with the search and order. Fit keeps the raw samples and their Gaussian
 * transforms side by side. Both predictions go through run_factors, which needs a fit, and differ
 * only in how they turn a target's factors into a number. Fit holds the value exclusively, while
 * predictions share it.
 */
#include "orvanta/py/estimation/disjunctive.hpp"

#include <limits>

#include "orvanta/estimation/class_runs.hpp"
#include "orvanta/estimation/sample_table.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/variant_common.hpp"
#include "orvanta/py/estimation/variant_states.hpp"
#include "orvanta/py/transforms/hermite.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/model.hpp"

namespace orvanta::py::estim {

namespace {

// Fills the rows of targets that have no factors.
constexpr double kDisjunctiveNaN = std::numeric_limits<double>::quiet_NaN();

DisjunctiveValue& disjunctive_value_of(PyObject* self) { return DisjunctiveKrigingClass::value(self); }

PyObject* dk_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(DisjunctiveKrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!tf::HermiteAnamorphosisClass::is_instance(a[0]))
            raise_argument_type("anamorphosis", a[0], "HermiteAnamorphosis");
        if (!VariogramClass::is_instance(a[1])) raise_argument_type("variogram", a[1], "Variogram");
        if (!SearchClass::is_instance(a[2])) raise_argument_type("search", a[2], "Search");
        // The default is written twice, here and in the signature line of the class doc, and the
        // two must agree.
        const std::uint64_t order = a.given(3) ? to_u64(a[3], "order") : 20;
        const tf::HermiteValue& h = tf::HermiteAnamorphosisClass::value(a[0]);
        if (!h.fitted) raise_invalid("HermiteAnamorphosis is not fitted; call fit first");
        DisjunctiveValue v;
        // Fit and both predictions read this stored transform, so the anamorphosis has to be
        // fitted before the object is made.
        v.anamorphosis = *h.fitted;
        v.variogram = VariogramClass::value(a[1]).variogram;
        // Runs in the constructor, so an unsuitable variogram is refused before any samples are
        // given.
        estimation::check_disjunctive_variogram(v.variogram);
        v.search = require_plain_search(SearchClass::value(a[2]), "DisjunctiveKriging");
        v.order = order;
        return Ref::steal(DisjunctiveKrigingClass::alloc_with(t, std::move(v)));
    });
}

// Works like the cokriging fit, but with a single variable: locations are compared over all rows
// together. It returns the object itself, which lets a caller write fit and predict in one chain.
Ref dk_fit(PyObject* self, const Args& a) {
    // Keeps predictions out until the samples, their transforms and the unit have all been
    // replaced.
    BorrowState::Exclusive hold(DisjunctiveKrigingClass::borrow(self));
    DisjunctiveValue& dk = disjunctive_value_of(self);
    PyObject* coords = a[0];
    // The unit is kept with the samples, so a failed fit leaves the earlier pair whole.
    std::optional<std::string> unit = find_carried_unit(a[1], coords);
    const Points points = extract_finite_coordinates(coords);
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    check_value_count(points.size(), values.size(), "values");
    // Gives the input rows to keep, which index both points and values below; the count check
    // above makes that valid.
    const std::vector<std::size_t> kept = drop_duplicate_locations(points, nullptr, nullptr);
    estimation::SampleRecords samples;
    samples.reserve(kept.size());
    for (std::size_t i : kept) {
        estimation::SampleRecord s;
        s.x = points[i][0], s.y = points[i][1], s.z = points[i][2];
        s.value = values[i];
        samples.push_back(s);
    }
    // Needs the raw samples, so it must run before they are moved into the object. It is also the
    // last step that does real work, and an error in it leaves the earlier fit in place.
    std::vector<estimation::GaussianSample> gaussian = estimation::gaussianize_sample_records(samples, dk.anamorphosis);
    dk.samples = std::move(samples);
    dk.gaussian = std::move(gaussian);
    dk.unit = std::move(unit);
    // Python receives a further reference to the same object, not a copy.
    return Ref::borrow(self);
}
constexpr EntryDef disjunctive_fit_def{
    "fit($self, coords, values)\n--\n\n"
    "Raw values, or the column of `coords` holding them; they are\n"
    "Gaussian-transformed with the anamorphosis.",
    &dk_fit};

// The kriged factors of every target, or nothing where a target has none.
std::vector<std::optional<std::vector<double>>> run_factors(const DisjunctiveValue& dk, PyObject* targets) {
    // The caller must already hold the borrow, because the samples are read by reference
    // throughout the run.
    if (!dk.samples) raise_invalid("DisjunctiveKriging is not fitted; call fit first");
    const Points points = extract_target_coordinates(targets);
    if (dk.search.high_grade && dk.search.high_grade->mode == estimation::HighGradeMode::Clamp)
        raise_invalid("disjunctive kriging does not clamp high grades; use mode drop");
    dk.search.validate();
    // The whole result is held at once, order + 1 doubles per target. At order 20, a million
    // targets need 1000000 * 21 * 8 = 168000000 bytes. The product is formed in doubles, so a huge
    // order cannot wrap it round to a small size.
    check_available_memory(static_cast<double>(points.size()) * (static_cast<double>(dk.order) + 1.0) *
                               static_cast<double>(sizeof(double)),
                           "disjunctive kriging of " + std::to_string(points.size()) + " targets with " +
                               std::to_string(dk.order + 1) + " factors each");
    // Stays released until the function returns, so no Python object may be touched from here on.
    // The targets were already copied into points above.
    ReleaseGil released;
    return estimation::disjunctive_factor_targets(points, *dk.samples, dk.gaussian, dk.search, dk.variogram,
                                                  dk.order);
}

// Turns each target's factors back into a grade through the anamorphosis, and gives the result the
// unit stored by fit.
Ref dk_predict(PyObject* self, const Args& a) {
    BorrowState::Shared hold(DisjunctiveKrigingClass::borrow(self));
    const DisjunctiveValue& dk = disjunctive_value_of(self);
    const auto factors = run_factors(dk, a[0]);
    std::vector<double> out(factors.size(), kDisjunctiveNaN);
    for (std::size_t i = 0; i < factors.size(); ++i)
        if (factors[i]) out[i] = estimation::disjunctive_grade(dk.anamorphosis, *factors[i]);
    // Read before the vector is moved into the array, since its size could no longer be relied on
    // afterwards.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return wrap_unit_array(numpy_from_f64(std::move(out), {n}), dk.unit);
}
constexpr EntryDef disjunctive_predict_def{"predict($self, targets)\n--\n\nLocal grade estimates.",
                                           &dk_predict};

// Factors are not kept between calls, so asking for three cutoffs kriges the same targets three
// times.
Ref dk_predict_tonnage(PyObject* self, const Args& a) {
    const double cutoff = to_f64(a[1], "cutoff");
    // Checked ahead of the borrow and the kriging, so a bad cutoff fails without the cost of a
    // run.
    estimation::check_disjunctive_cutoff(cutoff);
    BorrowState::Shared hold(DisjunctiveKrigingClass::borrow(self));
    const DisjunctiveValue& dk = disjunctive_value_of(self);
    const auto factors = run_factors(dk, a[0]);
    std::vector<double> out(factors.size(), kDisjunctiveNaN);
    for (std::size_t i = 0; i < factors.size(); ++i)
        if (factors[i])
            out[i] = estimation::dk_probability_above_cutoff(dk.anamorphosis, *factors[i], factors[i]->size(), cutoff);
    const auto n = static_cast<Py_ssize_t>(out.size());
    // The result is a proportion, so it is labelled as a ratio and not with the unit of the
    // samples.
    return wrap_unit_array(numpy_from_f64(std::move(out), {n}), std::string("ratio"));
}
constexpr EntryDef predict_tonnage_def{"predict_tonnage($self, targets, cutoff)\n--\n\nLocal proportion above `cutoff`.",
                                       &dk_predict_tonnage};

// The names here are what Python sees; the null row ends the table.
PyMethodDef dk_methods[] = {
    method_def<disjunctive_fit_def>("fit"),
    method_def<disjunctive_predict_def>("predict"),
    method_def<predict_tonnage_def>("predict_tonnage"),
    StateMethods<DisjunctiveKrigingState>::state_method(),
    StateMethods<DisjunctiveKrigingState>::from_state_method(),
    StateMethods<DisjunctiveKrigingState>::to_parquet_method(),
    StateMethods<DisjunctiveKrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first line is also parsed by dk_new as the constructor's signature, so renaming or
// reordering its arguments changes the indices used there.
const char* DisjunctiveKrigingClass::doc() {
    return "DisjunctiveKriging(anamorphosis, variogram, search, *, order=20)\n--\n\n"
           "Disjunctive kriging: simple kriging of the Hermite factors of the Gaussian\n"
           "transform, giving local grades and proportions above cutoffs.";
}

void DisjunctiveKrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&dk_new)});
    slots.push_back({Py_tp_methods, dk_methods});
}

}  // namespace orvanta::py::estim
