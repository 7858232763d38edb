#pragma once

#include <optional>
#include <string>
#include <utility>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/transforms/reference.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::py::tf {

// Options of a `NormalScore`, its fitted model and the unit of the fitted values.
struct NormalScoreValue {
    std::optional<std::pair<double, double>> tails;
    std::optional<Reference> reference;
    std::optional<transforms::NormalScore> fitted;
    std::optional<std::string> unit;
};

struct NormalScoreClass : NativeClass<NormalScoreClass, NormalScoreValue, true> {
    static constexpr const char* name = "NormalScore";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
