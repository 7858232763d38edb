/*
 * Turns values and whole parsed trees into JSON text appended to a string the caller owns. Every
 * value-writing method first calls separate(), which adds a comma if the previous output finished
 * a value, and ends by setting need_comma_. That single flag replaces a nesting stack, so
 * unbalanced or misplaced calls go undetected. value() maps a tree onto the same methods
 * recursively, and to_text runs it over a fresh string.
 */
#include "orvanta/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "orvanta/base/number_text.hpp"

namespace orvanta::json {

void append_quoted(std::string& out, std::string_view s) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative,
        // pass the control test below and index hex out of range.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_ += ':';
    // The value belongs directly after the colon, so its separate() must add nothing.
    need_comma_ = false;
}

void Writer::number(double v) {
    separate();
    if (std::isfinite(v))
        out_ += format_number(v, NumberForm::Record);
    else
        append_quoted(out_, std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf"));
    need_comma_ = true;
}

void Writer::shortest_number(double v) {
    // Must come before separate(), since number() places the comma itself and a second one would
    // break the text.
    if (!std::isfinite(v)) return number(v);
    separate();
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the length comes from r.ptr.
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
    need_comma_ = true;
}

void Writer::signed_integer(std::int64_t v) {
    separate();
    out_ += std::to_string(v);
    need_comma_ = true;
}

void Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    need_comma_ = true;
}

void Writer::string(std::string_view s) {
    separate();
    append_quoted(out_, s);
    need_comma_ = true;
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            null();
            break;
        case Value::Kind::Bool:
            boolean(v.as_bool());
            break;
        case Value::Kind::Unsigned:
            unsigned_integer(v.as_unsigned());
            break;
        case Value::Kind::Signed:
            signed_integer(v.as_signed());
            break;
        case Value::Kind::Float:
            number(v.as_double());
            break;
        case Value::Kind::String:
            string(v.as_string());
            break;
        case Value::Kind::Array:
            begin_array();
            for (const Value& item : v.items()) value(item);
            end_array();
            break;
        case Value::Kind::Object:
            begin_object();
            for (const Member& m : v.members()) {
                key(m.name);
                value(m.value);
            }
            end_object();
            break;
    }
}

std::string to_text(const Value& v) {
    std::string out;
    Writer w(out);
    w.value(v);
    return out;
}

}  // namespace orvanta::json
