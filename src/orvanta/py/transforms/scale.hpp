/*
 * Declares the method records through which module registration exposes block averaging and
 * splitting.
 */
#pragma once

#include <Python.h>

namespace orvanta::py::tf {

extern PyMethodDef upscale_function;
extern PyMethodDef downscale_function;

}  // namespace orvanta::py::tf
