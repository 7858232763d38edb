#pragma once

// Group labels of the simulators' summary rows.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py::sim {

struct GroupLabels {
    std::vector<std::optional<std::uint64_t>> rows;  // group of each base row; none for a missing label
    std::vector<Label> labels;                       // by group number
};

// The `groups` option over `count` base rows of `base`: numbers first by value, then texts by their
// bytes; labels with equal keys (1 and True) share the group of the first in row order.
GroupLabels read_group_labels(PyObject* base, PyObject* groups, std::size_t count);

// A label as the Python value it was read from (bool, int, float or str); None when missing.
Ref label_to_python(const Label& l);

}  // namespace orvanta::py::sim
