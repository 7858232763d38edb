/*
 * Splices a type and format in front of a model record's JSON text when writing, and on reading
 * parses the text and checks those same two members before handing the object back.
 */
#include "orvanta/py/variogram/model_json.hpp"

#include "orvanta/json/writer.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::vario {

std::string wrap_model_json(std::string_view class_name, const std::string& record) {
    if (record.size() < 2 || record.front() != '{' || record.back() != '}')
        raise_invalid(std::string(class_name) + " does not serialize to an object");
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(class_name);
    w.key("format");
    w.unsigned_integer(kModelJsonFormat);
    // The writer's object is left open because the record's tail, copied from its second character
    // on, brings the closing brace. The record {} has no members, so it gets no comma and the
    // result holds just type and format.
    if (record.size() > 2) out += ',';
    out.append(record, 1, std::string::npos);
    return out;
}

json::Value parse_model_json_envelope(std::string_view text, std::string_view class_name) {
    json::Value v = json::parse(text);
    if (!v.is_object()) raise_invalid("expected a JSON object");
    const json::Value* type = v.find("type");
    if (!type || !type->is_string() || type->as_string() != class_name)
        raise_invalid("expected a " + std::string(class_name) + ", found " +
                      (type ? json::to_text(*type) : "null"));
    const json::Value* format = v.find("format");
    if (!format || format->kind() != json::Value::Kind::Unsigned)
        raise_invalid("missing or invalid format number");
    // With kModelJsonFormat at 1, a format of 1 passes and 2 is refused.
    if (format->as_unsigned() > kModelJsonFormat)
        raise_invalid("format " + std::to_string(format->as_unsigned()) +
                      " is newer than this orvanta reads (up to " + std::to_string(kModelJsonFormat) +
                      "); upgrade orvanta");
    return v;
}

}  // namespace orvanta::py::vario
