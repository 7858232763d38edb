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

// The same, the envelope put in place of the record's opening brace: a large record is not copied.
void wrap_model_json_in_place(std::string_view class_name, std::string& record);

// Parses a class's JSON text (nesting limited) and checks "type" and "format" (an integer of at most
// the format this build reads). Returns the whole object; every failure raises InvalidInput.
json::Value parse_model_json_envelope(std::string_view text, std::string_view class_name);
// The same checks on a value already parsed (a class's text nested in another state).
void check_model_json_envelope(const json::Value& v, std::string_view class_name);

// The object without its envelope members ("type", "format", "fitted").
json::Value without_envelope_members(const json::Value& object);

// The `to_json` text of a class: its record, as `write_record(record, writer)` emits it, behind the
// envelope. The record text is joined as written, not parsed again.
template <class Record, class WriteRecord>
std::string serialize_model_json(std::string_view class_name, const Record& record, WriteRecord&& write_record) {
    std::string text;
    text.reserve(128);
    json::Writer w(text);
    write_record(record, w);
    wrap_model_json_in_place(class_name, text);
    return text;
}

// `from_json`: checks the envelope, then reads the class's record from the object without its
// envelope members with `read_record`, which also rebuilds the validated value. A read error or a
// refusal of the value raises InvalidInput with its text.
template <class ReadRecord>
auto parse_model_json(std::string_view text, std::string_view class_name, ReadRecord&& read_record) {
    return read_record(without_envelope_members(parse_model_json_envelope(text, class_name)));
}

}  // namespace orvanta::py
