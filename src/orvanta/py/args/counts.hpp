#pragma once

// Counts: whole numbers from 0 up, read and refused by `reading`.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvanta/py/args/reading.hpp"

namespace orvanta::py {

std::uint64_t to_u64(PyObject* o, std::string_view name, Reading reading = Reading::Host);
// None (or a missing argument) is no count.
std::optional<std::uint64_t> to_optional_u64(PyObject* o, std::string_view name);

}  // namespace orvanta::py
