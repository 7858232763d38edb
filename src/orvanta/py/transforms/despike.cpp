/*
 * Binds the tie-breaking engine to Python and returns its result in the form the values came in.
 * Values arrive as column names, as a matrix or as a single vector; each form becomes one vector
 * per variable, is checked against the number of points and goes to the engine in one call. Names
 * come back as a table with a unit looked up per column, a matrix as a matrix, and a vector as an
 * array with its unit.
 */
#include "orvanta/py/transforms/despike.hpp"

#include "orvanta/columnar/builder.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/transforms/despike.hpp"

namespace orvanta::py::tf {

namespace {

// Column names: a sequence of texts (a single text is one column, read as a vector).
std::optional<std::vector<std::string>> column_names(PyObject* values) {
    // An object with ndim is an array of values even if it is also a sequence. Returning none is
    // not a failure: the caller then reads the argument as values.
    if (PyUnicode_Check(values) || !PySequence_Check(values) || PyObject_HasAttrString(values, "ndim")) return std::nullopt;
    // A length that claims more names than memory holds is refused before the first is read.
    check_buffer_fits(values);
    const Py_ssize_t n = PySequence_Size(values);
    // A negative size means that Python raised, hence the clear; an empty sequence also goes on to
    // be read as values.
    if (n <= 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(values, i));
        std::string text;
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        // A single item that is not text turns the whole argument into values: ["a", 1.5] gives
        // none, not the one name "a".
        if (!try_as_text(item.get(), text)) return std::nullopt;
        names.push_back(std::move(text));
    }
    return names;
}

Ref despike_body(PyObject*, const Args& a) {
    std::optional<std::vector<double>> radii;
    if (a.optional(2)) radii = to_f64_list(a[2], "radii");
    const std::uint64_t seed = a.given(3) ? to_u64(a[3], "seed") : 0;
    PyObject* coords = a[0];
    // Taken from the argument as passed, before it becomes plain numbers; only the single-vector
    // result at the end uses it.
    const std::optional<std::string> unit = find_carried_unit(a[1], coords);
    const Points points = extract_finite_coordinates(coords);
    const std::optional<std::vector<std::string>> names = column_names(a[1]);
    std::vector<std::vector<double>> variables;
    bool matrix = false;
    if (names) {
        for (const auto& name : *names) {
            Ref column = lookup_named_column(coords, name, "values");
            variables.push_back(extract_finite_f64_vector(column.get(), "values"));
        }
    } else {
        Ref resolved = resolve_column_argument(coords, a[1], "values");
        Ref ndim = Ref::steal(PyObject_GetAttrString(resolved.get(), "ndim"));
        // A missing ndim is no error; such an object is read as one vector below.
        if (!ndim) PyErr_Clear();
        if (ndim && PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 2) {
            matrix = true;
            const RowMatrix rows = extract_f64_matrix(resolved.get(), "values");
            // The matrix is read by rows but the engine takes one vector per variable, so it is
            // transposed: rows (1, 2), (3, 4), (5, 6) become (1, 3, 5) and (2, 4, 6).
            const std::size_t k = rows.empty() ? 0 : rows[0].size();
            variables.assign(k, std::vector<double>(rows.size()));
            for (std::size_t i = 0; i < rows.size(); ++i)
                for (std::size_t j = 0; j < k; ++j) variables[j][i] = rows[i][j];
        } else {
            variables.push_back(extract_finite_f64_vector(resolved.get(), "values"));
        }
    }
    // All variables share the same points, so one of another length must be refused before the
    // engine pairs values with locations.
    for (const auto& v : variables) check_value_count(points.size(), v.size(), "values");
    // Only an omitted or None radii selects the defaults; given ones are passed on in the order
    // they came.
    const std::vector<double> used = radii ? *radii : transforms::default_despike_radii(points);
    std::vector<std::vector<double>> out = transforms::despike_values(points, variables, used, seed);
    if (names) {
        std::vector<std::pair<std::string, columnar::ArrayPtr>> columns;
        ColumnUnitPairs units;
        // Results are matched to names by position, which holds because variables was filled in
        // the order of names. Each column looks up its own unit, since columns may differ.
        for (std::size_t j = 0; j < names->size(); ++j) {
            columns.emplace_back((*names)[j], columnar::make_float64_array(std::move(out[j])));
            Ref name = check(PyUnicode_FromStringAndSize((*names)[j].data(), static_cast<Py_ssize_t>((*names)[j].size())));
            units.emplace_back((*names)[j], find_carried_unit(name.get(), coords));
        }
        return new_table_object(set_column_units(columnar::RecordBatch::from_columns(columns), units));
    }
    if (matrix) {
        // n comes from the points, which the check above made equal to the length of each
        // variable.
        const std::size_t k = out.size();
        const std::size_t n = points.size();
        return columns_to_numpy_matrix(out, k, n);
    }
    // This path passed exactly one variable to the engine, so its result is the first vector.
    return wrap_unit_array(f64_array(std::move(out[0])), unit);
}
constexpr EntryDef despike_def{
    "despike(coords, values, *, radii=None, seed=0)\n--\n\n"
    "Breaks ties in values before a normal-score transform.\n\n"
    "Members of each tie are ranked by the average, over their neighbourhood, of every\n"
    "sample's rank (the mean over the variables), within each radius in turn, then by a\n"
    "seeded random draw, and spread over tiny increasing offsets in that order.\n\n"
    "coords: (n, 2) or (n, 3) sample coordinates, or a container.\n"
    "values: (n,) values, (n, k) values of k variables, or column names of `coords`.\n"
    "radii: neighbourhood radii, used smallest first; defaults to 1, 2, 4 and 8 times the\n"
    "    median distance to the nearest sample.\n"
    "seed: Seed of the last-resort random tie-break.\n\n"
    "Returns the values with each tie spread over tiny increasing offsets (at most 1e-4 of\n"
    "the gap to the next value) in rank order, so no ties remain and untied values keep\n"
    "their order; a `Table` when `values` are names.",
    &despike_body};

}  // namespace

PyMethodDef despike_function = method_def<despike_def>("despike");

}  // namespace orvanta::py::tf
