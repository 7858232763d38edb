#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvanta/py/args/quantity.hpp"

namespace orvanta::py {

// Arguments taking one of several Python forms. Variants are tried in order; when none reads, the
// argument is refused by name (refuse_as_none_of) with the forms it takes.

struct PerAxis {
    std::variant<double, std::vector<double>> value;  // One, Each
};
struct Buffer {
    std::variant<Quantity, std::vector<Quantity>> value;  // One, Each
};
struct Snap {
    std::variant<bool, PerAxis> value;  // Flag, Step
};
struct Closed {
    std::variant<bool, std::vector<bool>> value;  // All, Each
};
struct Limit {
    std::variant<double, std::array<double, 2>> value;  // Fixed, Between
};

// Sample counts per axis: one count for all three axes (All) or three counts (Axes).
struct Discretization {
    std::array<std::uint64_t, 3> counts;
};

PerAxis extract_per_axis(PyObject* obj, std::string_view name);
Discretization extract_mesh_discretization(PyObject* obj, std::string_view name);
Buffer extract_buffer(PyObject* obj, std::string_view name);
Snap extract_snap(PyObject* obj, std::string_view name);
Closed extract_closed(PyObject* obj, std::string_view name);
Limit extract_limit(PyObject* obj, std::string_view name);

// A JSON number or one of "NaN", "inf", "-inf" as stored in model states.
struct StoredFloat {
    std::variant<double, std::string> value;
};
double decode_stored_float(const StoredFloat& f);
std::array<double, 2> decode_float_pair(const StoredFloat& a, const StoredFloat& b);
std::vector<double> decode_stored_floats(const std::vector<StoredFloat>& values);

}  // namespace orvanta::py
