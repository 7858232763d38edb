/*
 * Copies Python str objects into UTF-8 std::string values, with refusals worded by the chosen
 * Reading, and checks that generated column names are distinct.
 */
#include "orvanta/py/args/texts.hpp"

#include <unordered_set>

#include "orvanta/base/text.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/args/quantity.hpp"

namespace orvanta::py {

std::string to_text(PyObject* o, std::string_view name, Reading reading) {
    if (reading == Reading::Converted) {
        std::string s;
        if (!try_as_text(o, s))
            raise_wrong_kind(name, o, "a str");
        return s;
    }
    if (!PyUnicode_Check(o)) raise_argument_host_type(name, o, "str");
    Py_ssize_t n = 0;
    // The UTF-8 bytes belong to the str object, so they are copied. Passing the length keeps
    // embedded NUL characters, and a str with lone surrogates fails here.
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) raise_pending_argument_error(name);
    return std::string(c, static_cast<std::size_t>(n));
}

std::string quoted(std::string_view text) { return quoted_text(text); }

void check_distinct_columns(const std::vector<std::string>& names, std::string_view argument) {
    std::unordered_set<std::string_view> seen;
    // The set holds views into `names`, which outlives it. For {a, b, a} the third insert fails
    // and a is reported.
    for (const std::string& name : names)
        if (!seen.insert(name).second) raise_invalid(std::string(argument) + ": column " + name + " appears twice");
}

}  // namespace orvanta::py
