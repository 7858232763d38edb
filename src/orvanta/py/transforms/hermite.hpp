#pragma once

#include <optional>
#include <string>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/transforms/hermite.hpp"

namespace orvanta::py::tf {

// The degree of a `HermiteAnamorphosis`, its fitted model and the unit of the fitted values.
struct HermiteValue {
    std::uint64_t degree = 30;
    std::optional<transforms::HermiteAnamorphosis> fitted;
    std::optional<std::string> unit;
};

struct HermiteAnamorphosisClass : NativeClass<HermiteAnamorphosisClass, HermiteValue, true> {
    static constexpr const char* name = "HermiteAnamorphosis";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
