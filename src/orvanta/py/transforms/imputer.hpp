#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/imputer.hpp"

namespace orvanta::py::tf {

// A `GaussianImputer`: its options, the coordinates of the last fit (kept with `spatial` only) and
// the fitted model.
struct ImputerValue {
    std::optional<std::uint64_t> components = 1;  // absent: chosen by BIC
    std::uint64_t seed = 0;
    std::optional<variogram::Variogram> spatial;
    std::uint64_t neighbors = 16;
    std::optional<Points> coords;
    std::optional<transforms::GaussianImputer> fitted;
};

struct ImputerClass : NativeClass<ImputerClass, ImputerValue, true> {
    static constexpr const char* name = "GaussianImputer";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The imputer an instance's options fit to `rows` (NaN marks a missing value); InvalidInput on failure.
transforms::GaussianImputer fit_gaussian_imputer_from_options(const ImputerValue& options,
                                                              std::span<const std::vector<double>> rows,
                                                              std::optional<std::span<const double>> weights);

}  // namespace orvanta::py::tf
