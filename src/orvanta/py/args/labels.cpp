#include "orvanta/py/args/labels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

namespace {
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

json::Value to_label(PyObject* o, const char* prefix) {
    if (o == Py_None) return json::Value::null();
    if (PyBool_Check(o)) return json::Value::boolean(o == Py_True);
    if (PyUnicode_Check(o)) return json::Value::string(to_text(o, "label"));
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
            return v >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(v)) : json::Value::signed_integer(v);
        }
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
        default:
            raise_invalid("unexpected domain label " + json::to_text(label));
    }
}

}  // namespace orvanta::py
