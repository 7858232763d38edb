/*
 * Exposes log-ratio transforms, distances and set statistics of compositions to Python by wrapping
 * the core library. Each body reads its Python arguments into C++ values, calls the library and
 * wraps what comes back. Transforms of one matrix go through `per_row`, which fills a single
 * output buffer on the worker pool; operations on two matrices go through `paired_rows`, and
 * statistics of a whole set through `over_set`, both keeping the interpreter lock. No state is
 * shared between calls. The method table near the end ties each Python name to its definition, and
 * `add_coda_functions` puts that table into a module.
 */
#include <algorithm>
#include <cmath>
#include <memory>

#include "orvanta/base/error.hpp"
#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/coda/detection.hpp"
#include "orvanta/coda/geometry.hpp"
#include "orvanta/coda/logratio.hpp"
#include "orvanta/coda/sets.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/coda/registration.hpp"
#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py::coda {

namespace {

namespace lib = ::orvanta::coda;

// Rows per task: large enough to amortise scheduling, fixed so results never depend on threads.
constexpr std::size_t kRowChunk = 4096;

// Applies `op(row, out_row, scratch)` to every row, each writing its `out_cols` results; the rows run
// on the worker pool without the interpreter lock, and the first failing row (in row order) ends the
// call. No rows give a (0, 0) array.
template <class Op>
Ref per_row(const FlatMatrix& rows, std::size_t out_cols, Op&& op) {
    // Returns before any task starts, so `op` can take for granted that it is given a real row.
    if (rows.rows == 0) return numpy_from_f64({}, {0, 0});
    // Left uninitialised: every row writes all of its slots, and the pages are first touched by the
    // workers that fill them.
    const std::size_t size = rows.rows * out_cols;
    // At least one slot is allocated, so that zero output columns still leave a pointer to real
    // storage.
    std::shared_ptr<double[]> out(new double[size == 0 ? 1 : size]);
    {
        // Until the closing brace no Python object may be touched. All tasks share the one `op`,
        // so it must not change what it captured; anything it needs to modify belongs in
        // `scratch`.
        ReleaseGil unlocked;
        // Row i starts at slot `i * out_cols`, so tasks never write to the same place and need no
        // locking. With 10,000 rows of 3 results the tasks cover rows 0 to 4095, 4096 to 8191 and
        // 8192 to 9999, and the second one starts at slot 12,288.
        for_each_chunk_in_order(rows.rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
            // One vector per chunk, reused by its rows to spare an allocation for each. It still
            // holds the previous row's values when `op` is called again, so an operation must not
            // expect it to be empty.
            std::vector<double> scratch;
            for (std::size_t i = begin; i < end; ++i)
                op(rows.row(i), std::span<double>(out.get() + i * out_cols, out_cols), scratch);
        });
    }
    // Read before the call below: argument evaluation has no fixed order, and once `out` is moved
    // from, `out.get()` would be null.
    double* data = out.get();
    return numpy_from_storage(std::move(out), data,
                              {static_cast<Py_ssize_t>(rows.rows), static_cast<Py_ssize_t>(out_cols)}, "d",
                              sizeof(double));
}

// Adapts an operation that returns each row's result as a vector.
template <class F>
auto returning(F&& f) {
    // The callable is stored inside the adapter, so a temporary lambda may be passed in. What that
    // lambda captured by reference must still outlive the `per_row` call, which holds for locals
    // of the calling body.
    return [f = std::forward<F>(f)](std::span<const double> row, std::span<double> out, std::vector<double>&) {
        const std::vector<double> r = f(row);
        // The output slice has a fixed width, so a longer result would spill into the next row,
        // perhaps one another worker is filling, and a shorter one would leave uninitialised
        // slots.
        if (r.size() != out.size()) throw InternalFault("rectangular rows");
        std::copy(r.begin(), r.end(), out.begin());
    };
}

// Bodies that take coordinates instead of parts use this reader too, so their errors name the
// argument "compositions" unless another name is passed.
FlatMatrix read_compositions(const Args& a, std::string_view name = "compositions") {
    return extract_f64_flat_matrix(a[0], name, true);
}

// Output width of the transforms that drop one dimension: 3 parts give 2, and 1 gives 0. The test
// for zero keeps the unsigned subtraction from wrapping to a huge width.
std::size_t one_less(std::size_t k) { return k > 0 ? k - 1 : 0; }

// An absent basis stays distinct from an empty one: the first selects the library's default
// balances, the second is passed on as a basis with no rows.
std::optional<lib::Basis> read_basis(const Args& a, std::size_t i) {
    if (!a.optional(i)) return std::nullopt;
    return extract_f64_matrix(a[i], "basis");
}

// Only the conversion to an unsigned number happens here; the index is not compared with the
// number of parts, which is not yet known when this runs.
std::optional<std::size_t> read_reference(const Args& a, std::size_t i) {
    if (!a.optional(i)) return std::nullopt;
    return static_cast<std::size_t>(to_u64(a[i], "reference"));
}

Ref closure_body(PyObject*, const Args& a) {
    // Read and checked ahead of the parts, so a bad total is reported first. The negated
    // comparison below also catches NaN, for which `total > 0` is false.
    const double total = a.given(1) ? to_f64(a[1], "total") : 1.0;
    // Any other total turns every part NaN, infinite, zero or negative.
    if (!(total > 0) || std::isinf(total)) raise_invalid("total must be finite and > 0");
    const FlatMatrix rows = read_compositions(a);
    return per_row(rows, rows.cols, [&](auto r, auto out, auto&) { lib::close_composition_into(r, total, out); });
}

Ref clr_body(PyObject*, const Args& a) {
    const FlatMatrix rows = read_compositions(a);
    return per_row(rows, rows.cols, [](auto r, auto out, auto&) { lib::composition_clr_into(r, out); });
}

// Coordinates and parts have the same width here, unlike in the alr and ilr pairs, so the column
// count carries over unchanged.
Ref clr_inverse_body(PyObject*, const Args& a) {
    const FlatMatrix rows = read_compositions(a);
    return per_row(rows, rows.cols, returning([](auto r) { return lib::composition_from_clr(r); }));
}

// The part used as reference has no coordinate of its own, hence one column fewer: 4 parts give 3
// coordinates whichever reference is chosen.
Ref alr_body(PyObject*, const Args& a) {
    const auto reference = read_reference(a, 1);
    const FlatMatrix rows = read_compositions(a);
    return per_row(rows, one_less(rows.cols), returning([&](auto r) {
        return reference ? lib::composition_alr_with_reference(r, *reference) : lib::composition_alr(r);
    }));
}

Ref alr_inverse_body(PyObject*, const Args& a) {
    const auto reference = read_reference(a, 1);
    const FlatMatrix rows = read_compositions(a);
    // One column more than the input, for the reference part that the forward transform left out.
    // The same `reference` must be passed in both directions for the parts to return to their
    // places.
    return per_row(rows, rows.cols + 1, returning([&](auto r) {
        return reference ? lib::composition_from_alr_with_reference(r, *reference) : lib::composition_from_alr(r);
    }));
}

Ref ilr_body(PyObject*, const Args& a) {
    const auto basis = read_basis(a, 1);
    const FlatMatrix rows = read_compositions(a);
    // Each basis row is one balance and yields one coordinate, so the output width is the number
    // of basis rows and not the number of parts less one. Both branches write straight into the
    // output and use the chunk's scratch vector, which is why neither goes through `returning`.
    if (basis)
        return per_row(rows, basis->size(), [&](auto r, auto out, auto& scratch) {
            lib::composition_ilr_with_basis_into(r, *basis, out, scratch);
        });
    return per_row(rows, one_less(rows.cols),
                   [](auto r, auto out, auto& scratch) { lib::composition_ilr_into(r, out, scratch); });
}

Ref ilr_inverse_body(PyObject*, const Args& a) {
    const auto basis = read_basis(a, 1);
    const FlatMatrix rows = read_compositions(a);
    // A basis has one column per part, so its first row gives the output width: a basis of 2 rows
    // by 3 columns turns 2 coordinates into 3 parts. Without one, 2 coordinates also give 3 parts.
    // The test for an empty basis is needed because `front()` on an empty vector is undefined.
    const std::size_t width = basis ? (basis->empty() ? 0 : basis->front().size()) : rows.cols + 1;
    return per_row(rows, width, returning([&](auto r) {
        return basis ? lib::composition_from_ilr_with_basis(r, *basis) : lib::composition_from_ilr(r);
    }));
}

Ref numpy_vector(std::vector<double>&& v) {
    // The length is taken first, as the vector is given away in the next statement.
    const auto n = static_cast<Py_ssize_t>(v.size());
    return numpy_from_f64(std::move(v), {n});
}

// Row i of `a` with row i of `b`; the row counts must match.
template <class Op>
auto paired_rows(const Args& a, Op&& op) {
    // Both matrices are read in full before any pair is computed, so an unreadable `b` is reported
    // before any failure of the operation. Column counts are not compared here; each `op` receives
    // the two rows as they are.
    const FlatMatrix first = extract_f64_flat_matrix(a[0], "a", true);
    const FlatMatrix second = extract_f64_flat_matrix(a[1], "b", true);
    check_value_count(first.rows, second.rows, "b");
    using Element = decltype(op(first.row(0), second.row(0)));
    // The element type follows from what `op` returns, so one helper serves both operations giving
    // a number per pair and those giving a whole row. `decltype` does not evaluate its operand, so
    // row 0 is not read when there are no rows.
    std::vector<Element> out;
    out.reserve(first.rows);
    for (std::size_t i = 0; i < first.rows; ++i) out.push_back(op(first.row(i), second.row(i)));
    return out;
}

Ref aitchison_distance_body(PyObject*, const Args& a) {
    return numpy_vector(paired_rows(
        a, [](const auto& x, const auto& y) { return lib::composition_aitchison_distance(x, y); }));
}

// Signs as a list of rows of signed 8-bit integers; rows may differ in length.
std::vector<std::vector<std::int8_t>> read_signs(PyObject* o) {
    // Text and bytes are refused first because Python counts them as sequences, and they would
    // otherwise be read item by item.
    auto sequence = [](PyObject* v) {
        if (PyUnicode_Check(v) || PyBytes_Check(v)) raise_argument_error("signs", "Can't extract `str` to `Vec`");
        if (!PySequence_Check(v)) refuse_as_no_sequence(v, "signs");
        check_item_sequence(v, "signs");
        check_real_numbers(v, "signs", "whole numbers");
    };
    // The bounds are those of a signed 8-bit integer, so the narrowing cast cannot change a value:
    // 300 is out of range and does not wrap round to 44.
    auto sign = [](PyObject* item) { return static_cast<std::int8_t>(to_i64(item, "signs", -128, 127)); };
    // The outer object is checked before iteration starts, then each row in turn before its own
    // items are read.
    sequence(o);
    return read_iterable(o, [&](PyObject* row) {
        sequence(row);
        return read_iterable(row, sign);
    });
}

Ref partition_basis_body(PyObject*, const Args& a) {
    return rows_to_numpy_matrix_from_vec(lib::build_partition_basis(read_signs(a[0])));
}

// The unit of each part: a `Table`'s column units in column order, else the one unit `parts` carries.
std::vector<std::optional<std::string>> part_units(PyObject* parts, std::size_t d) {
    // This branch returns one entry per table column whatever `d` is. For a table without rows the
    // caller passes `d` as 0 and still gets a full list, so the result's length must be tested and
    // not assumed.
    if (is_table(parts)) {
        const auto& table = table_value(parts);
        std::vector<std::optional<std::string>> units;
        for (std::size_t i = 0; i < table.num_columns(); ++i) units.push_back(column_unit(table, table.field(i).name));
        return units;
    }
    return std::vector<std::optional<std::string>>(d, find_carried_unit(parts));
}

// One text or number for every part, else the items of an iterable, however many.
std::vector<Ref> detection_limit_items(PyObject* obj, std::size_t d) {
    double number = 0.0;
    // Text is tested before numbers and iteration, so '0.01 g/t' counts as one limit instead of
    // eight characters. The single object is then repeated: with 3 parts the list holds three
    // references to it.
    if (PyUnicode_Check(obj) || try_as_f64(obj, number)) return std::vector<Ref>(d, Ref::borrow(obj));
    check_real_numbers(obj, "detection_limit");
    PyErr_Clear();
    // A mapping or a table would give its keys as the limits.
    if (is_table_of_columns(obj)) refuse_as_no_sequence(obj, "detection_limit");
    // This iterator only proves that the object can be iterated, so that the failure can be worded
    // for the argument; `read_iterable` below is given the object itself.
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        PyErr_Clear();
        raise_invalid("detection_limit must be numbers or texts such as '0.01 g/t'");
    }
    return read_iterable(obj, [](PyObject* item) { return Ref::borrow(item); });
}

// Limits are converted to each part's unit before any row is processed, so the rows are compared
// with plain numbers. The units have to be looked up on the original Python argument, because the
// extracted matrix holds values only.
Ref replace_below_detection_body(PyObject*, const Args& a) {
    const double fraction = a.given(2) ? to_f64(a[2], "fraction") : 0.65;
    const FlatMatrix rows = extract_f64_flat_matrix(a[0], "parts", true);
    // With no rows there are no parts to match, so a single limit is repeated zero times and the
    // limit list is empty.
    const std::size_t d = rows.rows == 0 ? 0 : rows.cols;
    const auto units = part_units(a[0], d);
    const std::vector<Ref> items = detection_limit_items(a[1], d);
    std::vector<double> limits;
    limits.reserve(items.size());
    // Limits may outnumber the known units. With 3 units and 4 limits, the fourth (k = 3) is
    // converted without a unit instead of reading past the end of `units`.
    for (std::size_t k = 0; k < items.size(); ++k)
        limits.push_back(extract_quantity_in_unit(items[k].get(), k < units.size() ? units[k] : std::nullopt,
                                                  "detection_limit"));
    // Every row is given the full list of limits; their number is not compared with the column
    // count in this function.
    Ref out = per_row(rows, rows.cols, returning([&](auto r) {
        return lib::replace_below_detection_limits(r, limits, fraction);
    }));
    std::optional<std::string> unit;
    // The size test comes first because the loop indexes `units` up to `d - 1`.
    bool one_unit = d > 0 && units.size() >= d;
    // The result carries a unit only if all parts agree. Units g/t, g/t, ppm fail at k = 2, so the
    // array is returned with no unit. A missing first unit fails at k = 0, which is also what
    // keeps `*units[0]` from being read while empty.
    for (std::size_t k = 0; one_unit && k < d; ++k) one_unit = units[k] && *units[k] == *units[0];
    if (one_unit) unit = units[0];
    return wrap_unit_array(std::move(out), unit);
}

Ref perturbation_body(PyObject*, const Args& a) {
    return rows_to_numpy_matrix_from_vec(
        paired_rows(a, [](const auto& x, const auto& y) { return lib::perturb_compositions(x, y); }));
}

Ref powering_body(PyObject*, const Args& a) {
    // `alpha` has no default and is read ahead of the parts, so a bad exponent is reported first.
    const double alpha = to_f64(a[1], "alpha");
    const FlatMatrix rows = read_compositions(a);
    return per_row(rows, rows.cols, returning([&](auto r) { return lib::power_composition(r, alpha); }));
}

Ref aitchison_inner_product_body(PyObject*, const Args& a) {
    return numpy_vector(paired_rows(
        a, [](const auto& x, const auto& y) { return lib::composition_aitchison_inner_product(x, y); }));
}

Ref aitchison_norm_body(PyObject*, const Args& a) {
    const FlatMatrix rows = extract_f64_flat_matrix(a[0], "parts", true);
    std::vector<double> out;
    out.reserve(rows.rows);
    for (std::size_t i = 0; i < rows.rows; ++i) out.push_back(lib::composition_aitchison_norm(rows.row(i)));
    return numpy_vector(std::move(out));
}

// Weights (when given) are read before the parts.
template <class Op>
Ref over_set(const Args& a, Op&& op) {
    std::optional<std::vector<double>> weights;
    if (a.optional(1)) weights = extract_finite_f64_vector(a[1], "weights");
    const RowMatrix rows = extract_f64_matrix(a[0], "parts");
    // An empty optional, and not a list of equal weights, tells the library that none were given.
    // The span only views `weights`, so `op` must finish with it before returning and must not
    // keep it.
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    return op(rows, w);
}

// Reduces the whole set to one value per part, so the result is a vector and not a matrix.
Ref composition_center_body(PyObject*, const Args& a) {
    return over_set(a, [](const auto& rows, auto w) { return numpy_vector(lib::weighted_composition_center(rows, w)); });
}

Ref variation_matrix_body(PyObject*, const Args& a) {
    return over_set(a, [](const auto& rows, auto w) {
        return rows_to_numpy_matrix_from_vec(lib::compositions_variation_matrix(rows, w));
    });
}

Ref total_variance_body(PyObject*, const Args& a) {
    return over_set(a, [](const auto& rows, auto w) {
        return check(PyFloat_FromDouble(lib::compositions_total_variance(rows, w)));
    });
}

// The text up to the `--` line is the form CPython reads as a function's signature. Bodies fetch
// arguments by their position in it, keyword-only ones included: `total` is `a[1]` here.
// Reordering parameters therefore means changing the indices in the body as well.
constexpr EntryDef closure_def{"closure(parts, *, total=1.0)\n--\n\nRescales each row of parts to sum to `total`.",
                               &closure_body};
constexpr EntryDef clr_def{"clr(parts)\n--\n\nCenterd log-ratio of each row.", &clr_body};
constexpr EntryDef clr_inverse_def{"clr_inverse(coords)\n--\n\n", &clr_inverse_body};
constexpr EntryDef alr_def{
    "alr(parts, *, reference=None)\n--\n\nAdditive log-ratio against part `reference` (default the last).", &alr_body};
constexpr EntryDef alr_inverse_def{"alr_inverse(coords, *, reference=None)\n--\n\n", &alr_inverse_body};
constexpr EntryDef ilr_def{
    "ilr(parts, *, basis=None)\n--\n\nIsometric log-ratio; `D` parts give `D - 1` coordinates, on `basis` (from\n"
    "`partition_basis`) or the default pivot balances.",
    &ilr_body};
constexpr EntryDef ilr_inverse_def{"ilr_inverse(coords, *, basis=None)\n--\n\n", &ilr_inverse_body};

constexpr EntryDef aitchison_distance_def{
    "aitchison_distance(a, b)\n--\n\nAitchison distance between paired rows of `a` and `b`.", &aitchison_distance_body};
// The matrix this returns is laid out as `ilr` and `ilr_inverse` expect their `basis`: balances as
// rows and parts as columns.
constexpr EntryDef partition_basis_def{
    "partition_basis(signs)\n--\n\n"
    "Orthonormal balances of a sequential binary partition, as the `basis` of\n`ilr`.\n\n"
    "Parameters\n----------\n"
    "signs : array_like of int\n"
    "    ``(D - 1, D)``: each row a balance, 1 for the parts in its numerator,\n"
    "    -1 in its denominator, 0 outside it. Each row splits one group of the\n"
    "    rows before it in two (the first row all parts).\n\n"
    "Returns\n-------\n"
    "ndarray\n    ``(D - 1, D)`` clr weights, one orthonormal row per balance.\n\n"
    "Raises\n------\n"
    "InvalidInput\n    If the rows do not form a sequential binary partition.",
    &partition_basis_body};
// As an example, take the row (0, 40, 60) with a limit of 1 and the default fraction. The zero
// becomes 0.65, and the other two are multiplied by (100 - 0.65) / 100 = 0.9935, giving 39.74 and
// 59.61. The total is still 100 and their ratio still 2 to 3.
constexpr EntryDef replace_below_detection_def{
    "replace_below_detection(parts, *, detection_limit, fraction=0.65)\n--\n\n"
    "Each row of `parts` with the values below their detection limit replaced\n"
    "multiplicatively: each becomes `fraction × detection_limit`, and the\n"
    "detected parts of the row shrink by one factor, so the row keeps its\n"
    "total and the ratios between detected parts.\n\n"
    "Parameters\n----------\n"
    "parts : array_like\n"
    "    ``(n, D)`` non-negative parts; zeros count as below any positive limit.\n"
    "detection_limit : float, str or sequence of float or str\n"
    "    One limit, or one per part; text such as ``\"0.01 g/t\"`` is converted\n"
    "    to the grade unit of each part.\n"
    "fraction : float, default 0.65\n"
    "    Share of the limit a value below it takes.\n\n"
    "Returns\n-------\n"
    "ndarray\n"
    "    ``(n, D)`` parts, a `UnitArray` when every part has one unit.",
    &replace_below_detection_body};
constexpr EntryDef perturbation_def{
    "perturbation(a, b)\n--\n\nPerturbation, the simplex sum: the closed product of paired rows.", &perturbation_body};
constexpr EntryDef powering_def{
    "powering(parts, alpha)\n--\n\nPowering, the simplex scaling: each closed row to the power `alpha`.",
    &powering_body};
constexpr EntryDef aitchison_inner_product_def{
    "aitchison_inner_product(a, b)\n--\n\nAitchison inner product of paired rows: the dot product of their clr\n"
    "coordinates.",
    &aitchison_inner_product_body};
constexpr EntryDef aitchison_norm_def{
    "aitchison_norm(parts)\n--\n\nAitchison norm of each row: the length of its clr coordinates.",
    &aitchison_norm_body};

constexpr EntryDef composition_center_def{
    "composition_center(parts, *, weights=None)\n--\n\nCenter of the compositions: the closed, weighted geometric mean "
    "of each\npart, closed to sum 1.",
    &composition_center_body};
constexpr EntryDef variation_matrix_def{
    "variation_matrix(parts, *, weights=None)\n--\n\nVariation matrix: the weighted variance of ``ln(x_i / x_j)`` "
    "for each\npair of parts; ``(D, D)``, symmetric, zero on the diagonal.",
    &variation_matrix_body};
constexpr EntryDef total_variance_def{
    "total_variance(parts, *, weights=None)\n--\n\nTotal variance of the compositions: the variation matrix summed "
    "over\n``2D``, equal to the summed variances of the clr coordinates.",
    &total_variance_body};

// Kept in static storage because CPython function objects refer to their `PyMethodDef` by pointer
// for as long as they live. There is no null entry at the end: registration loops over the array
// itself and would take one for a function.
PyMethodDef function_defs[] = {
    method_def<closure_def>("closure"),         method_def<clr_def>("clr"),
    method_def<clr_inverse_def>("clr_inverse"), method_def<alr_def>("alr"),
    method_def<alr_inverse_def>("alr_inverse"), method_def<ilr_def>("ilr"),
    method_def<ilr_inverse_def>("ilr_inverse"), method_def<aitchison_distance_def>("aitchison_distance"),
    method_def<partition_basis_def>("partition_basis"),
    method_def<replace_below_detection_def>("replace_below_detection"), method_def<perturbation_def>("perturbation"),
    method_def<powering_def>("powering"), method_def<aitchison_inner_product_def>("aitchison_inner_product"),
    method_def<aitchison_norm_def>("aitchison_norm"), method_def<composition_center_def>("composition_center"),
    method_def<variation_matrix_def>("variation_matrix"), method_def<total_variance_def>("total_variance"),
};

}  // namespace

void add_coda_functions(PyObject* module) {
    // Entries are taken by reference, so the address passed on is that of the static table entry
    // and not of a loop copy.
    for (auto& def : function_defs) add_module_function(module, &def);
}

}  // namespace orvanta::py::coda
