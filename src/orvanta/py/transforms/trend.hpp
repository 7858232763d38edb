#pragma once

#include <Python.h>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/forms.hpp"

namespace orvanta::py::tf {

// A `Trend`: made by `detrend` only, never changed, so it takes no borrow.
struct TrendClass : NativeClass<TrendClass, transforms::TrendModel, false> {
    static constexpr const char* name = "Trend";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

extern PyMethodDef detrend_function;

}  // namespace orvanta::py::tf
