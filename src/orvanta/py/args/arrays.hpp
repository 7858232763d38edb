#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// NumPy is imported at call time so that the module loads without it.
Ref import_numpy();
// numpy.asarray(obj, dtype) with the dtype as a positional text.
Ref numpy_asarray(PyObject* obj, const char* dtype);

// A read-only view of an array through the buffer protocol. Strides are in elements.
class ArrayView {
public:
    // Returns false (with no Python error set) when the object exposes no strided buffer.
    bool open(PyObject* obj);
    ~ArrayView();
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;

    int ndim() const { return static_cast<int>(view_.ndim); }
    Py_ssize_t shape(int i) const { return view_.shape[i]; }
    // The struct-module code of one item without byte-order prefix ('d', 'Q', '?', ...), or 0.
    char kind() const { return kind_; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    Py_ssize_t byte_stride(int i) const { return view_.strides[i]; }
    bool contiguous() const;

    template <class T>
    const T& at(Py_ssize_t i) const {
        return *reinterpret_cast<const T*>(static_cast<const char*>(view_.buf) + i * view_.strides[0]);
    }
    template <class T>
    const T& at(Py_ssize_t i, Py_ssize_t j) const {
        return *reinterpret_cast<const T*>(static_cast<const char*>(view_.buf) + i * view_.strides[0] +
                                            j * view_.strides[1]);
    }
    const void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
    bool open_ = false;
    char kind_ = 0;
};

// Copies a one-dimensional array of 64-bit floats (any stride) in logical order.
std::vector<double> copy_f64_vector(const ArrayView& v);

// New NumPy arrays that take over native storage without copying it again.
Ref numpy_from_f64(std::vector<double>&& values, std::vector<Py_ssize_t> shape);
Ref numpy_from_i64(std::vector<std::int64_t>&& values);
Ref numpy_from_u64(std::vector<std::uint64_t>&& values);

}  // namespace orvanta::py
