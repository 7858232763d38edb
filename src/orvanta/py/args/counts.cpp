#include "orvanta/py/args/counts.hpp"

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

std::uint64_t to_u64(PyObject* o, std::string_view name, Reading reading) {
    // A masked 0-d array converts without its mask, a NumPy date as its count of units.
    if (!PyLong_Check(o) && PyIndex_Check(o)) check_real_numbers(o, name, "whole numbers");
    if (reading == Reading::Converted) {
        if (!PyLong_Check(o) || PyBool_Check(o)) {
            Ref index = Ref::steal(PyNumber_Index(o));
            if (!index || PyBool_Check(o)) {
                PyErr_Clear();
                raise_argument_error(name,
                                     "'" + type_qualname(o) + "' object cannot be interpreted as an integer");
            }
            return to_u64(index.get(), name, reading);
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise_argument_error(name, "can't convert negative int to unsigned");
        }
        return v;
    }
    if (PyBool_Check(o) || !PyLong_Check(o)) {
        if (!PyBool_Check(o) && PyIndex_Check(o)) {
            Ref i = Ref::steal(PyNumber_Index(o));
            // An array of several numbers converts to no index: NumPy's own text names neither it nor
            // the argument.
            if (!i && PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
            else if (!i) raise_pending_argument_error(name);
            else return to_u64(i.get(), name);
        }
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_qualname(o).c_str());
        raise_pending_argument_error(name);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending_argument_error(name);
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* o, std::string_view name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_u64(o, name);
}

}  // namespace orvanta::py
