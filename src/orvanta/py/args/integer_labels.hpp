#pragma once

// Labels read straight from a 1-D buffer of whole numbers (NumPy integer arrays and the like): no
// Python object per item, and each distinct number spelled once.

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::py {

// How an unsigned number beyond the signed 64-bit range is spelled: as its digits (NumPy's text of
// it), or as the float it reads as one item at a time (the shortest decimal text of that float).
enum class BeyondSigned { Digits, AsFloat };

struct IntegerLabels {
    std::vector<std::string> names;     // distinct texts, in order of first appearance
    std::vector<std::uint32_t> codes;   // one per item: its text's position in `names`
};

// False, with nothing read, when `obj` exposes no 1-D buffer of whole numbers.
bool intern_integer_buffer(PyObject* obj, BeyondSigned beyond, IntegerLabels& out);

}  // namespace orvanta::py
