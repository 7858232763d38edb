#pragma once

// The Python class of a linear model of coregionalization.

#include <Python.h>

#include <vector>

#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/variogram/coregionalization.hpp"

namespace orvanta::py {

struct CoregionalizationClass : NativeClass<CoregionalizationClass, variogram::Coregionalization> {
    static constexpr const char* name = "Coregionalization";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// What the constructor checks beyond the sill matrices, which the model checks itself: each
// structure's range as `Structure` takes one, and the anisotropy angles.
void check_coregionalization(const variogram::Coregionalization& model);

const variogram::Coregionalization& downcast_coregionalization(PyObject* obj, std::string_view name);
Ref new_coregionalization_object(variogram::Coregionalization value);

}  // namespace orvanta::py
