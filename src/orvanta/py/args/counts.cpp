#include "orvanta/py/args/counts.hpp"

#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

namespace {
[[noreturn]] void refuse_as_no_integer(PyObject* o, std::string_view name) {
    raise_argument_error(name, "'" + type_qualname(o) + "' object cannot be interpreted as an integer");
}
}  // namespace

Ref try_whole_number(PyObject* o, std::string_view name, Bools bools) {
    if (PyBool_Check(o)) return bools == Bools::Read ? Ref::steal(PyLong_FromLong(o == Py_True)) : Ref{};
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    // Bytes and texts have no integer form; floats refuse one on their own, but say so without a lookup.
    if (PyFloat_Check(o) || !PyIndex_Check(o)) return {};
    // A masked 0-d array converts without its mask, a NumPy date as its count of units.
    check_real_numbers(o, name, "whole numbers");
    Ref index = Ref::steal(PyNumber_Index(o));
    if (index) return index;
    // An array of several numbers, or of floats, converts to no index: NumPy's own text names neither
    // it nor the argument. Other failures (an __index__ that raises) are the object's own.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending_argument_error(name);
    PyErr_Clear();
    return {};
}

Ref whole_number(PyObject* o, std::string_view name, Bools bools) {
    Ref index = try_whole_number(o, name, bools);
    if (!index) refuse_as_no_integer(o, name);
    return index;
}

std::int64_t to_i64(PyObject* o, std::string_view name, std::int64_t min, std::int64_t max, Bools bools) {
    Ref index = whole_number(o, name, bools);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) raise_pending_argument_error(name);
    if (overflow || v < min || v > max)
        raise_argument_error(name, "out of range integral type conversion attempted", PyExc_OverflowError);
    return v;
}

std::optional<std::uint64_t> fitting_u64(PyObject* integer) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(integer);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::uint64_t to_bounded_u64(PyObject* o, std::string_view name, std::uint64_t max, Bools bools) {
    Ref index = whole_number(o, name, bools);
    int overflow = 0;
    const long long sign = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (sign == -1 && !overflow && PyErr_Occurred()) raise_pending_argument_error(name);
    if (overflow < 0 || (!overflow && sign < 0))
        raise_argument_error(name, "can't convert negative int to unsigned", PyExc_OverflowError);
    const auto v = fitting_u64(index.get());
    if (!v || *v > max)
        raise_argument_error(name, "out of range integral type conversion attempted", PyExc_OverflowError);
    return *v;
}

std::uint64_t to_u64(PyObject* o, std::string_view name, Reading reading) {
    Ref index = try_whole_number(o, name);
    if (!index) {
        if (reading == Reading::Converted) refuse_as_no_integer(o, name);
        // Left pending, as the host's own conversion leaves it: callers that take other forms catch it.
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", type_qualname(o).c_str());
        raise_pending_argument_error(name);
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (reading == Reading::Host) raise_pending_argument_error(name);
        PyErr_Clear();
        raise_argument_error(name, "can't convert negative int to unsigned");
    }
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* o, std::string_view name) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_u64(o, name);
}

}  // namespace orvanta::py
