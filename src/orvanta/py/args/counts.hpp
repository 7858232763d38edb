#pragma once

// Counts: whole numbers from 0 up. A value that does not convert raises the host's TypeError
// (OverflowError for a negative count) with the argument's name in front.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::py {

std::uint64_t to_u64(PyObject* o, const char* name);
// None (or a missing argument) is no count.
std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* name);

// The same refused in the conversion's words, a negative count as TypeError.
std::uint64_t arg_u64(PyObject* obj, std::string_view name);

}  // namespace orvanta::py
