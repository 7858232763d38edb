#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/columnar/array.hpp"

namespace orvanta::columnar {

struct CastOptions {
    // Safe (the default): a value that cannot be converted becomes null. Otherwise the cast fails
    // with a Cast error naming the value.
    bool safe = true;
};

// Converts an array to another type. Supported: any type to itself; Null to anything; dictionaries
// (decoded); integers, floats, decimals and Booleans among each other; texts to numbers and Booleans
// (parsed); any type to text (Utf8, LargeUtf8, Utf8View); texts and bytes among their layouts; dates,
// times, timestamps and durations between units and to and from their integer storage; lists and
// structs element by element. Anything else fails with "Casting from X to Y not supported".
ArrayPtr cast(const ArrayPtr& array, const DataType& to, const CastOptions& options = {});
bool can_cast(const DataType& from, const DataType& to);

// The text that a cast to Utf8 gives for slot i (which must be valid).
std::string value_text(const Array& array, std::int64_t i);

}  // namespace orvanta::columnar
