/*
 * Declares, without defining, the PyMethodDef entries of four functions for other sources to
 * share.
 */
#pragma once

#include <Python.h>

namespace orvanta::py::tf {

extern PyMethodDef affine_correction_function;
extern PyMethodDef indirect_lognormal_correction_function;
extern PyMethodDef normal_cdf_function;
extern PyMethodDef normal_ppf_function;

}  // namespace orvanta::py::tf
