#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/json/value.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::eda {

// The state of one `Capping`: the given cap(s) or a rule, and once fitted one cap per domain.
struct CappingState {
    using PerDomain = std::vector<std::pair<json::Value, double>>;  // in the order of the dict given
    std::optional<std::variant<double, PerDomain>> cap;
    std::optional<double> quantile, metal_removed, cv;
    std::optional<std::string> cap_unit;
    struct Fitted {
        std::optional<std::vector<json::Value>> domains;  // by code, in order of first appearance
        std::vector<std::optional<double>> caps;          // absent: not capped
        std::vector<std::optional<double>> removed;       // absent: no value in the domain
    };
    std::optional<Fitted> fitted;
};

struct CappingClass : NativeClass<CappingClass, CappingState, true> {
    static constexpr const char* name = "Capping";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::eda
