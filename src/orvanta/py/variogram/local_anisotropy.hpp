#pragma once

// The LocalAnisotropy class (defined with the estimators) as the variogram functions read it, so
// that this folder does not include the estimators' classes.

#include <Python.h>

#include "orvanta/estimation/local_anisotropy.hpp"

namespace orvanta::py {

// The `anisotropy` argument: None, or a LocalAnisotropy.
const estimation::LocalAnisotropy* optional_local_anisotropy(PyObject* value);

}  // namespace orvanta::py
