#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/mixture.hpp"

namespace orvanta::py::tf {

// Options of a `GaussianMixture` and, once fitted, its model with the BIC of each count fitted.
struct GaussianMixtureValue {
    std::optional<std::uint64_t> components;
    std::uint64_t max_components = 6;
    std::uint64_t seed = 0;
    std::optional<transforms::MixtureChoice> fitted;
};

struct GaussianMixtureClass : NativeClass<GaussianMixtureClass, GaussianMixtureValue, true> {
    static constexpr const char* name = "GaussianMixture";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
