#include "orvanta/py/args/counts.hpp"

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

std::uint64_t to_u64(PyObject* o, const char* name) {
    if (PyBool_Check(o) || !PyLong_Check(o)) {
        if (!PyBool_Check(o) && PyIndex_Check(o)) {
            Ref i = Ref::steal(PyNumber_Index(o));
            if (!i) raise_pending_argument_error(name);
            return to_u64(i.get(), name);
        }
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_qualname(o).c_str());
        raise_pending_argument_error(name);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending_argument_error(name);
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_u64(o, name);
}

std::uint64_t arg_u64(PyObject* obj, std::string_view name) {
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (!index || PyBool_Check(obj)) {
            PyErr_Clear();
            raise_argument_error(name,
                                 "'" + type_qualname(obj) + "' object cannot be interpreted as an integer");
        }
        return arg_u64(index.get(), name);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_argument_error(name, "can't convert negative int to unsigned");
    }
    return v;
}

}  // namespace orvanta::py
