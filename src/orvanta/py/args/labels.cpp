/*
 * Converts labels between Python objects, JSON scalars and Label records, and matches the labels
 * given to a fitted object with its fitted domains. Both to_label and label_json store whole
 * numbers as Unsigned when they are zero or more and as Signed when negative, so one number has
 * one form. match_predict_domains relies on this, because it compares the JSON texts of the two
 * sides.
 */
#include "orvanta/py/args/labels.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <limits>

#include "orvanta/json/writer.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

json::Value to_label(PyObject* o, const char* prefix) {
    if (o == Py_None) return json::Value::null();
    // Has to come before the integer test: bool is a subclass of int, so True would otherwise
    // become 1.
    if (PyBool_Check(o)) return json::Value::boolean(o == Py_True);
    if (PyUnicode_Check(o)) return json::Value::string(to_text(o, "label"));
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0) {
            // -1 is also a valid value, so only a pending error tells failure from the label -1.
            if (v == -1 && PyErr_Occurred()) throw PythonErrorSet{};
            return v >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(v)) : json::Value::signed_integer(v);
        }
        // Values from 2^63 to 2^64 - 1 still fit unsigned. The largest equals the error value, so
        // the pending error decides again; it is cleared before the refusal is worded.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json::Value::unsigned_integer(u);
            PyErr_Clear();
        }
        raise_invalid(std::string(prefix) + str_of(o, "?"));
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AsDouble(o);
        if (std::isnan(d)) return json::Value::null();
        if (!std::isfinite(d)) raise_invalid(std::string(prefix) + str_of(o, "?"));
        // Below 9e15, which is under 2^53, doubles hold whole numbers exactly and the cast can't
        // overflow: 3.0 becomes 3 and -0.0 becomes 0, while 2.5 and 1e16 stay floats.
        if (d == std::floor(d) && std::fabs(d) < 9e15) {
            const auto i = static_cast<long long>(d);
            return i >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(i)) : json::Value::signed_integer(i);
        }
        return json::Value::number(d);
    }
    // A masked item is no label its value could stand for.
    if (PyIndex_Check(o) && !unreal_numbers(o)) {
        // Reads integer-like objects such as NumPy integer scalars. The result is an int, so the
        // second call ends in one of the branches above.
        Ref i = Ref::steal(PyNumber_Index(o));
        if (!i) throw PythonErrorSet{};
        return to_label(i.get(), prefix);
    }
    raise_invalid(std::string(prefix) + str_of(o, "?"));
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
            // Arrays and objects come back as a str holding their JSON text; domain_label_to_py
            // refuses them before they get here.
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

json::Value label_json(const Label& l) {
    switch (l.kind) {
        case Label::Kind::Missing:
            return json::Value::null();
        case Label::Kind::Bool:
            return json::Value::boolean(l.b);
        case Label::Kind::Int:
            // Split by sign as in to_label, so a label read either way has the same kind and text.
            return l.i >= 0 ? json::Value::unsigned_integer(static_cast<std::uint64_t>(l.i))
                            : json::Value::signed_integer(l.i);
        case Label::Kind::Float:
            return json::Value::number(l.f);
        case Label::Kind::Text:
            return json::Value::string(l.text);
    }
    // A kind not listed above reads as missing.
    return json::Value::null();
}

std::optional<std::vector<std::optional<std::uint32_t>>> match_predict_domains(
    PyObject* labels, const std::optional<std::vector<json::Value>>& fitted, std::size_t n, const char* method) {
    // A null `labels` means that no domains were given. Both sides must have domains or both must
    // lack them; a mismatch is refused either way.
    if (!labels) {
        if (fitted) raise_invalid(std::string("fitted with domains; ") + method + " needs domains too");
        return std::nullopt;
    }
    if (!fitted) raise_invalid(std::string("fitted without domains; ") + method + " takes none");
    std::vector<std::string> texts;
    texts.reserve(fitted->size());
    // A text's position in this list is the domain's code, so the fitted order must be kept.
    for (const json::Value& d : *fitted) texts.push_back(label_text(d));
    auto code_of = [&](const Label& l) -> std::optional<std::uint32_t> {
        // JSON text keeps kinds apart: the string "1" is written with quotes and the integer 1
        // without, so they don't match. If two fitted texts were equal, the first would win.
        const std::string t = label_text(label_json(l));
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == t) return static_cast<std::uint32_t>(i);
        return std::nullopt;
    };
    auto read = [](PyObject* item) { return extract_present_label(item, "domains"); };
    std::vector<std::optional<std::uint32_t>> codes;
    // Bytes would be read as their character codes, a masked array without its mask.
    check_real_numbers(labels, "domains", "labels");
    // Must precede the iteration, which for a DataFrame would yield column names as if they were
    // labels.
    if (is_table_of_columns(labels)) refuse_as_no_sequence(labels, "domains");
    Ref iter;
    // A str can be iterated, but here it is one label and not a list of characters. Other objects
    // that refuse iteration are also taken as one label, so that error is dropped.
    if (!PyUnicode_Check(labels)) {
        iter = Ref::steal(PyObject_GetIter(labels));
        if (!iter) PyErr_Clear();
    }
    if (!iter) {
        // One label stands for all n items: with fitted domains "a" and "b", the label "b" and n =
        // 3 give codes {1, 1, 1}.
        codes.assign(n, code_of(read(labels)));
        return codes;
    }
    // A sized input of the wrong length is refused before its labels are read one by one.
    if (const Py_ssize_t size = PyObject_Size(labels); size >= 0)
        check_value_count(n, static_cast<std::size_t>(size), "domains");
    else
        PyErr_Clear();
    codes.reserve(n);
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) codes.push_back(code_of(read(item.get())));
    // PyIter_Next returns null both at the end and on failure, so the error has to be checked
    // before the codes are trusted.
    if (PyErr_Occurred()) throw PythonErrorSet{};
    // Counted again after reading, since a generator reports no length and a sized object may
    // yield a different number of items than it claims.
    check_value_count(n, codes.size(), "domains");
    return codes;
}

}  // namespace orvanta::py
