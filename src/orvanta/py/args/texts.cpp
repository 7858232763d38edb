#include "orvanta/py/args/texts.hpp"

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

std::string to_text(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_argument_type(name, o, "str");
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) raise_pending_argument_error(name);
    return std::string(c, static_cast<std::size_t>(n));
}

}  // namespace orvanta::py
