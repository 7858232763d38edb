#include "orvanta/py/args/lists.hpp"

#include "orvanta/py/args/counts.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/arrays.hpp"

namespace orvanta::py {

namespace {
template <class T, class F, class Whole>
std::vector<T> to_list(PyObject* o, const char* name, F item, std::string_view as, Whole whole) {
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        raise_pending_argument_error(name);
    }
    check_buffer_fits(o);
    check_item_sequence(o, name);
    check_real_numbers(o, name, as);
    // An array of integers is read whole: item by item each would first become a host object. One it
    // refuses (a negative count) is read below, which words the refusal.
    if (std::vector<T> out; whole(o, out)) return out;
    Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
    if (!seq) raise_pending_argument_error(name);
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) raise_pending_argument_error(name);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref it = check(PySequence_GetItem(seq.get(), i));
        out.push_back(item(it.get(), name));
    }
    return out;
}
}  // namespace

std::vector<double> to_f64_list(PyObject* o, const char* name) {
    // A float64 array is copied whole: item by item it would first become a list of Python floats.
    std::vector<double> out;
    if (!PyBytes_Check(o) && try_copy_f64_buffer(o, out)) return out;
    return to_list<double>(
        o, name, [](PyObject* item, const char* n) { return to_f64(item, n); }, "real numbers",
        [](PyObject* obj, std::vector<double>& into) { return try_copy_integer_buffer(obj, into); });
}
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name) {
    return to_list<std::uint64_t>(
        o, name, [](PyObject* item, const char* n) { return to_u64(item, n); }, "whole numbers",
        [](PyObject* obj, std::vector<std::uint64_t>& into) { return try_copy_count_buffer(obj, into); });
}
std::vector<std::string> to_text_list(PyObject* o, const char* name) {
    return to_list<std::string>(
        o, name, [](PyObject* item, const char* n) { return to_text(item, n); }, "real numbers",
        [](PyObject*, std::vector<std::string>&) { return false; });
}

std::vector<Ref> arg_sequence(PyObject* obj, std::string_view name) {
    return read_sequence_items(obj, name, [](PyObject* item) { return Ref::borrow(item); });
}

std::vector<Ref> arg_number_sequence(PyObject* obj, std::string_view name) {
    check_real_numbers(obj, name);
    return arg_sequence(obj, name);
}

void refuse_as_none_of(PyObject* obj, std::string_view name, std::string_view expected) {
    check_real_numbers(obj, name);
    std::string got = "'" + type_qualname(obj) + "'";
    // A number of the right kind but out of range is shown as itself.
    if (PyLong_Check(obj) || PyFloat_Check(obj)) {
        Ref text = Ref::steal(PyObject_Str(obj));
        Py_ssize_t n = 0;
        const char* c = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
        if (c) got = std::string(c, static_cast<std::size_t>(n));
        PyErr_Clear();
    }
    raise_argument_error(name, "must be " + std::string(expected) + ", not " + got);
}

void refuse_as_no_sequence(PyObject* obj, std::string_view name) {
    raise_wrong_kind(name, obj, "a sequence");
}

Ref positional_item(PyObject* seq, Py_ssize_t i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (item) return item;
    // A mapping (a pandas DataFrame) looks its key up by name: a positional lookup that fails so
    // shows the object is no sequence.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonErrorSet{};
    PyErr_Clear();
    return {};
}

Ref sequence_item(PyObject* seq, Py_ssize_t i, std::string_view name) {
    Ref item = positional_item(seq, i);
    if (!item) refuse_as_no_sequence(seq, name);
    return item;
}

bool is_one_array_item(PyObject* obj) {
    if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    Ref ndim = Ref::steal(PyObject_GetAttrString(obj, "ndim"));
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    return PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 0;
}

bool is_table_of_columns(PyObject* obj) {
    if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    return PyObject_HasAttrString(obj, "columns") == 1 || is_mapping(obj);
}

bool is_item_sequence(PyObject* obj) {
    return !PyUnicode_Check(obj) && PySequence_Check(obj) && !is_one_array_item(obj) &&
           !is_table_of_columns(obj);
}

void check_item_sequence(PyObject* obj, std::string_view name) {
    if (is_one_array_item(obj) || is_table_of_columns(obj)) refuse_as_no_sequence(obj, name);
    // What can be neither indexed nor iterated would fail the reading with the host's "has no len()"
    // or "is not iterable", which names no argument.
    if (!PySequence_Check(obj) && PyObject_HasAttrString(obj, "__iter__") != 1) refuse_as_no_sequence(obj, name);
}

Py_ssize_t checked_sequence_length(PyObject* obj, std::string_view name) {
    if (PyUnicode_Check(obj)) raise_argument_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) refuse_as_no_sequence(obj, name);
    check_item_sequence(obj, name);
    check_buffer_fits(obj);
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PythonErrorSet{};
    return n;
}

Py_ssize_t claimed_length(PyObject* obj) {
    // Lists, tuples, arrays and texts hold what they claim: their readers compare the count as before.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj) ||
        PyObject_CheckBuffer(obj) || !PySequence_Check(obj))
        return -1;
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) PyErr_Clear();
    return n;
}

void check_listed_count(PyObject* obj, std::size_t expected, std::string_view name) {
    if (const Py_ssize_t n = claimed_length(obj); n >= 0) check_value_count(expected, static_cast<std::size_t>(n), name);
}

}  // namespace orvanta::py
