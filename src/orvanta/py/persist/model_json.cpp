/*
 * Puts the JSON envelope around a class's record and takes it off again. The wrapping functions
 * splice text: they write the opening members and attach the record behind them without its first
 * brace. The reading side parses the whole text, checks "type" before "format", and can then
 * filter the envelope out for the class's own reader. Both sides use `kModelJsonFormat`, so
 * raising it changes the number written and the highest one accepted together.
 */
#include "orvanta/py/persist/model_json.hpp"

#include <vector>

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

std::string write_model_json(std::string_view class_name, const std::function<void(json::Writer&)>& members) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(class_name);
    w.key("format");
    w.unsigned_integer(kModelJsonFormat);
    members(w);
    w.end_object();
    return out;
}

std::string wrap_model_json(std::string_view class_name, const std::string& record) {
    return wrap_model_json(class_name, {}, record);
}

std::string wrap_model_json(std::string_view class_name, std::string_view extra, const std::string& record) {
    // The size test comes first because `front` and `back` are undefined on an empty string. Only
    // the outer characters are looked at, not the text between them.
    if (record.size() < 2 || record.front() != '{' || record.back() != '}')
        raise_invalid(std::string(class_name) + " does not serialize to an object");
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(class_name);
    w.key("format");
    w.unsigned_integer(kModelJsonFormat);
    // `extra` bypasses the writer, so it must bring its own leading comma. For class A,
    // `,"fitted":true` and the record `{"a":1}` give
    // `{"type":"A","format":1,"fitted":true,"a":1}`.
    out += extra;
    // An empty record `{}` has size 2 and adds no comma. Copying from index 1 brings the record's
    // closing brace along, which is why the writer's object is not ended here.
    if (record.size() > 2) out += ',';
    out.append(record, 1, std::string::npos);
    return out;
}

void wrap_model_json_in_place(std::string_view class_name, std::string& record) {
    if (record.size() < 2 || record.front() != '{' || record.back() != '}')
        raise_invalid(std::string(class_name) + " does not serialize to an object");
    std::string head;
    json::Writer w(head);
    w.begin_object();
    w.key("type");
    w.string(class_name);
    w.key("format");
    w.unsigned_integer(kModelJsonFormat);
    if (record.size() > 2) head += ',';
    record.replace(0, 1, head);
}

json::Value parse_model_json_envelope(std::string_view text, std::string_view class_name) {
    json::Value v = json::parse(text);  // a syntax error or too deep nesting is InvalidInput
    check_model_json_envelope(v, class_name);
    return v;
}

void check_model_json_envelope(const json::Value& v, std::string_view class_name) {
    if (!v.is_object()) raise_invalid("expected a JSON object");
    const json::Value* type = v.find("type");
    if (!type || !type->is_string() || type->as_string() != class_name)
        raise_invalid("expected a " + std::string(class_name) + ", found " +
                      (type ? json::to_text(*type) : std::string("null")));
    const json::Value* format = v.find("format");
    // Formats count up from 1; a negative number is no format at all.
    if (!format || format->kind() != json::Value::Kind::Unsigned) raise_invalid("missing or invalid format number");
    if (format->as_unsigned() > kModelJsonFormat)
        raise_invalid("format " + std::to_string(format->as_unsigned()) + " is newer than this orvanta reads (up to " +
                      std::to_string(kModelJsonFormat) + "); upgrade orvanta");
}

json::Value without_envelope_members(const json::Value& object) {
    std::vector<json::Member> rest;
    // Repeated envelope members are dropped at each occurrence; the others keep their order.
    for (const json::Member& m : object.members())
        if (m.name != "type" && m.name != "format" && m.name != "fitted") rest.push_back(m);
    return json::Value::object(std::move(rest));
}

}  // namespace orvanta::py
