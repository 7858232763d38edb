#pragma once

// Texts. A value that is not a `str` raises the host's TypeError with the argument's name in front.

#include <Python.h>

#include <string>

namespace orvanta::py {

std::string to_text(PyObject* o, const char* name);

}  // namespace orvanta::py
