/*
 * Reads arguments that accept several forms, such as a number or a sequence of numbers, into
 * variant types. Each extract function hands extract_enum an ordered list of readers built from
 * the field_ helpers. A helper that cannot read its object throws FieldFailure with no Python
 * error left pending, and extract_enum then tries the next form. Other exceptions are not caught
 * there and end the whole read. The order of the forms matters where one object could satisfy two
 * of them. The decode functions at the end turn stored floats, kept as numbers or as special
 * texts, back into doubles.
 */
#include "orvanta/py/args/enums.hpp"
#include "orvanta/py/args/arrays.hpp"

#include <algorithm>
#include <limits>

#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {
namespace {

// Why one field of a variant did not read, as "{Type}: {message}".
struct FieldFailure {
    std::string reason;
};

// Takes the pending Python error and returns it as text, leaving none pending: a ValueError with
// the message "bad" gives "ValueError: bad". "TypeError" stands in when no type name can be read.
std::string take_python_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // PyErr_Fetch may deliver a bare message or arguments as the value; normalizing makes it an
    // exception instance, so that str() gives its message.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = "TypeError";
    if (type) {
        Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
        std::string n;
        if (name && try_as_text(name.get(), n)) out = n;
    }
    if (value) {
        Ref text = Ref::steal(PyObject_Str(value));
        std::string t;
        if (text && try_as_text(text.get(), t) && !t.empty()) out += ": " + t;
    }
    // The name and text lookups above can fail and set an error of their own, which must not
    // outlive this function. The three fetched references are owned here and need releasing.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

// An object that only looks like numbers (check_real_numbers) fails the field.
void field_real(PyObject* obj) {
    if (const char* what = unreal_numbers(obj))
        throw FieldFailure{"TypeError: " + std::string(what) + " cannot be read as real numbers"};
}

double field_f64(PyObject* obj) {
    field_real(obj);
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so PyErr_Occurred has to
    // decide.
    if (v == -1.0 && PyErr_Occurred()) throw FieldFailure{take_python_error()};
    return v;
}

bool field_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return obj == Py_True;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    std::string n;
    // Matching the type by name admits NumPy's boolean scalar without needing its headers. Plain
    // integers fail here, so 1 and 0 are not read as flags.
    if (name && try_as_text(name.get(), n) && (n == "bool_" || n == "bool")) {
        const int t = PyObject_IsTrue(obj);
        if (t < 0) throw FieldFailure{take_python_error()};
        return t != 0;
    }
    // A failed name lookup may have left an error pending; it is cleared before the C++ failure is
    // thrown.
    PyErr_Clear();
    throw FieldFailure{"TypeError: " + wrong_kind_text(obj, "a bool")};
}

// Reads a sequence item by item; the element type is whatever `item` returns. One item that fails
// makes the whole list fail, since its FieldFailure is not caught here.
template <class Item>
auto field_list(PyObject* obj, Item&& item) {
    using T = decltype(item(obj));
    // A str passes PySequence_Check, so without this test a text would be read letter by letter.
    if (PyUnicode_Check(obj)) throw FieldFailure{"TypeError: Can't extract `str` to `Vec`"};
    const std::string no_sequence = "TypeError: " + wrong_kind_text(obj, "a sequence");
    if (!PySequence_Check(obj)) throw FieldFailure{no_sequence};
    check_buffer_fits(obj);
    field_real(obj);
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw FieldFailure{take_python_error()};
    std::vector<T> out;
    // A sequence may claim more items than it holds: reserve a bounded amount and grow with the items.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref x;
        try {
            x = positional_item(obj, i);
        } catch (const PythonErrorSet&) {
            // The pending Python error is converted, so the next form starts with a clean error
            // state.
            throw FieldFailure{take_python_error()};
        }
        // A mapping (a pandas DataFrame) fails its positional lookup: it is no sequence.
        if (!x) throw FieldFailure{no_sequence};
        out.push_back(item(x.get()));
    }
    return out;
}

// A HostRaise is turned into a FieldFailure because extract_enum moves on to the next form for
// that type alone.
Quantity field_quantity(PyObject* obj) {
    try {
        return Quantity::extract(obj, "buffer");
    } catch (const HostRaise& e) {
        throw FieldFailure{"TypeError: " + e.message};
    }
}

// Takes a tuple of exactly two numbers; a list of two is refused. Braces evaluate left to right,
// so the first item's failure comes before the second's.
std::array<double, 2> field_pair(PyObject* obj) {
    if (!PyTuple_Check(obj))
        throw FieldFailure{"TypeError: " + wrong_kind_text(obj, "a tuple")};
    const Py_ssize_t n = PyTuple_Size(obj);
    if (n != 2)
        throw FieldFailure{"ValueError: expected tuple of length 2, but got tuple of length " + std::to_string(n)};
    return {field_f64(PyTuple_GetItem(obj, 0)), field_f64(PyTuple_GetItem(obj, 1))};
}

// Tries the variants in order; each is (name, reader). The first that reads is the result; when none
// does, the argument is refused in the words of `expected`.
template <class Result, class... Variants>
Result extract_enum(std::string_view name, std::string_view expected, PyObject* obj, Variants&&... variants) {
    std::optional<Result> out;
    auto attempt = [&](const auto& variant) {
        // The fold below calls attempt for every form; this return makes the calls after the first
        // success do nothing.
        if (out) return;
        try {
            out.emplace(variant.second(obj));
        } catch (const FieldFailure&) {
        }
    };
    (attempt(variants), ...);
    if (out) return std::move(*out);
    refuse_as_none_of(obj, name, expected);
}

template <class F>
std::pair<const char*, F> variant(const char* name, F f) {
    return {name, f};
}

std::uint64_t field_u64(PyObject* obj) {
    field_real(obj);
    // PyNumber_Index refuses floats, so 2.0 does not pass as a count, where a plain int conversion
    // would accept it.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) throw FieldFailure{take_python_error()};
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The largest 64-bit value equals the error mark, so it is accepted when no error is pending.
    // A negative number or one above 64 bits sets an OverflowError and fails.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw FieldFailure{take_python_error()};
    return v;
}

PerAxis read_per_axis(PyObject* obj, std::string_view name) {
    return extract_enum<PerAxis>(
        name, "a number or a sequence of numbers", obj,
        variant("One", [](PyObject* o) { return PerAxis{field_f64(o)}; }),
        variant("Each", [](PyObject* o) { return PerAxis{field_list(o, field_f64)}; }));
}

}  // namespace

PerAxis extract_per_axis(PyObject* obj, std::string_view name) { return read_per_axis(obj, name); }

// One count serves all three axes, so 5 gives {5, 5, 5}, while [4, 4, 2] is taken axis by axis. A
// sequence of any other length fails its form, and the argument is refused.
Discretization extract_mesh_discretization(PyObject* obj, std::string_view name) {
    return extract_enum<Discretization>(
        name, "a whole number >= 0 or a sequence of three of them", obj,
        variant("All",
                [](PyObject* o) {
                    const std::uint64_t n = field_u64(o);
                    return Discretization{{n, n, n}};
                }),
        variant("Axes", [](PyObject* o) {
            const auto n = field_list(o, field_u64);
            if (n.size() != 3)
                throw FieldFailure{"ValueError: expected a sequence of length 3 (got " + std::to_string(n.size()) + ")"};
            return Discretization{{n[0], n[1], n[2]}};
        }));
}

// A text is read as a single quantity by the first form. One that is no quantity cannot slip into
// the second, because field_list refuses str.
Buffer extract_buffer(PyObject* obj, std::string_view name) {
    return extract_enum<Buffer>(
        name, "a number, a text such as '150 ft' or a sequence of them", obj,
        variant("One", [](PyObject* o) { return Buffer{field_quantity(o)}; }),
        variant("Each", [](PyObject* o) { return Buffer{field_list(o, field_quantity)}; }));
}

// The flag form must come first: Python's bool is a subclass of int, so the number form would read
// True as a step of 1.0.
Snap extract_snap(PyObject* obj, std::string_view name) {
    return extract_enum<Snap>(name, "a bool, a number or a sequence of numbers", obj,
                              variant("Flag", [](PyObject* o) { return Snap{field_bool(o)}; }),
                              variant("Step", [](PyObject* o) {
                                  try {
                                      return Snap{read_per_axis(o, "snap")};
                                  } catch (const HostRaise& e) {
                                      // Without this conversion the nested refusal would leave
                                      // extract_enum with the wording for steps alone, and not
                                      // list the bool among the accepted forms.
                                      throw FieldFailure{"TypeError: " + e.message};
                                  }
                              }));
}

// A number such as 1 fits neither form: field_bool refuses it, and an int is no sequence.
Closed extract_closed(PyObject* obj, std::string_view name) {
    return extract_enum<Closed>(name, "a bool or a sequence of bools", obj,
                                variant("All", [](PyObject* o) { return Closed{field_bool(o)}; }),
                                variant("Each",
                                        [](PyObject* o) { return Closed{field_list(o, field_bool)}; }));
}

// A number gives a fixed limit and a tuple such as (2, 8) a range. The two ends are kept in the
// order given and not compared.
Limit extract_limit(PyObject* obj, std::string_view name) {
    return extract_enum<Limit>(name, "a number or a tuple of two numbers", obj,
                               variant("Fixed", [](PyObject* o) { return Limit{field_f64(o)}; }),
                               variant("Between", [](PyObject* o) { return Limit{field_pair(o)}; }));
}

// Numbers pass through unchanged. The texts are matched exactly, case included, so "NaN" decodes
// and "nan" is refused.
double decode_stored_float(const StoredFloat& f) {
    if (const double* v = std::get_if<double>(&f.value)) return *v;
    const std::string& s = std::get<std::string>(f.value);
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
    raise_invalid(s + " is not a number");
}

// `a` is decoded first, so when neither text is valid the refusal quotes `a`.
std::array<double, 2> decode_float_pair(const StoredFloat& a, const StoredFloat& b) {
    const double x = decode_stored_float(a);
    return {x, decode_stored_float(b)};
}

// One entry that does not decode raises, so no partial list is returned.
std::vector<double> decode_stored_floats(const std::vector<StoredFloat>& values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(decode_stored_float(v));
    return out;
}

}  // namespace orvanta::py
