#pragma once

namespace orvanta::py {

// How a reader of one value (a number, a flag, a count, a text, a tuple of numbers) reads it and
// words its refusal; each caller keeps the rule its own documentation states.
enum class Reading {
    // The host's strict conversion: a bool only from True or False, no complex numbers; the host's
    // own error after "argument '{name}': ", of its type (OverflowError for a negative count).
    Host,
    // The value's own conversion (NumPy bools and scalars through __float__ and __index__); every
    // refusal a TypeError "argument '{name}': must be {a number, a str, ...}, not '{type}'"
    // ("cannot be interpreted as an integer" for a count, "expected tuple of length N, but got
    // tuple of length n" for a tuple).
    Converted,
};

}  // namespace orvanta::py
