#pragma once

// The model-state envelope of the classes' JSON texts: {"type": class, "format": 1, members...}.

#include <functional>
#include <string>
#include <string_view>

#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::py::estim {

inline constexpr std::uint64_t kStateFormat = 1;

// The envelope, then the members the callback writes.
std::string write_envelope(std::string_view class_name, const std::function<void(json::Writer&)>& members);

// Parses a class's JSON text (nesting limited), checks "type" and "format" and returns the object
// without its envelope members. Every failure raises InvalidInput.
json::Value parse_envelope(std::string_view text, std::string_view class_name);

}  // namespace orvanta::py::estim
