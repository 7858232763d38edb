/*
 * Writes and reads the JSON object that wraps a class's saved state. The class name and format
 * number go first, then the caller's own members; reading checks both and hands back the other
 * members.
 */
#include "orvanta/py/estimation/envelope.hpp"

#include "orvanta/json/error.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::estim {

std::string write_envelope(std::string_view class_name, const std::function<void(json::Writer&)>& members) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(class_name);
    w.key("format");
    w.unsigned_integer(kStateFormat);
    // The callback writes into the object still open here, so it must add keyed members and leave
    // the closing to this function.
    members(w);
    w.end_object();
    return out;
}

json::Value parse_envelope(std::string_view text, std::string_view class_name) {
    json::Value v = json::parse(text);  // a syntax error or too deep nesting is InvalidInput
    if (!v.is_object()) raise_invalid("expected a JSON object");
    const json::Value* type = v.find("type");
    if (!type || !type->is_string() || type->as_string() != class_name)
        raise_invalid("expected a " + std::string(class_name) + ", found " +
                      (type ? json::to_text(*type) : std::string("null")));
    const json::Value* format = v.find("format");
    if (!format || !format->is_integer()) raise_invalid("missing or invalid format number");
    // A negative format is older than any, hence readable.
    if (format->kind() == json::Value::Kind::Unsigned && format->as_unsigned() > kStateFormat)
        raise_invalid("format " + std::to_string(format->as_unsigned()) +
                      " is newer than this orvanta reads (up to " + std::to_string(kStateFormat) + "); upgrade orvanta");
    // A "fitted" member is dropped together with the two checked above, so callers never see it
    // among the members they read.
    std::vector<json::Member> rest;
    for (const json::Member& m : v.members())
        if (m.name != "type" && m.name != "format" && m.name != "fitted") rest.push_back(m);
    return json::Value::object(std::move(rest));
}

}  // namespace orvanta::py::estim
