#include "orvanta/py/estimation/variant_common.hpp"

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::estim {

void check_available_memory(double bytes, const std::string& what) {
    Ref module = Ref::steal(PyImport_ImportModule("orvanta._memory"));
    if (!module) throw PythonErrorSet{};
    Ref available = Ref::steal(PyObject_CallMethod(module.get(), "available", nullptr));
    if (!available) throw PythonErrorSet{};
    const double limit = PyFloat_AsDouble(available.get());
    if (limit == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    if (limit > 0 && bytes > limit)
        raise_invalid(what + " needs " + plain_number(bytes) + " bytes; " + plain_number(limit) +
                      " bytes of memory are available");
}

Ref estimate_arrays(std::vector<double>&& estimates, std::vector<double>&& variances, bool return_variance,
                    const std::optional<std::string>& unit) {
    const auto n = static_cast<Py_ssize_t>(estimates.size());
    Ref e = wrap_unit_array(numpy_from_f64(std::move(estimates), {n}), unit);
    if (!return_variance) return e;
    std::optional<std::string> squared;
    if (unit) squared = "(" + *unit + ")^2";
    Ref v = wrap_unit_array(numpy_from_f64(std::move(variances), {n}), squared);
    return check(PyTuple_Pack(2, e.get(), v.get()));
}

}  // namespace orvanta::py::estim
