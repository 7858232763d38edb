#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <vector>

#include <string>

#include "orvanta/json/value.hpp"
#include "orvanta/py/frame/ref.hpp"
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

// The `to_json` text of a `PCA`, `MAF`, `StepwiseConditional` or `PPMT`, as a multivariate
// simulation stores its template transform; the interpreter lock is held.
std::string transform_config_to_json(PyObject* transform);

// A new template transform from that stored value, its class chosen by "type"; InvalidInput
// "transform must be a PCA, MAF, StepwiseConditional or PPMT" for any other value.
Ref transform_config_from_json(const json::Value& value);

}  // namespace orvanta::py::tf
