/*
 * Computes experimental variograms for pairs of variables or for rows of realizations, and serves
 * the pair results to Python as an indexable set. Both entry points read and check their Python
 * arguments first, release the GIL for the computation, and build Python objects once it is held
 * again. The set keeps a square table filled only where the second position is not below the
 * first, and subscripts sort their two positions to match. A filled cell holds a list of records,
 * and whether the set has directions decides if a subscript returns that list or its first record.
 */
#include "orvanta/py/variogram/sets.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <exception>

#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/variogram/checks.hpp"
#include "orvanta/py/variogram/experimental.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::py {

namespace ve = orvanta::variogram;

namespace {

constexpr const char* kSetDoc =
    "Direct and cross experimental variograms of several variables, indexed\n"
    "by variable pair.\n"
    "\n"
    "``set[i, j]`` is the ExperimentalVariogram of variables ``i`` and ``j``\n"
    "(their positions in ``values``, or their column names): the direct\n"
    "variogram for ``i == j``, else the cross-variogram, the same for\n"
    "``(j, i)``. With ``directions`` each entry is a list, one per direction.\n"
    "`Coregionalization.fit` takes the set as it is, directions included.";

const VariogramSetValue& sets_self_value(PyObject* self) { return VariogramSetClass::value(self); }

Ref set_nvar(PyObject* self) { return check(PyLong_FromSize_t(sets_self_value(self).names.size())); }

Ref set_names(PyObject* self) {
    const auto& names = sets_self_value(self).names;
    // PyList_New leaves the slots null, so each one is filled before the list is returned.
    // PyList_SetItem takes over the reference, hence the release() on each new object.
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       host_optional_text(names[i]).release());
    return list;
}

Ref directions_list(const std::vector<std::array<double, 2>>& directions) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(directions.size())));
    for (std::size_t i = 0; i < directions.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), host_tuple(directions[i]).release());
    return list;
}

Ref set_directions(PyObject* self) {
    const auto& d = sets_self_value(self).directions;
    if (!d) return Ref::borrow(Py_None);
    return directions_list(*d);
}

// Turns one half of a key into a position. A text is compared with the column names and the first
// match wins, so a repeated name reaches its first variable; variables given as arrays have no
// name and can be reached by position only. A number must fit an unsigned value below the count:
// with three variables 2 is accepted, while 3 and -1 end in the KeyError, as there is no counting
// from the end.
std::size_t resolve_variable_key(PyObject* item, const std::vector<std::optional<std::string>>& names) {
    std::string text;
    if (try_as_text(item, text)) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] && *names[i] == text) return i;
    } else if (Ref index = try_whole_number(item, "key", Bools::Read)) {
        // NumPy integers are positions too.
        if (const auto v = fitting_u64(index.get()); v && *v < names.size()) return static_cast<std::size_t>(*v);
    }
    // str() runs the key's own code and may fail. That error is cleared and "?" shown instead, so
    // the caller still gets the KeyError.
    Ref shown = Ref::steal(PyObject_Str(item));
    std::string s;
    if (!shown || !try_as_text(shown.get(), s)) {
        PyErr_Clear();
        s = "?";
    }
    raise_host(PyExc_KeyError, "no variable " + s + " in the set");
}

// Copies the record out of the set and attaches the units, which are stored once for the whole set
// and not in each record.
Ref record_object(const VariogramSetValue& set, const ve::ExperimentalVariogram& record) {
    return new_experimental_variogram_object(ExperimentalValue{record, set.length_unit, set.unit});
}

// Looks up a pair of variables. The key must be a tuple of exactly two, each half is resolved by
// name or position, and the result is a new object on each call. run_entry encloses the whole body
// because the helpers report errors by throwing.
PyObject* set_subscript(PyObject* self, PyObject* given) {
    return run_entry([&] {
        Ref held;
        PyObject* key = key_as_read(given, held);
        if (!PyTuple_Check(key))
            raise_wrong_kind("key", key, "a tuple");
        if (PyTuple_Size(key) != 2)
            raise_argument_error("key", "expected tuple of length 2, but got tuple of length " +
                                                   std::to_string(PyTuple_Size(key)));
        const VariogramSetValue& set = sets_self_value(self);
        const std::size_t p = resolve_variable_key(PyTuple_GetItem(key, 0), set.names);
        const std::size_t q = resolve_variable_key(PyTuple_GetItem(key, 1), set.names);
        // Only cells with i <= j are filled, so the positions are sorted: set[2, 0] and set[0, 2]
        // both read cell (0, 2).
        const std::size_t i = std::min(p, q), j = std::max(p, q);
        // Both positions were already checked against the names, so a gap here means the table and
        // the names disagree, which is an internal fault and not a wrong key. The emptiness test
        // is also what makes front() below valid.
        if (i >= set.variograms.size() || j >= set.variograms[i].size() || !set.variograms[i][j] ||
            set.variograms[i][j]->empty())
            throw InternalFault("variogram set entry missing");
        const VariogramList& entry = *set.variograms[i][j];
        if (!set.directions) return record_object(set, entry.front());
        Ref list = check(PyList_New(static_cast<Py_ssize_t>(entry.size())));
        for (std::size_t k = 0; k < entry.size(); ++k)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), record_object(set, entry[k]).release());
        return list;
    });
}

// Without a mapping declaration, integer item access goes through the same subscript.
PyObject* set_item(PyObject* self, Py_ssize_t index) {
    // The subscript does not take over the key, so the Ref here owns it for the length of the
    // call. If the integer cannot be created, the Python error is already set and null passes it
    // on.
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return set_subscript(self, key.get());
}

PyObject* set_repr(PyObject* self) {
    return run_entry([&] {
        const VariogramSetValue& set = sets_self_value(self);
        const std::string second = set.directions ? std::to_string(set.directions->size()) + " directions"
                                                  : std::string("omnidirectional");
        return host_text("VariogramSet(" + std::to_string(set.names.size()) + " variables, " +
                                 second + ")");
    });
}

// The type refers to this table and does not copy it, so it needs static storage. The null setters
// make the attributes read-only, and the row of nulls marks the end.
PyGetSetDef set_getset[] = {
    {"nvar", &getter<set_nvar>, nullptr, "Number of variables.", nullptr},
    {"names", &getter<set_names>, nullptr, "Column name of each variable, None where given as an array.",
     nullptr},
    {"directions", &getter<set_directions>, nullptr,
     "``(azimuth, dip)`` of each direction, None when omnidirectional.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- shared argument reading ----

std::optional<std::vector<std::array<double, 2>>> read_directions(PyObject* obj) {
    // An argument left out and an explicit None both mean no directions. Otherwise each item must
    // convert to a pair of numbers; their range is checked later, in direction_list.
    if (!obj || obj == Py_None) return std::nullopt;
    std::vector<std::array<double, 2>> out;
    for (const Ref& item : arg_sequence(obj, "directions"))
        out.push_back(to_tuple<2>(item.get(), "directions", Reading::Converted));
    return out;
}

// Checks the direction arguments and combines them into the form the computation takes. The
// directions (0, 0) and (90, 0) with a tolerance of 22.5 give two entries that share the tolerance
// and bandwidth. All angles are checked before the first entry is built.
std::vector<std::optional<ve::Direction>> direction_list(
    const std::optional<std::vector<std::array<double, 2>>>& dirs, double tolerance,
    std::optional<double> bandwidth) {
    std::vector<std::optional<ve::Direction>> out;
    if (bandwidth) check_finite_non_negative(*bandwidth, "bandwidth");
    if (dirs)
        for (const auto& d : *dirs) {
            check_finite_angle(d[0], "directions");
            check_finite_angle(d[1], "directions");
        }
    // Refused without directions too, as experimental_variogram refuses it without an azimuth.
    check_angle_tolerance(tolerance, "tolerance");
    if (dirs)
        for (const auto& d : *dirs) out.push_back(ve::Direction{bandwidth, d[0], d[1], tolerance});
    // The computation makes one record per entry, so the case without directions needs one empty
    // entry; an empty list would ask for no records.
    if (out.empty()) out.push_back(std::nullopt);
    return out;
}

// Arguments that both entry points read. The default tolerance must agree with the 22.5 shown in
// their two signatures, since it stays in place when the argument is left out.
struct CommonArgs {
    ve::Lags lags;
    std::optional<std::vector<std::array<double, 2>>> directions;
    double tolerance = 22.5;
    std::optional<double> bandwidth;
};

// ---- experimental_variograms ----

constexpr const char* kExperimentalVariogramsDoc =
    "experimental_variograms(coords, values, lag, max_lag, *, directions=None, tolerance=22.5, "
    "bandwidth=None, "
    "estimator=\"matheron\", standardize=False, method=None)\n--\n\n"
    "Every direct and cross experimental variogram of several variables at\n"
    "the same samples.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coords : array_like, shape (n, 2) or (n, 3), PointSet or BlockModel\n"
    "values : sequence of array_like or str\n"
    "    One column per variable, or the column of ``coords`` holding it.\n"
    "lag, max_lag : float\n"
    "    Lag-bin width and largest pair distance.\n"
    "directions : sequence of (float, float), optional\n"
    "    Azimuth and dip in degrees of each direction; omnidirectional when\n"
    "    None.\n"
    "tolerance, bandwidth, estimator, standardize, method\n"
    "    As in `experimental_variogram`, for every direction. Cross-variograms\n"
    "    take the \"matheron\" or \"covariance\" estimator.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "VariogramSet\n"
    "    ``set[i, j]`` as `experimental_variogram` gives it for ``values[i]``\n"
    "    with ``other=values[j]``.";

// Fills a set with every pair of the given variables. The indexes into the arguments follow the
// signature in the docstring, from coords at 0 to method at 9, so a change to one needs the same
// change in the other.
Ref experimental_variograms_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    const std::vector<Ref> items = arg_sequence(a[1], "values");
    CommonArgs c;
    c.lags.lag_width = to_f64(a[2], "lag", Reading::Converted);
    c.lags.max_lag = to_f64(a[3], "max_lag", Reading::Converted);
    c.directions = read_directions(a[4]);
    // A parameter with a number, text or bool as its default is only tested for presence, while
    // those that default to None go through optional().
    if (a[5]) c.tolerance = to_f64(a[5], "tolerance", Reading::Converted);
    if (a.optional(6)) c.bandwidth = to_f64(a[6], "bandwidth", Reading::Converted);
    const std::string estimator_text = a[7] ? to_text(a[7], "estimator", Reading::Converted) : "matheron";
    const bool standardize = a[8] ? to_bool(a[8], "standardize", Reading::Converted) : false;
    std::optional<std::string> method;
    if (a.optional(9)) method = to_text(a[9], "method", Reading::Converted);

    // Written as a negated chain so that NaN is refused too, since every comparison with NaN is
    // false. A lag of 10 passes with a max_lag of 50 but not with a max_lag of 10.
    if (!(0 < c.lags.lag_width && c.lags.lag_width < c.lags.max_lag)) raise_invalid("need 0 < lag < max_lag");
    const ve::VariogramEstimator estimator = parse_estimator(estimator_text);
    SampleLocations locations;
    resolve_sample_locations(coords, method, locations);

    std::vector<std::vector<double>> variables;
    std::vector<std::optional<std::string>> names;
    for (const Ref& item : items) {
        Ref resolved = resolve_column_argument(coords, item.get(), "values");
        std::vector<double> v = extract_finite_f64_vector(resolved.get(), "values");
        check_value_count(locations.size(), v.size(), "values");
        variables.push_back(std::move(v));
        std::string name;
        // The name comes from the item as given, not from the resolved column, so an array is
        // recorded without a name. Names and variables grow together, which keeps a position valid
        // for both.
        names.push_back(try_as_text(item.get(), name) ? std::optional<std::string>(name) : std::nullopt);
    }
    const auto directions = direction_list(c.directions, c.tolerance, c.bandwidth);
    // Comes after the direction checks, so a bad tolerance is reported even when there are no
    // variables.
    if (variables.empty()) throw ve::VariogramError::insufficient_data("no variables");

    const std::size_t k = variables.size();
    VariogramSetValue set;
    // The table is k by k, but the loops below fill only the cells with j >= i. For three
    // variables that is 6 of 9 cells, and the others stay empty.
    set.variograms.assign(k, std::vector<std::optional<VariogramList>>(k));
    {
        // No Python object may be touched in this scope. The loops use values already converted to
        // C++, and leaving the scope, also by an exception, takes the GIL back.
        ReleaseGil unlocked;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i; j < k; ++j)
                set.variograms[i][j] = ve::collect_pair_variograms_by_direction(
                    locations.view(), variables, i, j, c.lags, estimator, directions, standardize);
    }
    set.names = std::move(names);
    set.directions = std::move(c.directions);
    // Reads an attribute of a Python object, so it has to wait until the GIL is held again.
    set.length_unit = get_length_unit_attribute(coords);
    return VariogramSetClass::new_object(std::move(set));
}
constexpr EntryDef experimental_variograms_def{kExperimentalVariogramsDoc, &experimental_variograms_body};

// ---- _realization_variograms ----

constexpr const char* kRealizationDoc =
    "_realization_variograms(coords, realizations, lag, max_lag, *, directions=None, tolerance=22.5, "
    "bandwidth=None, method=None)\n--\n\n"
    "Direct experimental variogram of each row of `realizations` at `coords`,\n"
    "in parallel over the rows: one list per row, one entry per direction\n"
    "(one omnidirectional when `directions` is None). Backs\n"
    "`check_realizations`.";

// Computes the direct variograms of each row on its own, with the Matheron estimator and no
// standardizing, and returns nested lists indexed by row and then by direction.
Ref realization_variograms_body(PyObject*, const Args& a) {
    PyObject* coords = a[0];
    PyObject* realizations = a[1];
    CommonArgs c;
    c.lags.lag_width = to_f64(a[2], "lag", Reading::Converted);
    c.lags.max_lag = to_f64(a[3], "max_lag", Reading::Converted);
    c.directions = read_directions(a[4]);
    if (a[5]) c.tolerance = to_f64(a[5], "tolerance", Reading::Converted);
    if (a.optional(6)) c.bandwidth = to_f64(a[6], "bandwidth", Reading::Converted);
    std::optional<std::string> method;
    if (a.optional(7)) method = to_text(a[7], "method", Reading::Converted);

    if (!(0 < c.lags.lag_width && c.lags.lag_width < c.lags.max_lag)) raise_invalid("need 0 < lag < max_lag");
    SampleLocations locations;
    resolve_sample_locations(coords, method, locations);
    const RowMatrix rows = extract_f64_matrix(realizations, "realizations");
    for (const auto& row : rows)
        for (double v : row)
            if (!std::isfinite(v)) raise_invalid("realizations must be finite");
    // A matrix without rows has no first row to measure. It skips this check and ends as an empty
    // list.
    if (!rows.empty()) check_value_count(locations.size(), rows.front().size(), "realizations");
    const auto directions = direction_list(c.directions, c.tolerance, c.bandwidth);

    // Both vectors get their full size before the parallel loop, so each row writes to its own
    // element and the threads need no lock.
    std::vector<std::vector<ve::ExperimentalVariogram>> results(rows.size());
    std::vector<std::exception_ptr> failures(rows.size());
    {
        ReleaseGil unlocked;
        const ve::Locations view = locations.view();
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, rows.size()), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    try {
                        results[i] = ve::experimental_variograms_by_direction(
                            view, rows[i], c.lags, ve::VariogramEstimator::Matheron, directions, false);
                    } catch (...) {
                        // The exception is kept per row and not allowed to leave the loop body,
                        // because TBB would then cancel the remaining work and which row's error
                        // came out would depend on timing.
                        failures[i] = std::current_exception();
                    }
                }
            });
    }
    // Runs with the GIL held and in row order: if rows 4 and 7 both failed, the error of row 4 is
    // the one raised.
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);

    Ref out = check(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The records are moved out of the results, which are not read again. They are given
        // neither a length unit nor a value unit.
        Ref row = check(PyList_New(static_cast<Py_ssize_t>(results[i].size())));
        for (std::size_t k = 0; k < results[i].size(); ++k)
            PyList_SetItem(
                row.get(), static_cast<Py_ssize_t>(k),
                new_experimental_variogram_object(ExperimentalValue{std::move(results[i][k]), {}, {}})
                    .release());
        PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return out;
}
constexpr EntryDef realization_variograms_def{kRealizationDoc, &realization_variograms_body};

}  // namespace

const char* VariogramSetClass::doc() { return kSetDoc; }

// Python's set[i, j] uses the mapping slot. The sequence slot serves callers that ask for an item
// by a C integer, such as PySequence_GetItem.
void VariogramSetClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_getset, set_getset});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&set_subscript)});
    slots.push_back({Py_sq_item, reinterpret_cast<void*>(&set_item)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&set_repr)});
}

// Reads one cell of a pair table given from Python. Cells below the diagonal, such as i = 1 and j
// = 0, are dropped before the entry is looked at, so their content is not checked. None also gives
// no value, whereas an empty sequence with directions gives a list without records. Only the
// record is copied, not the units of the object.
std::optional<VariogramList> extract_experimental_variograms(std::size_t i, std::size_t j, PyObject* entry,
                                                             bool with_directions) {
    if (j < i || entry == Py_None) return std::nullopt;
    if (with_directions) {
        constexpr const char* kMessage = "with directions, give one variogram per direction";
        // A str is a sequence to Python as well, so it is ruled out by name.
        if (PyUnicode_Check(entry) || !PySequence_Check(entry)) raise_invalid(kMessage);
        const Py_ssize_t n = PySequence_Size(entry);
        if (n < 0) {
            // The failed call left a Python error set. It is cleared so that the InvalidInput
            // raised next is the only error, and the same is done for a failed item access below.
            PyErr_Clear();
            raise_invalid(kMessage);
        }
        VariogramList out;
        for (Py_ssize_t k = 0; k < n; ++k) {
            Ref item = Ref::steal(PySequence_GetItem(entry, k));
            if (!item) {
                PyErr_Clear();
                raise_invalid(kMessage);
            }
            if (!ExperimentalVariogramClass::is_instance(item.get())) raise_invalid(kMessage);
            out.push_back(ExperimentalVariogramClass::value(item.get()).record);
        }
        return out;
    }
    if (!ExperimentalVariogramClass::is_instance(entry))
        raise_invalid("without directions, give one variogram per pair");
    // A single variogram is wrapped in a list of one, so callers get the same shape with and
    // without directions.
    return VariogramList{ExperimentalVariogramClass::value(entry).record};
}

// These two stand outside the unnamed namespace so that the module registration, in another source
// file, can link to them.
PyMethodDef experimental_variograms_function =
    method_def<experimental_variograms_def>("experimental_variograms");
PyMethodDef realization_variograms_function =
    method_def<realization_variograms_def>("_realization_variograms");

}  // namespace orvanta::py
