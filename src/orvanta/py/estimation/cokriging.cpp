/*
 * Python type for cokriging: it estimates one variable at target points from samples of several
 * variables. The constructor turns a coregionalization model, a search and optional means into a
 * CokrigingValue that starts out unfitted. Fit checks the coordinates and columns, drops repeated
 * locations within each variable and stores two parallel sample lists plus the unit. Predict needs
 * those lists, so fit or a restored state has to come first. A borrow guards the shared value:
 * exclusive while fit replaces the samples, shared while predict reads them with the interpreter
 * lock released.
 */
#include "orvanta/py/estimation/cokriging.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "orvanta/estimation/class_runs.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/estimation/estimator.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/estimation/local_anisotropy.hpp"
#include "orvanta/py/estimation/variant_common.hpp"
#include "orvanta/py/estimation/variant_states.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/coregionalization.hpp"

namespace orvanta::py::estim {

// Ordinary cokriging has no means to check and returns at once. For simple cokriging the count is
// compared first, so a model of two variables refuses a single mean before looking at its value.
void check_cokriging_means(const estimation::CoKind& kind, std::uint64_t variables) {
    if (!kind.simple) return;
    if (kind.means.size() != variables) raise_invalid("need one mean per variable");
    for (double m : kind.means)
        if (!std::isfinite(m)) raise_invalid("means must be finite");
}

namespace {

// Marks a target for which the run reported no result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CokrigingValue& value_of(PyObject* self) { return CokrigingClass::value(self); }

PyObject* cokriging_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The argument names, order and keyword-only part are parsed from the first line of the
        // class doc, once per process. Editing that line therefore changes what a[0], a[1] and
        // a[2] mean below.
        static const Signature sig = Signature::parse(CokrigingClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        if (!CoregionalizationClass::is_instance(a[0]))
            raise_argument_type("coregionalization", a[0], "Coregionalization");
        if (!SearchClass::is_instance(a[1])) raise_argument_type("search", a[1], "Search");
        const SearchRepr repr = SearchClass::value(a[1]);
        std::optional<std::vector<double>> means;
        // When means are left out the kind stays ordinary, as set below. A given list switches to
        // simple cokriging.
        if (a.given(2) && a.optional(2)) means = to_f64_list(a[2], "means");
        variogram::Coregionalization model = CoregionalizationClass::value(a[0]);
        estimation::CoKind kind = estimation::CoKind::ordinary();
        if (means) kind = estimation::CoKind::simple_about(std::move(*means));
        // This has to come before the model is moved into the value, because it reads the number
        // of variables from it.
        check_cokriging_means(kind, model.nvar());
        estimation::Search search = require_plain_search(repr, "Cokriging");
        // The empty sample list is what predict later takes as the sign that fit has not run.
        CokrigingValue v{std::move(model), std::move(search), std::move(kind), std::nullopt, std::nullopt, {}};
        return Ref::steal(CokrigingClass::alloc_with(t, std::move(v)));
    });
}

// Reads and checks every argument into locals, thins the rows to one sample per variable and
// location, and only then replaces the stored fit. It returns None, so a call to predict cannot be
// chained onto it.
Ref cokriging_fit(PyObject* self, const Args& a) {
    // Held for the whole fit, because a predict in another thread reads the stored samples by
    // reference while it runs without the interpreter lock.
    BorrowState::Exclusive hold(CokrigingClass::borrow(self));
    CokrigingValue& co = value_of(self);
    PyObject* coords = a[0];
    // The unit is kept with the samples, so a failed fit leaves the earlier pair whole.
    std::optional<std::string> unit = find_carried_unit(a[1], coords);
    const Points points = extract_finite_coordinates(coords);
    const std::size_t n = points.size();
    Ref values_ref = resolve_column_argument(coords, a[1], "values");
    const std::vector<double> values = extract_finite_f64_vector(values_ref.get(), "values");
    // The loops below index values by coordinate row, so the lengths must agree before any of them
    // runs.
    check_value_count(n, values.size(), "values");
    Ref variables_ref = resolve_column_argument(coords, a[2], "variables");
    check_whole_values(variables_ref.get(), "variables");
    const std::vector<double> raw = extract_finite_f64_vector(variables_ref.get(), "variables");
    // The extraction above has already refused NaN and infinities. This refuses negatives and
    // fractions: 1.5 has a floor of 1 and fails, while 2.0 passes.
    for (double v : raw)
        if (!(v >= 0 && std::floor(v) == v)) raise_invalid("variables must be variable indices");
    check_value_count(n, raw.size(), "variables");
    std::vector<std::uint64_t> variables(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The range is tested on the double, before the cast, since casting a double too large for
        // the integer type is undefined. With two variables 0 and 1 pass and 2 is refused.
        if (raw[i] >= static_cast<double>(co.model.nvar())) raise_invalid("variable index out of range");
        variables[i] = static_cast<std::uint64_t>(raw[i]);
    }
    std::optional<HoleIds> holes;
    if (a.optional(3)) {
        Ref h = resolve_column_argument(coords, a[3], "holes");
        holes = extract_hole_ids(h.get(), n);
    }

    std::vector<std::size_t> kept;
    kept.reserve(n);
    // Duplicates are sought within one variable at a time, so samples of different variables may
    // share a location and are all kept.
    for (std::uint64_t k = 0; k < co.model.nvar(); ++k) {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < n; ++i)
            if (variables[i] == k) rows.push_back(i);
        if (rows.empty()) continue;
        Points sub;
        sub.reserve(rows.size());
        for (std::size_t i : rows) sub.push_back(points[i]);
        // Groups in input rows, so that the warning names the rows the caller gave.
        std::vector<std::vector<std::size_t>> groups = duplicate_location_groups(sub, nullptr);
        // Indexed by position in rows, not by input row, to match the groups found in sub.
        std::vector<bool> dropped(rows.size(), false);
        for (auto& g : groups) {
            // The first member of each group survives. Marking must come before the next loop,
            // which overwrites the positions with input rows. With rows 2, 5 and 7 where 2 and 7
            // coincide, the group 0, 2 drops position 2 and then reads 2, 7 for the warning,
            // leaving rows 2 and 5.
            for (std::size_t m = 1; m < g.size(); ++m) dropped[g[m]] = true;
            for (std::size_t& j : g) j = rows[j];
        }
        for (std::size_t j = 0; j < rows.size(); ++j)
            if (!dropped[j]) kept.push_back(rows[j]);
        if (!groups.empty()) {
            const std::string text = duplicate_locations_message(points, groups, holes ? &holes->ids : nullptr);
            check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
        }
    }
    // Rows were gathered variable by variable; sorting brings back input order. Rows 1, 3 of
    // variable 0 followed by rows 0, 2 of variable 1 become 0, 1, 2, 3.
    std::sort(kept.begin(), kept.end());

    estimation::SampleRecords samples;
    std::vector<estimation::CoSample> cosamples;
    samples.reserve(kept.size());
    cosamples.reserve(kept.size());
    for (std::size_t i : kept) {
        // The same kept row fills the same index of both lists, and only the CoSample carries the
        // variable.
        estimation::SampleRecord s;
        s.x = points[i][0], s.y = points[i][1], s.z = points[i][2];
        s.value = values[i];
        samples.push_back(s);
        cosamples.push_back({s.x, s.y, s.z, variables[i], values[i]});
    }
    // Storing comes after the conversions and after the warning, which a Python filter may turn
    // into an error, so a failure above leaves the previous fit untouched.
    co.samples = std::move(samples);
    co.cosamples = std::move(cosamples);
    co.unit = std::move(unit);
    return host_none();
}
constexpr EntryDef fit_def{
    "fit($self, coords, values, variables, *, holes=None)\n--\n\n"
    "`variables` gives each sample's variable index. Samples of one variable\n"
    "sharing a location keep the first, with a warning naming their `holes`.\n"
    "`values`, `variables` and `holes` may name columns of `coords`.",
    &cokriging_fit};

// Converts the plain arguments, takes the shared borrow, checks them against the fitted model and
// then runs the engine over the targets.
Ref cokriging_predict(PyObject* self, const Args& a) {
    const std::uint64_t variable = a.given(1) ? to_u64(a[1], "variable") : 0;
    const bool return_variance = a.given(2) ? to_bool(a[2], "return_variance") : false;
    const estimation::LocalAnisotropy* field = a.given(3) ? optional_local_anisotropy(a[3]) : nullptr;
    // Keyed by variable index, so the collocated variables reach the engine in ascending order
    // whatever the order of the dict.
    std::map<std::uint64_t, PyObject*> collocated_args;
    if (PyObject* c = a.given(4) ? a.optional(4) : nullptr) {
        if (!PyDict_Check(c)) raise_argument_host_type("collocated", c, "dict");
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(c, &pos, &key, &item)) collocated_args[to_u64(key, "collocated")] = item;
    }
    BorrowState::Shared hold(CokrigingClass::borrow(self));
    const CokrigingValue& co = value_of(self);
    if (!co.samples) raise_invalid("Cokriging is not fitted; call fit first");
    const std::uint64_t nvar = co.model.nvar();
    if (variable >= nvar) raise_invalid("variable index out of range");
    // A collocated variable outside the model would make every system fail.
    for (const auto& [k, item] : collocated_args)
        if (k >= nvar) raise_invalid("variable index out of range");
    PyObject* targets = a[0];
    Points listed;
    const estimation::TargetPoints points = target_points(targets, listed);
    const std::size_t n = points.count;
    std::vector<estimation::CollocatedVariable> collocated;
    for (const auto& [k, item] : collocated_args) {
        Ref r = resolve_column_argument(targets, item, "collocated");
        std::vector<double> v = extract_finite_f64_vector(r.get(), "collocated");
        // Each collocated variable needs one value per target, in target order.
        check_value_count(n, v.size(), "collocated");
        collocated.push_back({k, std::move(v)});
    }
    if (co.search.high_grade && co.search.high_grade->mode == estimation::HighGradeMode::Clamp)
        raise_invalid("cokriging does not clamp high grades; use mode drop");
    co.search.validate();
    // Its estimate and variance, and the run's 15 bytes a target.
    check_prediction_memory(n, 8.0 * (return_variance ? 2.0 : 1.0) + 16.0);

    // Each result goes straight into its row of the output, so that the run holds a chunk of
    // results at a time rather than one per target.
    std::vector<double> estimates(n, kNaN), variances;
    // Variances take memory only when asked for; otherwise the vector stays empty and the callback
    // must not index it.
    if (return_variance) variances.assign(n, kNaN);
    {
        // The inner block ends the release before estimate_arrays builds Python objects. Nothing
        // inside it, the callback included, may touch a Python object; the callback only writes
        // plain doubles at its own target index.
        ReleaseGil released;
        estimation::cokrige_targets_each(points, *co.samples, co.cosamples, co.search, collocated, variable, co.model,
                                         co.kind, field, [&](std::uint64_t i, const estimation::KrigingResult& r) {
                                             estimates[i] = r.estimate;
                                             if (return_variance) variances[i] = r.variance;
                                         });
    }
    return estimate_arrays(std::move(estimates), std::move(variances), return_variance, co.unit);
}
constexpr EntryDef predict_def{
    "predict($self, targets, *, variable=0, return_variance=False, anisotropy=None, collocated=None)\n--\n\n"
    "Estimates of `variable`; `collocated` maps a variable index to its\n"
    "values at every target, or to the column of `targets` holding them,\n"
    "for collocated cokriging. `anisotropy` (a LocalAnisotropy) gives each\n"
    "target its own search ellipsoid and the anisotropy of every structure\n"
    "and cross term, taken from the nearest location.",
    &cokriging_predict};

// The type keeps pointing at this table, so it must have static lifetime, and the null row marks
// its end.
PyMethodDef cokriging_methods[] = {
    method_def<fit_def>("fit"),
    method_def<predict_def>("predict"),
    StateMethods<CokrigingState>::state_method(),
    StateMethods<CokrigingState>::from_state_method(),
    StateMethods<CokrigingState>::to_parquet_method(),
    StateMethods<CokrigingState>::from_parquet_method(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const char* CokrigingClass::doc() {
    return "Cokriging(coregionalization, search, *, means=None)\n--\n\n"
           "Cokriging of `variable` from samples of several variables under a linear\n"
           "model of coregionalization; `means` switches to simple cokriging.";
}

void CokrigingClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&cokriging_new)});
    slots.push_back({Py_tp_methods, cokriging_methods});
}

}  // namespace orvanta::py::estim
