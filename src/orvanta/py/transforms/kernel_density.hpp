/*
 * Declares the Python KernelDensity class and the state of an instance: options set at
 * construction and the model a fit adds.
 */
#pragma once

#include <optional>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/kernel_density.hpp"

namespace orvanta::py::tf {

// Options and, once fitted, the model of a `KernelDensity`.
struct KernelDensityValue {
    transforms::Bandwidth bandwidth;
    std::optional<double> lower;
    std::optional<double> upper;
    bool log = false;
    // Empty means unfitted, and the query methods then raise.
    std::optional<transforms::KernelDensity> fitted;
};

struct KernelDensityClass : NativeClass<KernelDensityClass, KernelDensityValue, true> {
    static constexpr const char* name = "KernelDensity";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
