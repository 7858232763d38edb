#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "orvanta/base/error.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// Thrown when a Python exception is already set; the entry runner leaves it in place.
struct PythonErrorSet {};

// Thrown to raise an exception of `orvanta.errors` by class name with a message.
struct OrvantaRaise {
    ErrorClass cls;
    std::string message;
};

// Thrown to raise one of the interpreter's own exception types (TypeError, RuntimeError, ...).
struct HostRaise {
    PyObject* type;  // borrowed: a built-in exception type
    std::string message;
};

// Throws PythonErrorSet when `o` is null (a failed C API call), otherwise returns it as a Ref.
inline Ref check(PyObject* o) {
    if (!o) throw PythonErrorSet{};
    return Ref::steal(o);
}
inline void check_status(int status) {
    if (status < 0) throw PythonErrorSet{};
}

[[noreturn]] inline void raise_invalid(std::string message) {
    throw OrvantaRaise{ErrorClass::InvalidInput, std::move(message)};
}
[[noreturn]] inline void raise_host(PyObject* type, std::string message) {
    throw HostRaise{type, std::move(message)};
}
// The binding layer's error for an argument it cannot convert: "argument '{name}': {why}".
[[noreturn]] inline void raise_argument_error(std::string_view name, std::string_view why,
                                              PyObject* type = PyExc_TypeError) {
    throw HostRaise{type, "argument '" + std::string(name) + "': " + std::string(why)};
}

// The binding layer's error for an argument whose conversion left a Python error pending: the same
// type with "argument '{name}': " before its text, the original as its cause. A type that cannot be
// made from one message (UnicodeEncodeError) gives its nearest base type that can.
[[noreturn]] void raise_pending_argument_error(std::string_view name);
// The binding layer's error for an argument that is not an instance of a class of the module:
// "argument '{name}': '{type}' object is not an instance of '{expected}'", or for None
// "argument '{name}': 'None' is not an instance of '{expected}'".
[[noreturn]] void raise_argument_type(std::string_view name, PyObject* value, const char* expected);
// The same for one of the host's own types (str, tuple, ...), where None is named by its type too.
[[noreturn]] void raise_argument_host_type(std::string_view name, PyObject* value, const char* expected);

// The text of a value of the wrong kind of the host's own: "must be {what}, not '{type}'", `what` in
// plain words ("a str", "a tuple", "a dict", "a number", "bytes", "a sequence").
std::string wrong_kind_text(PyObject* value, std::string_view what);
// The same as the binding layer's error: "argument '{name}': must be {what}, not '{type}'".
[[noreturn]] void raise_wrong_kind(std::string_view name, PyObject* value, std::string_view what);

const char* error_class_name(ErrorClass cls);

// Sets the Python error for an `orvanta.errors` class looked up by name on every call: the class is
// called with the message as its only argument. Failures of the import or lookup replace the error.
void raise_orvanta_error(const char* class_name, const std::string& message);

// Qualified name of an object's type, for "'{}' object is not an instance of '{}'" messages.
std::string type_qualname(PyObject* o);
[[noreturn]] void raise_not_instance(PyObject* o, const char* class_name);

// Sets the current C++ exception as the Python error. Call only inside a catch block.
void set_python_error_from_current_exception() noexcept;

}  // namespace orvanta::py
