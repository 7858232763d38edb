#include "orvanta/py/args/arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <limits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <memory>
#include <optional>

#include "orvanta/base/memory_figures.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/memory.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/py/frame/args.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

Ref import_numpy() { return check(PyImport_ImportModule("numpy")); }

namespace {

// A tuple of the host's types named `names` in `module`, looked up once: standard types live as long as
// the process, so the reference is kept. Null (error cleared) when the lookup fails; it is tried again.
PyObject* host_types(PyObject*& cell, const char* module, std::initializer_list<const char*> names) {
    if (cell) return cell;
    Ref m = Ref::steal(PyImport_ImportModule(module));
    Ref tuple = m ? Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size()))) : Ref{};
    Py_ssize_t i = 0;
    for (const char* name : names) {
        if (!tuple) break;
        PyObject* type = PyObject_GetAttrString(m.get(), name);
        if (!type) tuple = Ref{};
        else PyTuple_SetItem(tuple.get(), i++, type);
    }
    if (!tuple) {
        PyErr_Clear();
        return nullptr;
    }
    cell = tuple.release();
    return cell;
}

bool is_instance_of(PyObject* obj, PyObject* types) {
    if (!types) return false;
    const int r = PyObject_IsInstance(obj, types);
    if (r < 0) PyErr_Clear();
    return r == 1;
}

}  // namespace

bool is_host_date(PyObject* obj) {
    static PyObject* cell = nullptr;
    return is_instance_of(obj, host_types(cell, "datetime", {"date", "timedelta"}));
}

bool is_mapping(PyObject* obj) {
    static PyObject* cell = nullptr;
    return PyDict_Check(obj) || is_instance_of(obj, host_types(cell, "collections.abc", {"Mapping"}));
}

namespace {

// The one-letter kind of an object's `dtype` (a NumPy array or scalar, a pandas column), or 0.
char dtype_kind(PyObject* obj) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(obj, "dtype"));
    if (!dtype) {
        PyErr_Clear();
        return 0;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind || !PyUnicode_Check(kind.get())) {
        PyErr_Clear();
        return 0;
    }
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(kind.get(), &n);
    if (!k) {
        PyErr_Clear();
        return 0;
    }
    return n == 1 ? k[0] : 0;
}

// numpy.ma.MaskedArray or a subclass (the masked constant too), known by its class's lineage so that
// numpy.ma need not be imported.
bool is_masked_array(PyObject* obj) {
    // Only arrays with a mask are looked at closer (pandas columns have a `mask` method too).
    if (!PyObject_HasAttrString(obj, "mask")) return false;
    Ref mro = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__mro__"));
    if (!mro || !PyTuple_Check(mro.get())) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); ++i) {
        PyObject* cls = PyTuple_GetItem(mro.get(), i);
        Ref name = Ref::steal(PyObject_GetAttrString(cls, "__name__"));
        Ref module = Ref::steal(PyObject_GetAttrString(cls, "__module__"));
        if (!name || !module || !PyUnicode_Check(name.get()) || !PyUnicode_Check(module.get())) {
            PyErr_Clear();
            continue;
        }
        const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
        if (!n || !m) {
            PyErr_Clear();
            continue;
        }
        if (std::string_view(n) == "MaskedArray" && std::string_view(m).starts_with("numpy.ma")) return true;
    }
    return false;
}

// The first item of nested lists and tuples that only looks like numbers: NumPy reads a NumPy complex
// or date item of a list as a float without more than a warning.
const char* unreal_items(PyObject* seq, int depth) {
    if (depth > 32) return nullptr;
    const Py_ssize_t n = PyList_Check(seq) ? PyList_Size(seq) : PyTuple_Size(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_Check(seq) ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
        if (PyFloat_Check(item) || PyLong_Check(item)) continue;
        const char* what = PyList_Check(item) || PyTuple_Check(item) ? unreal_items(item, depth + 1)
                                                                        : unreal_numbers(item);
        if (what) return what;
    }
    return nullptr;
}

// What in `obj`, or in its nested list and tuple items, only looks like numbers; null if nothing.
const char* unreal_values(PyObject* obj) {
    return PyList_Check(obj) || PyTuple_Check(obj) ? unreal_items(obj, 0) : unreal_numbers(obj);
}

}  // namespace

bool has_complex_dtype(PyObject* obj) { return dtype_kind(obj) == 'c'; }

namespace {

const char* unreal_at(PyObject* obj, int depth, bool foreign = true);

// A memoryview whose items are bytes (format B, b or c, in any byte order, at any shape) holds
// character codes; one of another format holds the numbers it says, whatever memory it views (a
// float64 view of a bytearray read from a file).
bool is_bytes_view(PyObject* obj) { return PyMemoryView_Check(obj) && is_byte_format_view(obj); }

// A null scalar of another library (an Arrow scalar whose `is_valid` is false): a missing value, whose
// conversions fail with the host's own text.
bool is_null_scalar(PyObject* obj) {
    if (!PyObject_HasAttrString(obj, "as_py")) return false;
    Ref valid = Ref::steal(PyObject_GetAttrString(obj, "is_valid"));
    if (!valid) {
        PyErr_Clear();
        return false;
    }
    return valid.get() == Py_False;
}

// The verdict on an array whose kind is known: byte strings and object arrays holding bytes would be
// parsed as numbers by NumPy, dates and durations read as counts of their unit.
const char* unreal_array(PyObject* obj, char kind, int depth) {
    if (kind == 'c') return "complex numbers";
    if (kind == 'M' || kind == 'm') return "dates and durations";
    if (kind == 'S') return "bytes";
    if (kind == 'V') return "structured values";
    if (is_masked_array(obj)) return "masked arrays";
    if (kind != 'O') return nullptr;
    // An object array (or column) is judged by its items, walked without a copy.
    Ref np = import_numpy();
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    Ref flat = array ? Ref::steal(PyObject_GetAttrString(array.get(), "flat")) : Ref{};
    Ref it = flat ? Ref::steal(PyObject_GetIter(flat.get())) : Ref{};
    if (!it) {
        PyErr_Clear();
        return nullptr;
    }
    // A column whose own kind says object can hold items of one kind (a categorical of whole numbers):
    // its NumPy form is judged by that kind, not item by item.
    if (const char own = dtype_kind(array.get()); own && own != 'O')
        return unreal_array(array.get(), own, depth + 1);
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* x = item.get();
        if (PyFloat_CheckExact(x) || PyLong_CheckExact(x) || PyUnicode_CheckExact(x) || x == Py_None) continue;
        if (const char* what = unreal_at(item.get(), depth + 1)) return what;
    }
    PyErr_Clear();
    return nullptr;
}

// With `foreign`, an array of another library is converted to its NumPy form to be judged; without,
// it passes, for a reader that converts it itself and judges the result.
const char* unreal_at(PyObject* obj, int depth, bool foreign) {
    if (depth > 32) return nullptr;
    // The common cases first: plain numbers, texts and lists cost no attribute lookups.
    if (PyFloat_Check(obj) || PyLong_Check(obj) || PyUnicode_Check(obj) || PyList_Check(obj) ||
        PyTuple_Check(obj) || obj == Py_None)
        return nullptr;
    if (PyBytes_Check(obj) || PyByteArray_Check(obj) || is_bytes_view(obj)) return "bytes";
    if (PyComplex_Check(obj)) return "complex numbers";
    if (is_null_scalar(obj)) return "missing values";
    if (const char kind = dtype_kind(obj)) return unreal_array(obj, kind, depth);
    // Read as a number a date would fail, and read as a label it would be its text.
    if (is_host_date(obj)) return "dates and durations";
    // An array of another library (an Arrow array, a polars column) is judged by its NumPy form:
    // Arrow timestamps, dates and durations become dates there, binary items bytes.
    if (!foreign || !PyObject_HasAttrString(obj, "__array__")) return nullptr;
    Ref np = import_numpy();
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    if (!array) {
        PyErr_Clear();
        return nullptr;
    }
    const char kind = dtype_kind(array.get());
    return kind ? unreal_array(array.get(), kind, depth) : nullptr;
}

}  // namespace

const char* unreal_numbers(PyObject* obj) { return unreal_at(obj, 0); }

void check_real_numbers(PyObject* obj, std::string_view name, std::string_view as) {
    if (const char* what = unreal_values(obj))
        raise_argument_error(name, std::string(what) + " cannot be read as " + std::string(as));
}

namespace {

enum class Unwhole { None, Booleans, Texts, Finer };

// Whether an array of long doubles holds a value that float64 rounds.
bool rounded_by_f64(PyObject* array) {
    Ref as64 = check(PyObject_CallMethod(array, "astype", "s", "float64"));
    Ref dtype = check(PyObject_GetAttrString(array, "dtype"));
    Ref back = check(PyObject_CallMethod(as64.get(), "astype", "O", dtype.get()));
    Ref differs = check(PyObject_RichCompare(back.get(), array, Py_NE));
    Ref any = check(PyObject_CallMethod(differs.get(), "any", nullptr));
    const int r = PyObject_IsTrue(any.get());
    if (r < 0) throw PythonErrorSet{};
    return r == 1;
}

Unwhole unwhole_at(PyObject* obj, int depth);

// The verdict on an array (or NumPy scalar) of a known kind.
Unwhole unwhole_array(PyObject* obj, char kind, int depth) {
    if (kind == 'b') return Unwhole::Booleans;
    if (kind == 'U') return Unwhole::Texts;
    if (kind == 'f') {
        Ref dtype = check(PyObject_GetAttrString(obj, "dtype"));
        Ref size = check(PyObject_GetAttrString(dtype.get(), "itemsize"));
        if (PyLong_AsLong(size.get()) > 8 && rounded_by_f64(obj)) return Unwhole::Finer;
        return Unwhole::None;
    }
    if (kind != 'O') return Unwhole::None;
    Ref np = import_numpy();
    Ref array = check(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    Ref flat = check(PyObject_GetAttrString(array.get(), "flat"));
    Ref it = check(PyObject_GetIter(flat.get()));
    while (Ref item = Ref::steal(PyIter_Next(it.get())))
        if (const Unwhole u = unwhole_at(item.get(), depth + 1); u != Unwhole::None) return u;
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return Unwhole::None;
}

Unwhole unwhole_at(PyObject* obj, int depth) {
    if (depth > 32) return Unwhole::None;
    if (PyBool_Check(obj)) return Unwhole::Booleans;
    if (PyUnicode_Check(obj)) return Unwhole::Texts;
    if (PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || obj == Py_None) return Unwhole::None;
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        const Py_ssize_t n = PySequence_Size(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_Check(obj) ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
            if (const Unwhole u = unwhole_at(item, depth + 1); u != Unwhole::None) return u;
        }
        return Unwhole::None;
    }
    if (const char kind = dtype_kind(obj)) return unwhole_array(obj, kind, depth);
    // An array of another library is judged by its NumPy form.
    if (!PyObject_HasAttrString(obj, "__array__")) return Unwhole::None;
    Ref np = import_numpy();
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "asarray", "O", obj));
    if (!array) {
        PyErr_Clear();
        return Unwhole::None;
    }
    const char kind = dtype_kind(array.get());
    return kind ? unwhole_array(array.get(), kind, depth) : Unwhole::None;
}

}  // namespace

void check_whole_values(PyObject* obj, std::string_view name) {
    check_real_numbers(obj, name, "whole numbers");
    const Unwhole u = unwhole_at(obj, 0);
    if (u == Unwhole::None) return;
    const char* what = u == Unwhole::Booleans ? "booleans"
                       : u == Unwhole::Texts  ? "texts"
                                              : "numbers finer than float64";
    const std::string why = std::string(what) + " cannot be read as whole numbers";
    const std::string text = name.empty() ? why : "argument '" + std::string(name) + "': " + why;
    raise_host(u == Unwhole::Booleans ? PyExc_TypeError : PyExc_ValueError, text);
}

namespace {

// The pending error's text, the error left in place; empty when it has none.
std::string pending_text() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string text;
    if (value) {
        Ref s = Ref::steal(PyObject_Str(value));
        const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
        if (c) text = c;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return text;
}

}  // namespace

void refuse_unconverted(std::string_view name, const char* dtype, bool name_others) {
    const auto others = [&]() {
        if (name_others && !name.empty()) raise_pending_argument_error(name);
        throw PythonErrorSet{};
    };
    const bool value_error = PyErr_ExceptionMatches(PyExc_ValueError);
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    if (!value_error && !overflow && !PyErr_ExceptionMatches(PyExc_TypeError)) others();
    const std::string text = pending_text();
    const std::string_view d(dtype);
    const bool whole = d.starts_with("int") || d.starts_with("uint");
    std::string what;
    if (value_error) {
        if (text.starts_with("could not convert string to") || text.starts_with("invalid literal for"))
            what = "texts";
        else if (text == "cannot convert float NaN to integer" || text == "cannot convert NaN to integer")
            what = "NaN";
        else if (text == "cannot convert signaling NaN to float")
            what = "signaling NaN";
    } else if (overflow) {
        if (text == "int too large to convert to float")
            what = "whole numbers beyond the float range";
        else if (text == "cannot convert float infinity to integer")
            what = "infinities";
        else if (text.find("too large to convert") != std::string::npos || text.find("out of bounds for") != std::string::npos)
            what = "numbers beyond the range of " + std::string(d);
    } else if (text.find("() argument must be") != std::string::npos && text.ends_with("'")) {
        const std::size_t open = text.rfind(", not '");
        if (open != std::string::npos) what = text.substr(open + 6) + " objects";
    }
    if (what.empty()) others();
    PyObject* type = value_error ? PyExc_ValueError : overflow ? PyExc_OverflowError : PyExc_TypeError;
    PyErr_Clear();
    const std::string why = what + " cannot be read as " + (whole ? "whole numbers" : "real numbers");
    const std::string text_in_our_words = name.empty() ? why : "argument '" + std::string(name) + "': " + why;
    PyErr_SetString(type, text_in_our_words.c_str());
    throw PythonErrorSet{};
}

Ref numpy_asarray(PyObject* obj, const char* dtype, std::string_view name, bool copied) {
    // A conversion copies; an oversized view is refused before NumPy tries.
    check_buffer_fits(obj, copied);
    Ref np = import_numpy();
    Ref fn = check(PyObject_GetAttrString(np.get(), "asarray"));
    Ref plain;
    if (std::string_view(dtype) != "object") {
        auto refuse = [&](const char* what) {
            const std::string why = std::string(what) + " cannot be read as real numbers";
            if (!name.empty()) raise_argument_error(name, why);
            raise_host(PyExc_TypeError, why);
        };
        const char* what =
            PyList_Check(obj) || PyTuple_Check(obj) ? unreal_items(obj, 0) : unreal_at(obj, 0, false);
        if (what) refuse(what);
        // An array of another library is converted once, and its NumPy form judged.
        if (!PyList_Check(obj) && !PyTuple_Check(obj) && dtype_kind(obj) == 0 &&
            PyObject_HasAttrString(obj, "__array__")) {
            plain = check(PyObject_CallFunctionObjArgs(fn.get(), obj, nullptr));
            if ((what = unreal_numbers(plain.get()))) refuse(what);
            obj = plain.get();
        }
    }
    Ref dt = check(PyUnicode_FromString(dtype));
    Ref out = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), obj, dt.get(), nullptr));
    if (!out) refuse_unconverted(name, dtype);
    return out;
}

void check_available_memory(double bytes, const std::string& what) {
    check_memory_figure(bytes, available_memory(), what);
}

void check_memory_figure(double bytes, std::uint64_t limit, const std::string& what) {
    if (limit != std::numeric_limits<std::uint64_t>::max() && bytes > static_cast<double>(limit))
        raise_invalid(what + " needs " + free_memory_shortfall(bytes, limit));
}

std::string free_memory_shortfall(double bytes, std::uint64_t available) {
    const MemoryFigures f = memory_figures(bytes, static_cast<double>(available));
    return "about " + f.need + ", above the " + f.limit + " of free memory";
}

namespace {

// The free memory when `bytes`, a need worth asking about, do not fit in it; the machine's memory stands
// for it when the probe cannot tell.
std::optional<std::uint64_t> room_short_of(double bytes) {
    if (bytes <= static_cast<double>(core::kUncheckedMemoryBytes)) return std::nullopt;
    const std::uint64_t room = std::min(available_memory(), core::physical_memory_bytes());
    if (bytes > static_cast<double>(room)) return room;
    return std::nullopt;
}

}  // namespace

void check_free_memory(double bytes, const std::string& what) {
    if (const auto room = room_short_of(bytes)) raise_invalid(what + " needs " + free_memory_shortfall(bytes, *room));
}

void check_count_memory(std::uint64_t count, double bytes_each, std::string_view name, std::string_view items) {
    const double bytes = static_cast<double>(count) * bytes_each;
    if (const auto room = room_short_of(bytes))
        raise_invalid(std::string(name) + " is too large: " + std::to_string(count) + " " + std::string(items) +
                      " need " + free_memory_shortfall(bytes, *room));
}

std::uint64_t available_memory() {
    Ref module = check(PyImport_ImportModule("orvanta._memory"));
    Ref available = check(PyObject_CallMethod(module.get(), "available", nullptr));
    const double bytes = PyFloat_AsDouble(available.get());
    if (bytes == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    // Zero is a process at its limit, which has no room; only a figure that is no size means unknown.
    if (!(bytes >= 0) || bytes >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

bool try_numpy_asarray(PyObject* obj, const char* dtype, Ref& out, std::string_view name, bool copied) {
    try {
        out = numpy_asarray(obj, dtype, name, copied);
        return true;
    } catch (const PythonErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        PyErr_Clear();
        return false;
    }
}

bool ArrayView::open(PyObject* obj, bool copied) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    open_ = true;
    // A broadcast or otherwise overlapping view can present terabytes over a few bytes; a reader that
    // copies what it reads refuses a view larger than the free memory before any copy. An array read
    // in place takes no memory of its own.
    std::uint64_t bytes = static_cast<std::uint64_t>(view_.itemsize);
    for (int i = 0; i < view_.ndim; ++i)
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(view_.shape[i]), &bytes)) bytes = UINT64_MAX;
    if (copied && static_cast<double>(bytes) > static_cast<double>(core::kUncheckedMemoryBytes)) {
        std::uint64_t items = 1;
        for (int i = 0; i < view_.ndim; ++i)
            if (__builtin_mul_overflow(items, static_cast<std::uint64_t>(view_.shape[i]), &items)) items = UINT64_MAX;
        check_free_memory(static_cast<double>(bytes), "an array of " + std::to_string(items) + " values");
    }
    const char* f = view_.format ? view_.format : "B";
    // '!' is network order, which is big-endian.
    constexpr bool little = std::endian::native == std::endian::little;
    const bool little_mark = *f == '<';
    const bool big_mark = *f == '>' || *f == '!';
    bool swapped = false;
    if (*f == '@' || *f == '=' || (little ? little_mark : big_mark)) {
        ++f;
    } else if (little ? big_mark : little_mark) {
        ++f;
        swapped = true;
    }
    char kind = (f[0] && !f[1]) ? f[0] : 0;
    // Integer codes whose width depends on the platform are mapped to their fixed width.
    if (kind == 'l' && view_.itemsize == 8) kind = 'q';
    if (kind == 'L' && view_.itemsize == 8) kind = 'Q';
    (swapped ? swapped_kind_ : kind_) = kind;
    return true;
}

ArrayView::~ArrayView() {
    if (open_) PyBuffer_Release(&view_);
}

bool ArrayView::contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

void check_buffer_fits(PyObject* obj, bool copied) {
    ArrayView probe;
    if (probe.open(obj, copied)) return;
    // A sequence of another kind may claim more items than it holds: a conversion would reserve room
    // for them all, or read them one by one, before finding out. Lists, tuples and texts hold what
    // they claim.
    if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
        PyByteArray_Check(obj) || PyDict_Check(obj) || !PySequence_Check(obj))
        return;
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    // Every reader keeps at least a pointer or a number per item; a few thousand need no asking.
    if (n > 4096)
        check_available_memory(8.0 * static_cast<double>(n), "a sequence of " + std::to_string(n) + " items");
}

std::vector<double> copy_f64_vector(const ArrayView& v) {
    const Py_ssize_t n = v.shape(0);
    std::vector<double> out(static_cast<std::size_t>(n));
    if (n == 0) return out;
    if (n < 2 || v.byte_stride(0) == static_cast<Py_ssize_t>(sizeof(double))) {
        std::memcpy(out.data(), v.data(), static_cast<std::size_t>(n) * sizeof(double));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = v.at<double>(i);
    }
    return out;
}

bool try_copy_f64_buffer(PyObject* obj, std::vector<double>& out) {
    // A masked array's buffer holds its masked items too: it is left to the caller's reader, which
    // refuses it. An array of another library is judged by the NumPy form it gives below: only
    // float64 is taken.
    if (unreal_at(obj, 0, false)) return false;
    Ref array;
    if (!PyObject_CheckBuffer(obj)) {
        // Array-likes without a buffer (a pandas Series) hand over their values through NumPy.
        if (PyUnicode_Check(obj) || !PyObject_HasAttrString(obj, "__array__")) return false;
        Ref np = import_numpy();
        Ref fn = check(PyObject_GetAttrString(np.get(), "asarray"));
        array = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), obj, nullptr));
        if (!array) {
            PyErr_Clear();
            return false;
        }
        obj = array.get();
    }
    ArrayView view;
    if (!view.open(obj)) return false;
    if (view.ndim() != 1 || view.kind() != 'd' || view.itemsize() != static_cast<Py_ssize_t>(sizeof(double)))
        return false;
    out = copy_f64_vector(view);
    return true;
}

namespace {

// The items of a one-dimensional buffer of native integers, each through convert(value, slot) with the
// value as its own type; false, with `out` untouched, for anything else or when convert refuses an
// item. Booleans are no integers here.
template <class Out, class Convert>
bool copy_integer_buffer(PyObject* obj, std::vector<Out>& out, Convert convert) {
    if (!PyObject_CheckBuffer(obj)) return false;
    ArrayView view;
    if (!view.open(obj) || view.ndim() != 1) return false;
    const Py_ssize_t n = view.shape(0);
    std::vector<Out> items;
    const auto each = [&]<class T>(T) {
        if (view.itemsize() != static_cast<Py_ssize_t>(sizeof(T))) return false;
        items.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!convert(view.at<T>(i), items[static_cast<std::size_t>(i)])) return false;
        return true;
    };
    bool read = false;
    switch (view.kind()) {
        case 'b': read = each(std::int8_t{}); break;
        case 'B': read = each(std::uint8_t{}); break;
        case 'h': read = each(std::int16_t{}); break;
        case 'H': read = each(std::uint16_t{}); break;
        case 'i': case 'l': read = each(std::int32_t{}); break;
        case 'I': case 'L': read = each(std::uint32_t{}); break;
        case 'q': read = each(std::int64_t{}); break;
        case 'Q': read = each(std::uint64_t{}); break;
        default: break;
    }
    if (read) out = std::move(items);
    return read;
}

}  // namespace

bool try_copy_integer_buffer(PyObject* obj, std::vector<double>& out) {
    return copy_integer_buffer(obj, out, [](auto v, double& slot) {
        slot = static_cast<double>(v);
        return true;
    });
}

bool try_copy_count_buffer(PyObject* obj, std::vector<std::uint64_t>& out) {
    return copy_integer_buffer(obj, out, [](auto v, std::uint64_t& slot) {
        if constexpr (std::is_signed_v<decltype(v)>)
            if (v < 0) return false;
        slot = static_cast<std::uint64_t>(v);
        return true;
    });
}

std::size_t listed_length(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return 0;
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(n);
}

namespace {

// Native storage handed to NumPy through the buffer protocol: NumPy's array keeps this object
// alive as its base, so the data are never copied on the way out.
struct Storage {
    std::shared_ptr<void> owner;
    void* data;
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;
    const char* format;
    Py_ssize_t itemsize;
};

struct StorageClass : NativeClass<StorageClass, Storage, false> {
    static constexpr const char* name = "_ArrayStorage";
    static const char* doc() { return ""; }
    static int getbuffer(PyObject* self, Py_buffer* view, int flags) {
        Storage& s = value(self);
        Py_ssize_t items = 1;
        for (auto d : s.shape) items *= d;
        view->obj = Py_NewRef(self);
        view->buf = s.data;
        view->len = items * s.itemsize;
        view->readonly = 0;
        view->itemsize = s.itemsize;
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(s.format) : nullptr;
        view->ndim = static_cast<int>(s.shape.size());
        view->shape = (flags & PyBUF_ND) ? s.shape.data() : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? s.strides.data() : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        return 0;
    }
    static void add_slots(std::vector<PyType_Slot>& slots) {
        slots.push_back({Py_bf_getbuffer, reinterpret_cast<void*>(&getbuffer)});
    }
};

}  // namespace

std::shared_ptr<double[]> unset_f64_storage(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    auto block = columnar::allocate_column_memory(count * sizeof(double));
    auto* values = reinterpret_cast<double*>(block.get());
    return std::shared_ptr<double[]>(std::move(block), values);
}

Ref numpy_from_storage(std::shared_ptr<void> owner, void* data, std::vector<Py_ssize_t> shape, const char* format,
                       Py_ssize_t itemsize) {
    Storage s;
    s.itemsize = itemsize;
    s.format = format;
    s.strides.assign(shape.size(), 0);
    Py_ssize_t step = itemsize;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s.strides[i] = step;
        step *= shape[i];
    }
    s.shape = std::move(shape);
    s.owner = std::move(owner);
    // An empty vector may have no storage; NumPy still needs a valid pointer.
    static double empty_slot = 0.0;
    s.data = data ? data : &empty_slot;
    Ref holder = StorageClass::new_object(std::move(s));
    Ref np = import_numpy();
    Ref fn = check(PyObject_GetAttrString(np.get(), "asarray"));
    return check(PyObject_CallFunctionObjArgs(fn.get(), holder.get(), nullptr));
}

namespace {

template <class T>
Ref wrap_storage(std::vector<T>&& values, std::vector<Py_ssize_t> shape, const char* format) {
    auto holder = std::make_shared<std::vector<T>>(std::move(values));
    void* data = holder->empty() ? nullptr : holder->data();
    return numpy_from_storage(std::move(holder), data, std::move(shape), format, sizeof(T));
}

}  // namespace

Ref numpy_from_f64(std::vector<double>&& values, std::vector<Py_ssize_t> shape) {
    return wrap_storage(std::move(values), std::move(shape), "d");
}

Ref numpy_from_i64(std::vector<std::int64_t>&& values) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    return wrap_storage(std::move(values), {n}, "q");
}

Ref numpy_from_u64(std::vector<std::uint64_t>&& values) {
    const auto n = static_cast<Py_ssize_t>(values.size());
    return wrap_storage(std::move(values), {n}, "Q");
}

Ref numpy_from_f64_copy(const std::vector<double>& values) {
    std::vector<double> copy(values);
    const auto n = static_cast<Py_ssize_t>(copy.size());
    return numpy_from_f64(std::move(copy), {n});
}

}  // namespace orvanta::py
