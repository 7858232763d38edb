/*
 * Exposes the projection-pursuit multivariate transform to Python, for a plain (n, d) array or for
 * named columns of a container. Both kinds of input are turned into rows of numbers by one reader,
 * which the fit and both directions of the mapping share. Public methods take the borrow and read
 * the column names once, then pass the names to helpers that take no borrow of their own. A fit
 * stores the model with the unit common to its columns, and the inverse transform attaches that
 * unit to its result.
 */
#include "orvanta/py/transforms/ppmt.hpp"

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/states.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::tf {

namespace {

// Given options are written straight into the fit parameters and the others keep that type's
// defaults, so the defaults in the docstring have to agree with them. Positions follow the
// docstring's signature line.
PyObject* ppmt_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        static const Signature sig = Signature::parse(PpmtClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        PpmtValue v;
        if (a.given(0)) v.params.iterations = to_u64(a[0], "iterations");
        if (a.given(1)) v.params.candidates = to_u64(a[1], "candidates");
        if (a.given(2)) v.params.seed = to_u64(a[2], "seed");
        if (a.given(3)) v.params.marginal = to_bool(a[3], "marginal");
        return Ref::steal(PpmtClass::alloc_with(t, std::move(v)));
    });
}

// Read once by each method, and handed to every pass that needs it: an iterator is read only once.
std::optional<std::vector<std::string>> read_columns(PyObject* columns) {
    // Nullopt stands for "all columns" and is distinct from an empty list, which is refused below.
    if (!columns || columns == Py_None) return std::nullopt;
    std::vector<std::string> names = to_text_list(columns, "columns");
    // No columns would map no variables: a model of d variables takes d.
    if (names.empty()) raise_invalid("columns must name at least one column");
    return names;
}

// The named columns of `data` (all of them when none are named) as rows, or a plain (n, d) array.
RowMatrix read_variable_rows(PyObject* data, const std::optional<std::vector<std::string>>& columns) {
    std::vector<std::string> names;
    if (columns) {
        names = *columns;
    } else {
        // Without names, the data is first tried as a container; if its columns cannot be listed,
        // it is read as a plain matrix. With names given there is no such fallback, and a failed
        // lookup reaches the caller.
        try {
            names = list_container_columns(data, "data");
        } catch (const PythonErrorSet&) {
            // This exception means Python's error indicator is set. It must be cleared before more
            // Python calls, or the handled error could surface later from an unrelated one.
            PyErr_Clear();
            return extract_f64_matrix(data, "data");
        } catch (const HostRaise&) {
            // The second kind of failure gets the same fallback, with no indicator cleared.
            return extract_f64_matrix(data, "data");
        }
    }
    RowMatrix rows;
    // Turns columns into rows: a = [1, 2] and b = [3, 4] give {1, 3} and {2, 4}. The first column
    // fixes the number of rows and allocates them at full width, so the length check on later
    // columns also keeps `rows[i]` within bounds. The order of `names` is the order of the
    // variables.
    for (std::size_t j = 0; j < names.size(); ++j) {
        Ref column = lookup_named_column(data, names[j], "columns", "data");
        const std::vector<double> values = extract_finite_f64_vector(column.get(), names[j]);
        // A mapping may hold columns of unequal length; each must match the first.
        if (j == 0) rows.assign(values.size(), std::vector<double>(names.size()));
        else check_value_count(rows.size(), values.size(), names[j]);
        for (std::size_t i = 0; i < values.size(); ++i) rows[i][j] = values[i];
    }
    return rows;
}

// The unit is committed with the model, so a failed refit keeps both of the previous fit.
void ppmt_fit_into(PyObject* self, const Args& a, const std::optional<std::vector<std::string>>& columns) {
    // A null pointer stands for "no selection", matching the way the rows are read below.
    std::optional<std::string> unit = common_column_unit(a[0], columns ? &*columns : nullptr);
    std::optional<std::vector<double>> weights;
    if (a.optional(2)) {
        // The weights may be an array or the name of a column in `data`.
        Ref w = resolve_column_argument(a[0], a[2], "weights", "data");
        weights = extract_finite_f64_vector(w.get(), "weights");
    }
    const RowMatrix rows = read_variable_rows(a[0], columns);
    // The fits hold d × d matrices: refuse a width whose matrices cannot be held, before allocating.
    if (!rows.empty()) check_output_count(static_cast<std::uint64_t>(rows.front().size()) * rows.front().size(), "data");
    // This check has to wait for the rows, since their number is unknown until the data is read.
    if (weights) check_value_count(rows.size(), weights->size(), "weights");
    // The span only views `weights`, which must live until the fit is done.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    PpmtValue& v = PpmtClass::value(self);
    v.fitted = transforms::fit_ppmt(rows, w, v.params);
    v.unit = std::move(unit);
}

// Shared by both directions; the caller must already hold a borrow, since `v` refers into the
// object throughout.
Ref map_rows(PyObject* self, PyObject* data, const std::optional<std::vector<std::string>>& columns, bool inverse) {
    const PpmtValue& v = PpmtClass::value(self);
    if (!v.fitted) raise_not_fitted(PpmtClass::name);
    const RowMatrix rows = read_variable_rows(data, columns);
    const std::size_t d = v.fitted->dim;
    // The model works on rows of exactly d variables, so data with two columns is refused by a
    // model fitted on three. Columns are matched by position, not by name: the model must get them
    // in the order used for the fit.
    check_data_rows(rows, d);
    // The width is passed along because an empty list of rows cannot show it. Scores leave without
    // a unit; only values mapped back carry the stored one.
    if (!inverse) return f64_rows(transforms::ppmt_transform_rows(*v.fitted, rows), d);
    return wrap_unit_array(f64_rows(transforms::ppmt_inverse_transform_rows(*v.fitted, rows), d), v.unit);
}

Ref ppmt_fit(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(PpmtClass::borrow(self));
    ppmt_fit_into(self, a, read_columns(a.optional(1)));
    return Ref::borrow(self);
}
constexpr EntryDef ppmt_fit_def{"fit($self, data, *, columns=None, weights=None)\n--\n\n"
                                "`data` is `(n, d)`, or a container whose `columns` (default all) are\n"
                                "the variables; `weights` (e.g. declustering, or their column) shape\n"
                                "the marginal scores.",
                                &ppmt_fit};

// One exclusive borrow covers both steps, so the rows are mapped by the model just fitted. `data`
// is read once for the fit and again for the mapping, while the names are read a single time and
// reused.
Ref ppmt_fit_transform(PyObject* self, const Args& a) {
    BorrowState::Exclusive hold(PpmtClass::borrow(self));
    const auto columns = read_columns(a.optional(1));
    ppmt_fit_into(self, a, columns);
    return map_rows(self, a[0], columns, false);
}
constexpr EntryDef ppmt_fit_transform_def{"fit_transform($self, data, *, columns=None, weights=None)\n--\n\n",
                                          &ppmt_fit_transform};

Ref ppmt_transform(PyObject* self, const Args& a) {
    BorrowState::Shared hold(PpmtClass::borrow(self));
    return map_rows(self, a[0], read_columns(a.optional(1)), false);
}
constexpr EntryDef ppmt_transform_def{"transform($self, data, *, columns=None)\n--\n\n", &ppmt_transform};

// Column names given here select scores in `data`; they need not be the names used in the fit.
Ref ppmt_inverse(PyObject* self, const Args& a) {
    BorrowState::Shared hold(PpmtClass::borrow(self));
    return map_rows(self, a[0], read_columns(a.optional(1)), true);
}
constexpr EntryDef ppmt_inverse_def{"inverse_transform($self, data, *, columns=None)\n--\n\n"
                                    "`columns` name the score columns when `data` is a container.",
                                    &ppmt_inverse};

// The all-null entry marks the end of the table and must stay last.
PyMethodDef ppmt_methods[] = {
    method_def<ppmt_fit_def>("fit"),
    method_def<ppmt_fit_transform_def>("fit_transform"),
    method_def<ppmt_transform_def>("transform"),
    method_def<ppmt_inverse_def>("inverse_transform"),
    to_json_entry<PpmtClass>(),
    from_json_entry<PpmtClass>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first line doubles as the signature `ppmt_new` parses, so its argument order must match the
// positions read there.
const char* PpmtClass::doc() {
    return "PPMT(*, iterations=30, candidates=60, seed=0, marginal=True)\n--\n\n"
           "Projection-pursuit multivariate transform to independent Gaussians.";
}

// There is no table of attributes here: the fitted model is reached only through the methods.
void PpmtClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&ppmt_new)});
    slots.push_back({Py_tp_methods, ppmt_methods});
}

}  // namespace orvanta::py::tf
