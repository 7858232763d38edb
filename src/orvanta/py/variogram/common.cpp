/*
 * Turns Python arguments into C++ values for the variogram bindings and C++ results back into
 * Python objects. The `try_` conversions answer false for a value of the wrong kind, and the
 * `arg_` ones build on them to raise an error naming the argument. Nearly all of it calls the
 * Python API, so the caller must hold the GIL.
 */
#include "orvanta/py/variogram/common.hpp"

#include <cstdio>

#include "orvanta/py/args/arrays.hpp"

namespace orvanta::py::vario {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Through unsigned char, bytes of 0x80 and above compare as large numbers, so the parts of
        // multi-byte UTF-8 characters are copied unchanged instead of counting as control
        // characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Anything Python can turn into a float is accepted, such as an int or an object with `__float__`.
// On failure `out` keeps its old value.
bool try_f64(PyObject* obj, double& out) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is also an ordinary result, so only a pending Python error tells a failure from a real
    // -1.0.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

bool try_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return false;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    // A str holding a lone surrogate has no UTF-8 form. That is not a wrong kind of value, so
    // Python's own exception is passed on instead of returning false.
    if (!s) throw PythonErrorSet{};
    // Copying by length keeps a text with NUL characters inside whole.
    out.assign(s, static_cast<std::size_t>(len));
    return true;
}

double arg_f64(PyObject* obj, std::string_view name) {
    double v = 0.0;
    if (!try_f64(obj, v))
        raise_argument_error(name, "'" + type_qualname(obj) + "' object cannot be converted to 'float'");
    return v;
}

std::string arg_text(PyObject* obj, std::string_view name) {
    std::string s;
    if (!try_text(obj, s))
        raise_argument_error(name, "'" + type_qualname(obj) + "' object cannot be converted to 'str'");
    return s;
}

// Only real booleans pass: 0, 1 or None is refused, not judged by its truth value.
bool arg_bool(PyObject* obj, std::string_view name) {
    if (PyBool_Check(obj)) return obj == Py_True;
    // NumPy booleans: their type is numpy.bool_ (numpy.bool from NumPy 2).
    const std::string type = type_qualname(obj);
    // Another library may also name a type `bool`, so the module has to be numpy as well.
    if (type == "bool_" || type == "bool") {
        Ref module =
            Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
        std::string m;
        if (module && try_text(module.get(), m) && m == "numpy") {
            const int t = PyObject_IsTrue(obj);
            if (t < 0) throw PythonErrorSet{};
            return t != 0;
        }
        // A failed `__module__` lookup leaves an error pending, which must go before the argument
        // error is raised.
        PyErr_Clear();
    }
    raise_argument_error(name, "'" + type + "' object cannot be converted to 'bool'");
}

std::uint64_t arg_u64(PyObject* obj, std::string_view name) {
    // bool is a subclass of int, so it is sent into this branch to be refused; other types with
    // `__index__`, such as NumPy integers, are converted and read by the second call.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (!index || PyBool_Check(obj)) {
            PyErr_Clear();
            raise_argument_error(name,
                                 "'" + type_qualname(obj) + "' object cannot be interpreted as an integer");
        }
        return arg_u64(index.get(), name);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The marker value equals 2^64 - 1, itself a valid argument, so the pending error decides.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_argument_error(name, "can't convert negative int to unsigned");
    }
    return v;
}

namespace {

// Takes a tuple of exactly N numbers; a list is refused even when its length fits. Items are
// borrowed from the tuple.
template <std::size_t N>
std::array<double, N> tuple_of(PyObject* obj, std::string_view name) {
    if (!PyTuple_Check(obj))
        raise_argument_error(name, "'" + type_qualname(obj) + "' object is not an instance of 'tuple'");
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != static_cast<Py_ssize_t>(N))
        raise_argument_error(name, "expected tuple of length " + std::to_string(N) +
                                       ", but got tuple of length " + std::to_string(n));
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyTuple_GetItem(obj, static_cast<Py_ssize_t>(i));
        if (!try_f64(item, out[i]))
            raise_argument_error(name, "'" + type_qualname(item) + "' object cannot be converted to 'float'");
    }
    return out;
}

}  // namespace

std::array<double, 2> arg_pair(PyObject* obj, std::string_view name) { return tuple_of<2>(obj, name); }
std::array<double, 3> arg_triple(PyObject* obj, std::string_view name) { return tuple_of<3>(obj, name); }

std::vector<Ref> arg_sequence(PyObject* obj, std::string_view name) {
    // A str is a sequence of its characters and would pass the next test, so it is refused first.
    if (PyUnicode_Check(obj)) raise_argument_error(name, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj))
        raise_argument_error(name, "'" + type_qualname(obj) + "' object cannot be converted to 'Sequence'");
    check_buffer_fits(obj);
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PythonErrorSet{};
    std::vector<Ref> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(check(PySequence_GetItem(obj, i)));
    return out;
}

Ref to_py_float(double v) { return check(PyFloat_FromDouble(v)); }

Ref to_py_text(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A missing text becomes None, while an empty one stays an empty str.
Ref to_py_optional_text(const std::optional<std::string>& s) {
    if (!s) return Ref::borrow(Py_None);
    return to_py_text(*s);
}

Ref to_numpy(const std::vector<double>& values) {
    std::vector<double> copy(values);
    // The size is read before the vector is moved from, after which it can no longer be relied on.
    const auto n = static_cast<Py_ssize_t>(copy.size());
    return numpy_from_f64(std::move(copy), {n});
}

// For example, name "b" with 3 expected and 2 given reads "b: expected 3 values, got 2".
void raise_count(std::string_view name, std::size_t expected, std::size_t got) {
    raise_invalid(std::string(name) + ": expected " + std::to_string(expected) + " values, got " +
                  std::to_string(got));
}

}  // namespace orvanta::py::vario
