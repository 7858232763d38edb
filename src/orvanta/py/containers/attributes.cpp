/*
 * Copies a NumPy boolean mask into C++ flags, and turns such flags into a columnar boolean array.
 */
#include "orvanta/py/containers/attributes.hpp"

namespace orvanta::py {

std::vector<bool> extract_bool_mask(PyObject* mask) {
    ArrayView view;
    // The kind must be NumPy's own bool, so an integer array of zeros and ones is refused too.
    if (!view.open(mask) || view.ndim() != 1 || view.kind() != '?')
        raise_host(PyExc_TypeError, "argument 'mask': '" + type_qualname(mask) +
                                        "' object is not a one-dimensional boolean NumPy array");
    std::vector<bool> flags(static_cast<std::size_t>(view.shape(0)));
    for (Py_ssize_t i = 0; i < view.shape(0); ++i) flags[static_cast<std::size_t>(i)] = view.at<bool>(i);
    return flags;
}

columnar::ArrayPtr mask_array(const std::vector<bool>& flags) { return columnar::make_bool_array(flags); }

}  // namespace orvanta::py
