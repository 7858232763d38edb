/*
 * Makes the dissemination and block support method entries visible elsewhere.
 */
#pragma once

#include <Python.h>

namespace orvanta::py {

extern PyMethodDef dissemination_function;
extern PyMethodDef block_correlation_function;
extern PyMethodDef change_of_support_function;

}  // namespace orvanta::py
