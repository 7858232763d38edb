#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/stepwise.hpp"

namespace orvanta::py::tf {

// A `StepwiseConditional`: the number of classes, the fitted model and the data unit.
struct StepwiseValue {
    std::uint64_t classes = 10;
    std::optional<transforms::StepwiseConditional> fitted;
    std::optional<std::string> unit;
};

struct StepwiseClass : NativeClass<StepwiseClass, StepwiseValue, true> {
    static constexpr const char* name = "StepwiseConditional";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
