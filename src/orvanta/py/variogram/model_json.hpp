#pragma once

// The envelope around the JSON of a model class: "type" (the class name) and "format" first, then
// the members of the record.

#include <string>
#include <string_view>

#include "orvanta/json/value.hpp"

namespace orvanta::py::vario {

inline constexpr unsigned kModelJsonFormat = 1;

// Puts "type" and "format" before the members of `record`, the compact JSON text of an object.
std::string wrap_model_json(std::string_view class_name, const std::string& record);

// The parsed object when `text` is a JSON object of that class in a readable format; InvalidInput
// otherwise (a text that is not JSON gives the parser's error).
json::Value parse_model_json_envelope(std::string_view text, std::string_view class_name);

}  // namespace orvanta::py::vario
