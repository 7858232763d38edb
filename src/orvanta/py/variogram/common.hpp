#pragma once

// Argument conversions and small helpers shared by the variogram classes and functions.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::vario {


// A text in double quotes, with a backslash before '"' and '\\' and escapes for control characters,
// as messages show names the user gave.
std::string quoted(std::string_view text);

// Conversions of one argument; a value of the wrong kind raises the argument error naming it.
double arg_f64(PyObject* obj, std::string_view name);
std::string arg_text(PyObject* obj, std::string_view name);
bool arg_bool(PyObject* obj, std::string_view name);
std::uint64_t arg_u64(PyObject* obj, std::string_view name);
std::array<double, 2> arg_pair(PyObject* obj, std::string_view name);
std::array<double, 3> arg_triple(PyObject* obj, std::string_view name);
// Items of a sequence; a text is refused with "Can't extract `str` to `Vec`".
std::vector<Ref> arg_sequence(PyObject* obj, std::string_view name);

// Converting `obj` without raising: false (error cleared) when it has no such form.
bool try_f64(PyObject* obj, double& out);
bool try_text(PyObject* obj, std::string& out);

// Results.
Ref to_py_float(double v);
Ref to_py_text(std::string_view s);
Ref to_py_optional_text(const std::optional<std::string>& s);
template <std::size_t N>
Ref to_py_tuple(const std::array<double, N>& values) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i)
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), to_py_float(values[i]).release());
    return t;
}
// A new one-dimensional float64 NumPy array holding the values.
Ref to_numpy(const std::vector<double>& values);

// "{}: expected {} values, got {}".
[[noreturn]] void raise_count(std::string_view name, std::size_t expected, std::size_t got);

}  // namespace orvanta::py::vario
