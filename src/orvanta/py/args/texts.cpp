#include "orvanta/py/args/texts.hpp"

#include <cstdio>
#include <unordered_set>

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/quantity.hpp"

namespace orvanta::py {

std::string to_text(PyObject* o, std::string_view name, Reading reading) {
    if (reading == Reading::Converted) {
        std::string s;
        if (!try_as_text(o, s))
            raise_argument_error(name, "'" + type_qualname(o) + "' object cannot be converted to 'str'");
        return s;
    }
    if (!PyUnicode_Check(o)) raise_argument_type(name, o, "str");
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) raise_pending_argument_error(name);
    return std::string(c, static_cast<std::size_t>(n));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

void check_distinct_columns(const std::vector<std::string>& names, std::string_view argument) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second) raise_invalid(std::string(argument) + ": column " + name + " appears twice");
}

}  // namespace orvanta::py
