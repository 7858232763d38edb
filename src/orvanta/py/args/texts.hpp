#pragma once

// Texts. A value that is not a `str` raises the host's TypeError with the argument's name in front.

#include <Python.h>

#include <string>
#include <string_view>

namespace orvanta::py {

std::string to_text(PyObject* o, const char* name);

// The same for a reader that refuses in the conversion's words: "'{type}' object cannot be converted
// to 'str'".
std::string arg_text(PyObject* obj, std::string_view name);
// A text in double quotes, with a backslash before '"' and '\\' and escapes for control characters,
// as messages show names the user gave.
std::string quoted(std::string_view text);

}  // namespace orvanta::py
