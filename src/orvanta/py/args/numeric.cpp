/*
 * Converts Python arguments into C++ numbers, bools, tuples, vectors and matrices, and packs C++
 * rows or columns back into NumPy arrays. Single values go through to_f64 and to_bool, whose
 * Reading argument picks the conversion and the wording of a refusal. Arrays go through open_f64,
 * which makes a float64 view that the extractors then copy or borrow. The per-row reader tries a
 * number, then a text, then a column or array, so the order of its tests decides what an ambiguous
 * text means. No state is kept between calls.
 */
#include "orvanta/py/args/numeric.hpp"

#include <cmath>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/quantity.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::py {

namespace {
[[noreturn]] void raise_not_converted(std::string_view name, PyObject* o, const char* what) {
    raise_wrong_kind(name, o, what);
}
}  // namespace

double to_f64(PyObject* o, std::string_view name, Reading reading) {
    if (reading == Reading::Converted) {
        double v = 0.0;
        // try_as_f64 clears the Python error, so after a failure an int is converted once more to
        // learn why. An int such as 10**400 overflows a double and gets the float64 refusal, not
        // the one for things that are not numbers.
        if (!try_as_f64(o, v)) {
            // An integer past the float range is a number still: refused as one.
            if (PyLong_Check(o) && PyFloat_AsDouble(o) == -1.0 && PyErr_Occurred())
                refuse_unconverted(name, "float64", true);
            raise_not_converted(name, o, "a number");
        }
        return v;
    }
    // NumPy's complex scalars convert by dropping the imaginary part; refuse them as the host refuses complex.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyComplex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_qualname(o).c_str());
        raise_pending_argument_error(name);
    }
    check_real_numbers(o, name);
    double v = PyFloat_AsDouble(o);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal value, so the pending
    // error has to be checked as well.
    if (v == -1.0 && PyErr_Occurred()) {
        // NumPy words its own refusal of an array of several numbers; the host's text names the type.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_qualname(o).c_str());
            raise_pending_argument_error(name);
        }
        // A 0-d array of text, or an integer beyond the float range: the conversion's text names
        // neither the argument nor the rule.
        refuse_unconverted(name, "float64", true);
    }
    return v;
}

bool to_bool(PyObject* o, std::string_view name, Reading reading) {
    if (PyBool_Check(o)) return o == Py_True;
    if (reading == Reading::Host) raise_argument_host_type(name, o, "bool");
    // NumPy booleans: their type is numpy.bool_ (numpy.bool from NumPy 2).
    const std::string type = type_qualname(o);
    // The type name alone proves little, since a class of any module may be called bool_; the
    // value is accepted when __module__ also reads "numpy".
    if (type == "bool_" || type == "bool") {
        Ref module =
            Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
        std::string m;
        if (module && try_as_text(module.get(), m) && m == "numpy") {
            const int t = PyObject_IsTrue(o);
            if (t < 0) throw PythonErrorSet{};
            return t != 0;
        }
        PyErr_Clear();
    }
    raise_not_converted(name, o, "a bool");
}

// The size is checked before any item is read, so each index is in range. PyTuple_GetItem lends
// its reference, so it is not wrapped in a Ref. A bad item is reported under the name of the whole
// argument.
template <std::size_t N>
std::array<double, N> to_tuple(PyObject* o, std::string_view name, Reading reading) {
    if (!PyTuple_Check(o)) raise_argument_host_type(name, o, "tuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != static_cast<Py_ssize_t>(N)) {
        const std::string want = std::to_string(N), got = std::to_string(n);
        if (reading == Reading::Host)
            raise_argument_error(name, "expected tuple of size " + want + ", got " + got);
        raise_argument_error(name, "expected tuple of length " + want + ", but got tuple of length " + got);
    }
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = to_f64(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)), name, reading);
    return out;
}
template std::array<double, 2> to_tuple<2>(PyObject*, std::string_view, Reading);
template std::array<double, 3> to_tuple<3>(PyObject*, std::string_view, Reading);

// On failure out keeps its old value. A conversion error of whatever type, overflow of a huge int
// included, is cleared so that the caller can try another reading.
bool try_as_f64(PyObject* obj, double& out) {
    if (unreal_numbers(obj)) return false;
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

namespace {

// numpy.asarray(obj, "float64") opened as a view of the wanted number of dimensions; `copied` as for
// ArrayView::open.
bool open_f64(PyObject* obj, ArrayView& view, Ref& array, int ndim, std::string_view name, bool copied = true) {
    return try_numpy_asarray(obj, "float64", array, name, copied) && view.open(array.get(), copied) &&
           view.ndim() == ndim && view.kind() == 'd';
}

// An aligned, C-ordered matrix of doubles: a borrowing reader takes it as it is.
bool f64_matrix_in_place(PyObject* obj) {
    ArrayView probe;
    // The address must be a multiple of the alignment of double, because the data may later be
    // read through a plain double pointer.
    return probe.open(obj, false) && probe.ndim() == 2 && probe.kind() == 'd' && probe.contiguous() &&
           reinterpret_cast<std::uintptr_t>(probe.data()) % alignof(double) == 0;
}

}  // namespace

std::vector<double> extract_f64_vector(PyObject* obj, std::string_view name) {
    Ref array;
    ArrayView view;
    if (!open_f64(obj, view, array, 1, name)) raise_invalid(std::string(name) + " must be a 1-D numeric array");
    return copy_f64_vector(view);
}

std::vector<double> extract_finite_f64_vector(PyObject* obj, std::string_view name) {
    std::vector<double> v = extract_f64_vector(obj, name);
    for (double x : v)
        if (!std::isfinite(x)) raise_invalid(std::string(name) + " must be finite; drop missing values first");
    return v;
}

std::optional<std::vector<double>> extract_optional_finite_f64_vector(PyObject* obj, std::string_view name) {
    if (!obj || obj == Py_None) return std::nullopt;
    return extract_finite_f64_vector(obj, name);
}

void check_value_count(std::size_t expected, std::size_t actual, std::string_view name) {
    if (expected != actual)
        raise_invalid(std::string(name) + ": expected " + std::to_string(expected) + " values, got " +
                      std::to_string(actual));
}

void check_finite_angle(double angle, std::string_view name) {
    if (!std::isfinite(angle)) raise_invalid(std::string(name) + " must be finite");
}

void check_angle_tolerance(double angle, std::string_view name) {
    // Finiteness comes first because NaN < 0 is false, so a NaN would pass the sign test.
    check_finite_angle(angle, name);
    if (angle < 0) raise_invalid(std::string(name) + " must be >= 0");
}

void check_finite_non_negative(double amount, std::string_view name) {
    if (!(std::isfinite(amount) && amount >= 0)) raise_invalid(std::string(name) + " must be finite and >= 0");
}

void check_finite_size(const Triple& size, std::string_view name) {
    for (double s : size)
        if (!std::isfinite(s)) raise_invalid(std::string(name) + " must be finite on every axis");
}

namespace {

// A whole-text plain number such as "2.5"; quantities need a unit, so these are read here. Only
// decimal notation counts, as in quantity texts: "nan", "inf" or "0x10" stay column names.
bool parse_plain_number(const std::string& text, double& out) {
    // Spaces and tabs are trimmed at both ends; a newline is not, so it makes the text fail. An
    // all-blank text leaves s empty and is turned away by the digit count, before s[0] is read.
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    const std::string_view s(text.data() + b, e - b);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t p = 0, digits = 0;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    while (p < s.size() && digit(s[p])) ++p, ++digits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && digit(s[p])) ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t exp_digits = 0;
        while (p < s.size() && digit(s[p])) ++p, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // For "10 ft" the scan stops after "10", so the text is left for the quantity parser. The sign
    // offset below is needed because from_chars rejects a leading '+'.
    if (p != s.size()) return false;
    // The text is plain decimal notation, which from_chars reads without regard to the locale.
    const auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), out);
    // from_chars leaves out unchanged on a range error, so the value is read again: "1e999"
    // becomes infinity and "1e-999" becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range: read as a float literal would be, infinity or zero.
        out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    return r.ec == std::errc();
}

}  // namespace

// The first reading that fits wins: number, plain numeric text, quantity text, then column name or
// array. The text "2.5" therefore fills every row with 2.5, even if a column has that name.
std::vector<double> extract_f64_per_row(PyObject* data, PyObject* value, std::size_t n, std::string_view name,
                                        const PerRowUnit& unit, std::string_view container_name) {
    double v = 0.0;
    if (try_as_f64(value, v)) return std::vector<double>(n, v);
    std::string text;
    if (try_as_text(value, text)) {
        if (parse_plain_number(text, v)) return std::vector<double>(n, v);
        // A text that does not parse as a quantity is no error here; it falls through and is
        // looked up as a column name.
        if (is_quantity_text(value)) {
            ReadQuantity q = extract_quantity(value, name);
            // A unit the caller does not keep with the values would be silently dropped: convert it
            // into the data's unit, or refuse it when the data have none.
            const double x = unit.carried ? q.value : read_quantity_in_unit(q, unit.data_unit, name);
            return std::vector<double>(n, x);
        }
    }
    Ref values = resolve_column_argument(data, value, name, container_name);
    std::vector<double> out = extract_f64_vector(values.get(), name);
    check_value_count(n, out.size(), name);
    return out;
}

FlatMatrix extract_f64_flat_matrix(PyObject* obj, std::string_view name, bool borrow) {
    FlatMatrix m;
    if (is_table(obj)) {
        const auto& table = table_value(obj);
        m.rows = static_cast<std::size_t>(table.num_rows());
        m.cols = table.schema()->fields.size();
        m.values.resize(m.rows * m.cols);
        std::size_t j = 0;
        for (const auto& field : table.schema()->fields) {
            std::vector<std::optional<double>> values;
            try {
                values = core::column_values_as_f64(table, field.name);
            } catch (const core::CoreError& e) {
                if (e.kind() == core::CoreError::Kind::Units) raise_invalid("column " + field.name + " is not numeric");
                throw;
            }
            // Value i of column j lands at i * cols + j, so with 3 columns row 2 of column 1 goes
            // to index 7. Missing values become NaN.
            for (std::size_t i = 0; i < m.rows; ++i) m.values[i * m.cols + j] = values[i].value_or(std::nan(""));
            ++j;
        }
        return m;
    }
    // Array and view share one allocation so that a single shared pointer can keep both. Members
    // are destroyed in reverse order, so the view goes before the array it was opened on.
    struct Opened {
        Ref array;
        ArrayView view;
    };
    auto opened = std::make_shared<Opened>();
    const ArrayView& view = opened->view;
    // A matrix borrowed in place takes no memory; any other is copied, and checked as a copy.
    if (!open_f64(obj, opened->view, opened->array, 2, name, !(borrow && f64_matrix_in_place(obj))))
        raise_invalid(std::string(name) + " must be a 2-D numeric array");
    m.rows = static_cast<std::size_t>(view.shape(0));
    m.cols = static_cast<std::size_t>(view.shape(1));
    // An empty matrix keeps its shape, for instance 0 rows by 3 columns, with no values and no
    // borrowed pointer.
    if (m.rows * m.cols == 0) return m;
    if (view.contiguous()) {
        // With borrow set, the pointer may lead into a fresh array made by the conversion, not
        // just into the caller's own. Moving opened into keep ties that memory to the matrix and
        // its copies.
        if (borrow && reinterpret_cast<std::uintptr_t>(view.data()) % alignof(double) == 0) {
            m.borrowed = static_cast<const double*>(view.data());
            m.keep = std::move(opened);
            return m;
        }
        m.values.resize(m.rows * m.cols);
        std::memcpy(m.values.data(), view.data(), m.values.size() * sizeof(double));
        return m;
    }
    m.values.resize(m.rows * m.cols);
    for (std::size_t i = 0; i < m.rows; ++i)
        for (std::size_t j = 0; j < m.cols; ++j)
            m.values[i * m.cols + j] = view.at<double>(static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(j));
    return m;
}

RowMatrix extract_f64_matrix(PyObject* obj, std::string_view name) {
    const FlatMatrix m = extract_f64_flat_matrix(obj, name);
    RowMatrix rows(m.rows);
    for (std::size_t i = 0; i < m.rows; ++i) rows[i].assign(m.row(i).begin(), m.row(i).end());
    return rows;
}

const RowMatrix& check_data_rows(const RowMatrix& rows, std::size_t k) {
    // The widths of all rows are checked before any value, so a row of the wrong width is reported
    // ahead of a NaN. The result refers to the argument itself, which must outlive its use.
    for (const auto& row : rows)
        if (row.size() != k) raise_invalid("data must have " + std::to_string(k) + " columns");
    for (const auto& row : rows)
        for (double x : row)
            if (!std::isfinite(x)) raise_invalid("data must be finite");
    return rows;
}

void check_xyz_count(std::size_t n, std::string_view name) {
    if (n != 2 && n != 3) raise_invalid(std::string(name) + " needs 2 or 3 values");
}

void check_claimed_xyz_count(PyObject* obj, std::string_view name) {
    if (const Py_ssize_t n = claimed_length(obj); n >= 0) check_xyz_count(static_cast<std::size_t>(n), name);
}

Triple extend_to_xyz(const std::vector<double>& values, double default_z, std::string_view name) {
    // The default fills in for a missing third value: {10, 20} with default_z 5 gives {10, 20, 5},
    // while three values ignore it.
    check_xyz_count(values.size(), name);
    if (values.size() == 3) return {values[0], values[1], values[2]};
    return {values[0], values[1], default_z};
}

Triple extend_to_xyz_for_grid(const std::vector<double>& values, double default_z, std::string_view name) {
    return extend_to_xyz(values, default_z, name);
}

CountTriple extend_to_grid_counts(const std::vector<std::uint64_t>& counts, std::string_view name) {
    check_xyz_count(counts.size(), name);
    if (counts.size() == 3) return {counts[0], counts[1], counts[2]};
    return {counts[0], counts[1], 1};
}

std::vector<std::uint32_t> floats_to_u32_indices(const std::vector<double>& values) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (double v : values) {
        // The negated test also catches NaN, for which v < 0 would be false. The upper bound is
        // exclusive, so 4294967294 is the largest index accepted and the cast below stays in
        // range; 2.5 is refused for its remainder of 0.5.
        if (!(v >= 0.0) || !(v < 4294967295.0) || v - std::trunc(v) != 0.0)
            raise_invalid(plain_number(v) + " is not an index");
        out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

std::vector<double> take_values_at(std::vector<double>&& values, const std::vector<std::size_t>& indices) {
    std::vector<double> out;
    out.reserve(indices.size());
    // Indices are not checked here and must be below values.size(). Their order and repeats carry
    // over, so {2, 0, 2} yields three values.
    for (std::size_t i : indices) out.push_back(values[i]);
    return out;
}

Ref rows_to_numpy_matrix_from_vec(RowMatrix&& rows) {
    const std::size_t cols = rows.empty() ? 0 : rows.front().size();
    std::vector<double> flat;
    flat.reserve(rows.size() * cols);
    for (const auto& row : rows) {
        // The width comes from the first row; a shorter or longer row would shift the values after
        // it in flat, so it counts as an internal fault.
        if (row.size() != cols) throw InternalFault("rectangular rows");
        flat.insert(flat.end(), row.begin(), row.end());
    }
    return numpy_from_f64(std::move(flat), {static_cast<Py_ssize_t>(rows.size()), static_cast<Py_ssize_t>(cols)});
}

Ref rows_to_numpy_matrix_from_slice(const RowMatrix& rows) { return rows_to_numpy_matrix_from_vec(RowMatrix(rows)); }

// Transposes: each inner vector is a column of m values, and the result has m rows by k columns.
// The caller must pass at least k columns. With k = 2, columns[1][2] goes to flat[5].
Ref columns_to_numpy_matrix(const std::vector<std::vector<double>>& columns, std::size_t k, std::size_t m) {
    std::vector<double> flat(k * m);
    for (std::size_t j = 0; j < k; ++j) {
        if (columns[j].size() != m) throw InternalFault("rectangular rows");
        for (std::size_t i = 0; i < m; ++i) flat[i * k + j] = columns[j][i];
    }
    return numpy_from_f64(std::move(flat), {static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(k)});
}

}  // namespace orvanta::py
