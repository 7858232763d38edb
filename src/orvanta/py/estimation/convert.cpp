/*
 * Converts values between Python and C++ for the estimation classes. The readers take a Python
 * object and an argument name, and a failed conversion leaves by exception with that name in the
 * message. The list readers share one template that applies a scalar reader to each item, with a
 * shortcut for float64 buffers. Labels travel through JSON scalars in both directions, with
 * integers and integral floats brought to one form on the way in. The host functions build new
 * Python objects and return them as owned references.
 */
#include "orvanta/py/estimation/convert.hpp"
#include "orvanta/py/args/arrays.hpp"

#include <cmath>
#include <limits>

#include "orvanta/json/writer.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::estim {

namespace {
// Used to build refusal messages, so a failing str() must not replace the refusal: its error is
// cleared and a question mark stands in.
std::string host_str(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        PyErr_Clear();
        return "?";
    }
    return std::string(c, static_cast<std::size_t>(n));
}
}  // namespace

// A Python error must already be pending, since its type and text are what gets raised again.
void raise_argument_error(const char* name) { raise_pending_argument_error(name); }

void raise_argument_type(const char* name, PyObject* value, const char* expected) {
    // The qualifier is needed: inside this namespace the plain name finds the one-argument
    // function above, which hides the outer one.
    py::raise_argument_error(name, "'" + type_qualname(value) + "' object is not an instance of '" + expected + "'");
}

// Takes what Python itself accepts as a real number, integers included. NaN and infinities pass,
// so a caller that needs finite values has to check for them.
double to_f64(PyObject* o, const char* name) {
    // NumPy's complex scalars convert by dropping the imaginary part; refuse them as the host refuses complex.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyComplex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_qualname(o).c_str());
        raise_argument_error(name);
    }
    double v = PyFloat_AsDouble(o);
    // A result of -1.0 is also a legitimate value; only a pending error tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) raise_argument_error(name);
    return v;
}

// Accepts integers and objects with an index method, such as NumPy integers. True and False are
// refused although bool is a subclass of int, and so is 3.0, since a float has no index method.
std::uint64_t to_u64(PyObject* o, const char* name) {
    if (PyBool_Check(o) || !PyLong_Check(o)) {
        if (!PyBool_Check(o) && PyIndex_Check(o)) {
            Ref i = Ref::steal(PyNumber_Index(o));
            if (!i) raise_argument_error(name);
            // The index call yields an int, so the recursion goes one level deep at most.
            return to_u64(i.get(), name);
        }
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_qualname(o).c_str());
        raise_argument_error(name);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The marker equals the largest 64-bit count, 18446744073709551615, which is valid input,
    // hence the second test. Negative or larger integers leave an OverflowError pending.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_argument_error(name);
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_u64(o, name);
}

bool to_bool(PyObject* o, const char* name) {
    // Truthiness is not enough: 1, 0 and NumPy's own booleans are refused.
    if (!PyBool_Check(o)) raise_argument_type(name, o, "bool");
    return o == Py_True;
}

std::string to_text(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_argument_type(name, o, "str");
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    // Text with a lone surrogate has no UTF-8 form and fails here.
    if (!c) raise_argument_error(name);
    return std::string(c, static_cast<std::size_t>(n));
}

template <std::size_t N>
std::array<double, N> to_tuple(PyObject* o, const char* name) {
    if (!PyTuple_Check(o)) raise_argument_type(name, o, "tuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != static_cast<Py_ssize_t>(N))
        raise_host(PyExc_TypeError, std::string("argument '") + name + "': expected tuple of size " +
                                        std::to_string(N) + ", got " + std::to_string(n));
    std::array<double, N> out{};
    // The tuple lends its items, so they are not wrapped in an owning reference.
    for (std::size_t i = 0; i < N; ++i) out[i] = to_f64(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)), name);
    return out;
}
// The template body lives in this source file, so other files can link only the sizes instantiated
// here. A new size needs its own line.
template std::array<double, 2> to_tuple<2>(PyObject*, const char*);
template std::array<double, 3> to_tuple<3>(PyObject*, const char*);

namespace {
template <class T, class F>
std::vector<T> to_list(PyObject* o, const char* name, F item) {
    // Both types are sequences and would otherwise be taken apart: "ab" would become the texts "a"
    // and "b", and the bytes of "AB" the numbers 65 and 66.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        raise_argument_error(name);
    }
    check_buffer_fits(o);
    if (has_complex_dtype(o)) {
        PyErr_SetString(PyExc_TypeError, "complex numbers cannot be read as real numbers");
        raise_argument_error(name);
    }
    // Lists and tuples are used as they are; another iterable, such as a generator, is first
    // collected into a list.
    Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
    if (!seq) raise_argument_error(name);
    const Py_ssize_t n = PySequence_Size(seq.get());
    if (n < 0) raise_argument_error(name);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Takes an owned reference, because converting an item may run Python code that drops it
        // from the list.
        Ref it = check(PySequence_GetItem(seq.get(), i));
        out.push_back(item(it.get(), name));
    }
    return out;
}
}  // namespace

std::vector<double> to_f64_list(PyObject* o, const char* name) {
    // A float64 array is copied whole: item by item it would first become a list of Python floats.
    std::vector<double> out;
    // Bytes also expose a buffer, so they are sent past the shortcut to the refusal in to_list.
    if (!PyBytes_Check(o) && try_copy_f64_buffer(o, out)) return out;
    return to_list<double>(o, name, to_f64);
}
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* name) {
    return to_list<std::uint64_t>(o, name, to_u64);
}
std::vector<std::string> to_text_list(PyObject* o, const char* name) {
    return to_list<std::string>(o, name, to_text);
}

json::Value to_label(PyObject* o, const char* prefix) {
    if (o == Py_None) return json::Value::null();
    // Must precede the integer test, which True and False would pass as well.
    if (PyBool_Check(o)) return json::Value::boolean(o == Py_True);
    if (PyUnicode_Check(o)) return json::Value::string(to_text(o, "label"));
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
            // The sign alone picks the kind, so equal integers get the same JSON form: 7 is
            // unsigned and -7 signed.
            return v >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(v)) : json::Value::signed_integer(v);
        }
        // Above the signed range there is a second try as unsigned: 9223372036854775808 fits,
        // while 18446744073709551616 does not and is refused. Integers below the signed range go
        // straight to the refusal.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json::Value::unsigned_integer(u);
            PyErr_Clear();
        }
        raise_invalid(std::string(prefix) + host_str(o));
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AsDouble(o);
        if (std::isnan(d)) return json::Value::null();
        if (!std::isfinite(d)) raise_invalid(std::string(prefix) + host_str(o));
        // Below this bound a double holds integers exactly, so 3.0 becomes the same label as 3 and
        // nothing is lost. A value such as 1e16 or 2.5 stays a float.
        if (d == std::floor(d) && std::fabs(d) < 9e15) {
            const auto i = static_cast<long long>(d);
            return i >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(i)) : json::Value::signed_integer(i);
        }
        return json::Value::number(d);
    }
    if (PyIndex_Check(o)) {
        Ref i = Ref::steal(PyNumber_Index(o));
        if (!i) throw PythonErrorSet{};
        return to_label(i.get(), prefix);
    }
    raise_invalid(std::string(prefix) + host_str(o));
}

Ref label_to_host(const json::Value& label) {
    switch (label.kind()) {
        case json::Value::Kind::Null:
            return host_none();
        case json::Value::Kind::Bool:
            return host_bool(label.as_bool());
        case json::Value::Kind::Unsigned:
            // Beyond the signed 64-bit range a label comes back as a float, as fitted domain labels do.
            if (label.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return host_float(static_cast<double>(label.as_unsigned()));
            return check(PyLong_FromUnsignedLongLong(label.as_unsigned()));
        case json::Value::Kind::Signed:
            return check(PyLong_FromLongLong(label.as_signed()));
        case json::Value::Kind::Float:
            return host_float(label.as_double());
        case json::Value::Kind::String:
            return host_text(label.as_string());
        // An array or object does not fail here but comes back as its JSON text;
        // domain_label_to_py refuses those kinds beforehand.
        default:
            return check(PyUnicode_FromString(json::to_text(label).c_str()));
    }
}

std::string label_text(const json::Value& label) { return json::to_text(label); }

Ref domain_label_to_py(const json::Value& label) {
    switch (label.kind()) {
        case json::Value::Kind::Unsigned:
        case json::Value::Kind::Bool:
        case json::Value::Kind::Signed:
        case json::Value::Kind::Float:
        case json::Value::Kind::String:
            return label_to_host(label);
        // Null lands here too, although label_to_host would turn it into None.
        default:
            raise_invalid("unexpected domain label " + json::to_text(label));
    }
}

Ref host_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref host_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref host_optional_u64(const std::optional<std::uint64_t>& v) { return v ? host_u64(*v) : host_none(); }
Ref host_text(const std::string& s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// None, True and False are shared objects, so these take a further reference instead of adopting a
// new one.
Ref host_none() { return Ref::borrow(Py_None); }
Ref host_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

template <std::size_t N>
Ref host_tuple(const std::array<double, N>& v) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(N)));
    // The tuple takes over the item's reference even when the call fails, so the Ref must give it
    // up with release.
    for (std::size_t i = 0; i < N; ++i) check_status(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), host_float(v[i]).release()));
    return t;
}
template Ref host_tuple<2>(const std::array<double, 2>&);
template Ref host_tuple<3>(const std::array<double, 3>&);

}  // namespace orvanta::py::estim
