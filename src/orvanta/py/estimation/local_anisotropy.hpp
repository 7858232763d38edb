#pragma once

#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/variogram/local_anisotropy.hpp"

namespace orvanta::py::estim {

// Immutable once built, so it needs no borrow bookkeeping.
struct LocalAnisotropyClass : NativeClass<LocalAnisotropyClass, estimation::LocalAnisotropy, false> {
    static constexpr const char* name = "LocalAnisotropy";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

PyMethodDef* local_variogram_parameters_function();

}  // namespace orvanta::py::estim
