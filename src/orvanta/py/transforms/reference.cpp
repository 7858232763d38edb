/*
 * Takes a Python object given as `reference` and yields a native copy of its fitted distribution,
 * which a second call turns into the form the transforms work with. The copy lets later work go on
 * without borrowing the Python object again.
 */
#include "orvanta/py/transforms/reference.hpp"

#include "orvanta/py/frame/errors.hpp"
#include "orvanta/py/transforms/common.hpp"
#include "orvanta/py/transforms/kernel_density.hpp"
#include "orvanta/py/transforms/mixture.hpp"

namespace orvanta::py::tf {

Reference extract_reference_distribution(PyObject* reference) {
    if (KernelDensityClass::is_instance(reference)) {
        // The shared borrow lasts until the return value has been copied out of `f`, which refers
        // into the Python object.
        BorrowState::Shared hold(KernelDensityClass::borrow(reference));
        const auto& f = KernelDensityClass::value(reference).fitted;
        if (!f) raise_not_fitted("KernelDensity");
        return *f;
    }
    if (GaussianMixtureClass::is_instance(reference)) {
        BorrowState::Shared hold(GaussianMixtureClass::borrow(reference));
        const auto& f = GaussianMixtureClass::value(reference).fitted;
        if (!f) raise_not_fitted("GaussianMixture");
        // A mixture can cover several variables, unlike a kernel density, so its dimension is
        // checked before the copy.
        if (transforms::mixture_dimension(f->model) != 1) raise_invalid("reference needs a one-variable GaussianMixture");
        return f->model;
    }
    raise_invalid("reference must be a KernelDensity or a GaussianMixture");
}

// The overload of `as_reference` follows the held alternative, so a type added to `Reference`
// needs one too.
transforms::ReferenceDistribution as_reference_distribution(const Reference& r) noexcept {
    return std::visit([](const auto& m) { return transforms::as_reference(m); }, r);
}

}  // namespace orvanta::py::tf
