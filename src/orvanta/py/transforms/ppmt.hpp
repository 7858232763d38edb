#pragma once

#include <optional>
#include <string>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/ppmt.hpp"

namespace orvanta::py::tf {

// A `PPMT`: its options, the fitted model and the unit of the variable columns.
struct PpmtValue {
    transforms::PpmtParams params;
    std::optional<transforms::Ppmt> fitted;
    std::optional<std::string> unit;
};

struct PpmtClass : NativeClass<PpmtClass, PpmtValue, true> {
    static constexpr const char* name = "PPMT";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
