#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// NumPy is imported at call time so that the module loads without it.
Ref import_numpy();
// numpy.asarray(obj, dtype) with the dtype as a positional text. For a dtype other than "object", an
// object refused by check_real_numbers is refused first, naming `name` (without a name, the same text
// without the argument). With `copied` false the caller reads an array that already has the dtype in
// place, so its size is not checked against the free memory.
Ref numpy_asarray(PyObject* obj, const char* dtype, std::string_view name = {}, bool copied = true);
// The same, but false (error cleared) when NumPy refuses the values themselves with a ValueError (texts
// that are not numbers, ragged rows), so that the caller refuses them in its own words, naming its
// argument. Other errors propagate.
bool try_numpy_asarray(PyObject* obj, const char* dtype, Ref& out, std::string_view name = {},
                       bool copied = true);

// A read-only view of an array through the buffer protocol. Strides are in elements.
class ArrayView {
public:
    // Returns false (with no Python error set) when the object exposes no strided buffer. A view its
    // reader copies (`copied`) is refused first when the copy would not fit in the free memory.
    bool open(PyObject* obj, bool copied = true);
    ~ArrayView();
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;

    int ndim() const { return static_cast<int>(view_.ndim); }
    Py_ssize_t shape(int i) const { return view_.shape[i]; }
    // The struct-module code of one item without byte-order prefix ('d', 'Q', '?', ...), or 0. Items
    // stored in the other byte order have no kind here, so that readers of native items pass them by.
    char kind() const { return kind_; }
    // The same code for items stored in the other byte order ('>q' on a little-endian host), or 0.
    char swapped_kind() const { return swapped_kind_; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    Py_ssize_t byte_stride(int i) const { return view_.strides[i]; }
    bool contiguous() const;

    // Items are copied out, not referenced: a buffer may place them at any byte address, and a bool
    // byte may hold any value.
    template <class T>
    T at(Py_ssize_t i) const {
        return load<T>(static_cast<const char*>(view_.buf) + i * view_.strides[0]);
    }
    template <class T>
    T at(Py_ssize_t i, Py_ssize_t j) const {
        return load<T>(static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1]);
    }
    const void* data() const { return view_.buf; }

private:
    template <class T>
    static T load(const char* p) {
        if constexpr (std::is_same_v<T, bool>) {
            return *p != 0;
        } else {
            T value;
            std::memcpy(&value, p, sizeof(T));
            return value;
        }
    }

    Py_buffer view_{};
    bool open_ = false;
    char kind_ = 0;
    char swapped_kind_ = 0;
};

// True for an object whose `dtype` holds complex numbers: NumPy would turn them into floats by
// dropping the imaginary part, with no more than a warning.
bool has_complex_dtype(PyObject* obj);

// Whether `obj` is one of the host's dates or durations (datetime's date, datetime and timedelta, and
// subclasses such as pandas' Timestamp and Timedelta).
bool is_host_date(PyObject* obj);
// Whether `obj` is a mapping (a dict or any registered collections.abc.Mapping).
bool is_mapping(PyObject* obj);

// The one rule for values read as real numbers: what `obj` holds that only looks like numbers, or
// null. Complex numbers would lose their imaginary part, a masked array its mask, dates and
// durations would become counts of their unit, bytes their character codes or the numbers their
// text spells, and structured (void) values their raw bytes. It looks at the object itself (a NumPy array or scalar, a pandas column, an array of
// another library through its NumPy form, bytes; the items of an object array), not at the items of
// a list.
const char* unreal_numbers(PyObject* obj);
// Refuses such an object, or nested lists and tuples holding one: TypeError "argument '{name}': {what}
// cannot be read as {as}" (counts and labels are read by the same rule).
void check_real_numbers(PyObject* obj, std::string_view name, std::string_view as = "real numbers");

// The one rule for arrays of indices, codes and counts, on top of check_real_numbers: what NumPy would
// read as whole numbers but holds none. Booleans (True is no index 1) are refused with TypeError
// "argument '{name}': booleans cannot be read as whole numbers", texts that spell numbers with
// ValueError "... texts ...", and long doubles that float64 holds only rounded (2 + 2^-60 would be 2)
// with ValueError "... numbers finer than float64 ...". It looks at the object's own kind (an array,
// a column, an array of another library through its NumPy form) and at the items of lists, tuples
// and object arrays; whether each number is whole and in range is the caller's check.
void check_whole_values(PyObject* obj, std::string_view name);

// A conversion's refusal of values that are no numbers, pending, said again in the words of
// check_real_numbers and naming `name` (without a name, the same text without the argument): NumPy's
// and the host's own texts ("could not convert string to float: 'abc'", "int too large to convert to
// float", "cannot convert float NaN to integer") name neither. `dtype` is what was asked for ("float64",
// "int64"). The error keeps its type, so that callers that tell them apart still do; any other error
// propagates as it is, or with `name_others` as raise_pending_argument_error names it.
[[noreturn]] void refuse_unconverted(std::string_view name, const char* dtype, bool name_others = false);

// Refuses (InvalidInput) an object whose buffer is larger than memory, before a conversion copies it,
// and a sequence without a buffer (not a list or tuple) whose length claims more items than free
// memory holds (check_available_memory), before any item is read; other objects pass.
void check_buffer_fits(PyObject* obj, bool copied = true);

// Refuses (InvalidInput "{what} needs about {need}, above the {limit} of free memory") work whose size
// in bytes, computed from a user's numbers, exceeds what orvanta._memory.available reports; nothing is
// checked when the probe cannot tell (it answers no size).
void check_available_memory(double bytes, const std::string& what);
// The same against `available`, an earlier reading of available_memory: for work that checks later, away
// from the interpreter.
void check_memory_figure(double bytes, std::uint64_t available, const std::string& what);
// "about {need}, above the {limit} of free memory": the figures of every refusal against the free
// memory, as fine as it takes to tell them apart.
std::string free_memory_shortfall(double bytes, std::uint64_t available);
// Refuses (InvalidInput "{what} needs about {need}, above the {limit} of free memory") work or a copy of
// `bytes` beyond the free memory, or beyond the machine's when the probe cannot tell; needs too small to
// be worth asking about pass unchecked.
void check_free_memory(double bytes, const std::string& what);
// Refuses (InvalidInput "{name} is too large: {count} {items} need about {need}, above the {limit} of
// free memory") an output of `count` items of `bytes_each` sized by the user's `name`, before any is
// made; without a reading of the free memory, against the machine's memory.
void check_count_memory(std::uint64_t count, double bytes_each, std::string_view name, std::string_view items);
// What orvanta._memory.available reports, for readers that size their buffers from a file's header;
// no limit when it cannot tell.
std::uint64_t available_memory();

// Copies a one-dimensional array of 64-bit floats (any stride) in logical order.
std::vector<double> copy_f64_vector(const ArrayView& v);

// The items of a one-dimensional buffer of native 64-bit floats (a NumPy float64 array, a memoryview,
// or an array-like such as a pandas Series whose NumPy form is one), copied without a Python object per
// item; false, with nothing read and no error set, for any other object, which the caller then reads
// item by item.
bool try_copy_f64_buffer(PyObject* obj, std::vector<double>& out);

// The items of a one-dimensional buffer of native integers (a NumPy integer array, an array.array, a
// memoryview), each as the reader of one item gives it: as a float64 (correctly rounded, as the host
// converts an integer), or as a count when every item is 0 or more. False, with nothing read and no
// error set, for any other object and for counts with a negative item, which the caller then reads
// item by item and refuses in its own words. Callers run their checks of the whole object first.
bool try_copy_integer_buffer(PyObject* obj, std::vector<double>& out);
bool try_copy_count_buffer(PyObject* obj, std::vector<std::uint64_t>& out);

// The length a sized object reports, for checking work before it is read; 0 for texts, bytes and
// objects without a length (their reader refuses them in its own words).
std::size_t listed_length(PyObject* obj);

// New NumPy arrays that take over native storage without copying it again.
Ref numpy_from_f64(std::vector<double>&& values, std::vector<Py_ssize_t> shape);
Ref numpy_from_i64(std::vector<std::int64_t>&& values);
Ref numpy_from_u64(std::vector<std::uint64_t>&& values);
// Unset storage for `count` doubles that a new array takes over. Large blocks are asked for in huge
// pages (the columnar layer's column memory), as NumPy asks for its own, so that writing them the
// first time costs fewer page faults.
std::shared_ptr<double[]> unset_f64_storage(std::size_t count);
// A C-ordered float64 array of `shape` over memory that `owner` keeps alive.
Ref numpy_from_storage(std::shared_ptr<void> owner, void* data, std::vector<Py_ssize_t> shape, const char* format,
                       Py_ssize_t itemsize);
// (n, N) from rows of N doubles, without copying them again.
template <std::size_t N>
Ref numpy_from_rows(std::vector<std::array<double, N>>&& rows) {
    static_assert(sizeof(std::array<double, N>) == N * sizeof(double));
    const auto n = static_cast<Py_ssize_t>(rows.size());
    auto holder = std::make_shared<std::vector<std::array<double, N>>>(std::move(rows));
    void* data = holder->empty() ? nullptr : holder->data();
    return numpy_from_storage(std::move(holder), data, {n, static_cast<Py_ssize_t>(N)}, "d", sizeof(double));
}

// A new one-dimensional float64 array holding a copy of the values.
Ref numpy_from_f64_copy(const std::vector<double>& values);

}  // namespace orvanta::py
