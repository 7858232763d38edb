#pragma once

// Conversions of argument values for the estimation classes. A value that does not convert raises the
// host's TypeError (OverflowError for a negative count) with the argument's name in front.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::estim {

// Re-raises the pending host error as "argument '{name}': {text}" of the same type.
[[noreturn]] void raise_argument_error(const char* name);
[[noreturn]] void raise_argument_type(const char* name, PyObject* value, const char* expected);

double to_f64(PyObject* o, const char* name);
std::uint64_t to_u64(PyObject* o, const char* name);
std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
std::string to_text(PyObject* o, const char* name);
// A tuple (not a list) of exactly N numbers.
template <std::size_t N>
std::array<double, N> to_tuple(PyObject* o, const char* name);
// A sequence of numbers or counts; a text is refused.
std::vector<double> to_f64_list(PyObject* o, const char* name);
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name);
std::vector<std::string> to_text_list(PyObject* o, const char* name);

// One domain label as a JSON scalar: None or NaN missing (null), bool, int, float (integral floats
// below 9e15 become integers) or text. Anything else, infinities included, fails with `prefix`
// followed by the value's str().
json::Value to_label(PyObject* o, const char* prefix);
// The host value of a label: None, bool, int, float or str.
Ref label_to_host(const json::Value& label);
// A fitted domain label as a host value; an unsigned integer beyond the signed range becomes a
// float, and a value that is no label (null, an array) is refused.
Ref domain_label_to_py(const json::Value& label);
// A label's text in messages: its JSON text.
std::string label_text(const json::Value& label);

Ref host_float(double v);
Ref host_u64(std::uint64_t v);
Ref host_optional_u64(const std::optional<std::uint64_t>& v);
Ref host_text(const std::string& s);
Ref host_none();
Ref host_bool(bool b);
template <std::size_t N>
Ref host_tuple(const std::array<double, N>& v);

}  // namespace orvanta::py::estim
