#pragma once

#include <Python.h>

#include <variant>

#include "orvanta/transforms/kernel_density.hpp"
#include "orvanta/transforms/mixture.hpp"

namespace orvanta::py::tf {

// A copy of a fitted one-variable distribution given as `reference`.
using Reference = std::variant<transforms::KernelDensity, transforms::GaussianMixture>;

// A fitted `KernelDensity` or one-variable `GaussianMixture`, copied.
Reference extract_reference_distribution(PyObject* reference);

transforms::ReferenceDistribution as_reference_distribution(const Reference& r) noexcept;

}  // namespace orvanta::py::tf
