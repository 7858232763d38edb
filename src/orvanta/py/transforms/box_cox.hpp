#pragma once

#include <optional>
#include <string>

#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::tf {

// A `BoxCox`: the λ asked for, the λ in use (absent until fitted) and the unit of the fitted values.
struct BoxCoxValue {
    std::optional<double> requested;
    std::optional<double> lambda;
    std::optional<std::string> unit;
};

struct BoxCoxClass : NativeClass<BoxCoxClass, BoxCoxValue, true> {
    static constexpr const char* name = "BoxCox";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::tf
