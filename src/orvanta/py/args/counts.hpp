#pragma once

// Counts: whole numbers from 0 up. A value that does not convert raises the host's TypeError
// (OverflowError for a negative count) with the argument's name in front.

#include <Python.h>

#include <cstdint>
#include <optional>

namespace orvanta::py {

std::uint64_t to_u64(PyObject* o, const char* name);
// None (or a missing argument) is no count.
std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* name);

}  // namespace orvanta::py
