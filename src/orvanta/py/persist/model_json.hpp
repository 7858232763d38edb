#pragma once

// The envelope of every class's JSON text: "type" (the class name) and "format" first, then the
// members of the class's record.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "orvanta/json/value.hpp"
#include "orvanta/json/writer.hpp"

namespace orvanta::py {

inline constexpr std::uint64_t kModelJsonFormat = 1;

// The envelope, then the members the callback writes.
std::string write_model_json(std::string_view class_name, const std::function<void(json::Writer&)>& members);

// Puts the envelope before the members of `record`, the compact JSON text of an object; InvalidInput
// "{} does not serialize to an object" otherwise.
std::string wrap_model_json(std::string_view class_name, const std::string& record);
// The same with `extra` (such as `,"fitted":true`) between the format number and the members.
std::string wrap_model_json(std::string_view class_name, std::string_view extra, const std::string& record);

// Parses a class's JSON text (nesting limited) and checks "type" and "format" (an integer of at most
// the format this build reads). Returns the whole object; every failure raises InvalidInput.
json::Value parse_model_json_envelope(std::string_view text, std::string_view class_name);

// The object without its envelope members ("type", "format", "fitted").
json::Value without_envelope_members(const json::Value& object);

}  // namespace orvanta::py
