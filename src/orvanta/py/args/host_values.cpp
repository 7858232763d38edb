/*
 * Builds the Python objects handed back for native floats, integers, texts and tuples, passing
 * newly made ones through check, while None, True and False are existing singletons taken with
 * Ref::borrow.
 */
#include "orvanta/py/args/host_values.hpp"

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {

Ref host_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref host_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref host_optional_u64(const std::optional<std::uint64_t>& v) { return v ? host_u64(*v) : host_none(); }
Ref host_text(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref host_optional_text(const std::optional<std::string>& s) { return s ? host_text(*s) : host_none(); }
Ref host_none() { return Ref::borrow(Py_None); }
Ref host_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

template <std::size_t N>
Ref host_tuple(const std::array<double, N>& v) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(N)));
    // PyTuple_SetItem steals the item's reference even when it fails, so release() gives it up
    // first.
    for (std::size_t i = 0; i < N; ++i) check_status(PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), host_float(v[i]).release()));
    return t;
}
// The template's body is visible only here, so each length used elsewhere needs its instantiation.
template Ref host_tuple<2>(const std::array<double, 2>&);
template Ref host_tuple<3>(const std::array<double, 3>&);

}  // namespace orvanta::py
