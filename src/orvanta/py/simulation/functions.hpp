#pragma once

// The simulation layer's module functions: the Gibbs sampler, localization, object training images,
// correction towards a reference, representative realizations, realization seeds and training-image
// consistency.

#include <Python.h>

namespace orvanta::py::sim {

extern PyMethodDef gibbs_function;
extern PyMethodDef localize_function;
extern PyMethodDef object_training_image_function;
extern PyMethodDef correct_distribution_function;
extern PyMethodDef select_realizations_function;
extern PyMethodDef realization_seed_function;
extern PyMethodDef training_image_consistency_function;

}  // namespace orvanta::py::sim
