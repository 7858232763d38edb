/*
 * Declares the Python type that wraps a uniform conditioning model; its docstring also gives the
 * constructor's signature, and its slots supply construction and methods.
 */
#pragma once

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

namespace orvanta::py::tf {

// Fitted from birth and never changed.
struct UniformConditioningClass : NativeClass<UniformConditioningClass, transforms::UniformConditioning, true> {
    static constexpr const char* name = "UniformConditioning";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
