/*
 * Wraps estimates, and variances when asked for, as one-dimensional NumPy arrays that carry their
 * units.
 */
#include "orvanta/py/estimation/variant_common.hpp"

#include "orvanta/base/number_text.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/units.hpp"

namespace orvanta::py::estim {

Ref estimate_arrays(std::vector<double>&& estimates, std::vector<double>&& variances, bool return_variance,
                    const std::optional<std::string>& unit) {
    // Read before the move empties the vector; it shapes both arrays, so variances must be equally
    // long.
    const auto n = static_cast<Py_ssize_t>(estimates.size());
    Ref e = wrap_unit_array(numpy_from_f64(std::move(estimates), {n}), unit);
    if (!return_variance) return e;
    std::optional<std::string> squared;
    // The parentheses square the whole unit: g/t gives (g/t)^2.
    if (unit) squared = "(" + *unit + ")^2";
    Ref v = wrap_unit_array(numpy_from_f64(std::move(variances), {n}), squared);
    return check(PyTuple_Pack(2, e.get(), v.get()));
}

}  // namespace orvanta::py::estim
