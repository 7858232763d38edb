#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <vector>

#include "orvanta/transforms/decorrelation.hpp"

namespace orvanta::py::tf {

// True for a `PCA`, `MAF`, `StepwiseConditional` or `PPMT` (or a subclass).
bool is_decorrelation_transform(PyObject* obj);

// Fits the engine transform of the object's class with its options to `rows`; the object itself is
// only read. InvalidInput "transform must be a PCA, MAF, StepwiseConditional or PPMT" for any other.
transforms::Decorrelation fit_decorrelation_from_transform(PyObject* transform,
                                                           std::span<const std::vector<double>> rows,
                                                           std::optional<std::span<const double>> weights,
                                                           std::span<const transforms::Point3> coords);

}  // namespace orvanta::py::tf
