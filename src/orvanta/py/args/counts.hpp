#pragma once

// Whole numbers: one rule for every argument that takes one, and counts (whole numbers from 0 up)
// read and refused by `reading`.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvanta/py/args/reading.hpp"
#include "orvanta/py/frame/ref.hpp"

namespace orvanta::py {

// Whether True and False are whole numbers (0 and 1) to a caller; each keeps the reading it documents.
enum class Bools { Refused, Read };

// The one rule by which one whole number is read: a host integer, a NumPy integer or a 0-d integer
// array, as its exact host integer. What only looks like a whole number (a masked value, which would
// give its hidden value, or a NumPy date) is refused naming the argument by check_real_numbers. Null,
// no error set, for anything else (a float, a text, bytes, a list, an array of several numbers, a bool
// unless `bools` reads it), so a caller that takes other forms too can read them.
Ref try_whole_number(PyObject* o, std::string_view name, Bools bools = Bools::Refused);
// The same, refusing what is no whole number: TypeError "argument '{name}': '{type}' object cannot be
// interpreted as an integer".
Ref whole_number(PyObject* o, std::string_view name, Bools bools = Bools::Refused);
// The number within [min, max]; OverflowError "argument '{name}': out of range integral type conversion
// attempted" outside.
std::int64_t to_i64(PyObject* o, std::string_view name, std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX,
                    Bools bools = Bools::Refused);
// A count up to `max`: OverflowError "can't convert negative int to unsigned" below 0, "out of range
// integral type conversion attempted" above `max`.
std::uint64_t to_bounded_u64(PyObject* o, std::string_view name, std::uint64_t max = UINT64_MAX,
                             Bools bools = Bools::Refused);
// The value of an integer read by the rule when it fits 64 bits unsigned, else none (no error set).
std::optional<std::uint64_t> fitting_u64(PyObject* integer);

std::uint64_t to_u64(PyObject* o, std::string_view name, Reading reading = Reading::Host);
// None (or a missing argument) is no count.
std::optional<std::uint64_t> to_optional_u64(PyObject* o, std::string_view name);

}  // namespace orvanta::py
