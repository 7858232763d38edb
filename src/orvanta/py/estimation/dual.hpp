#pragma once

#include <optional>
#include <vector>

#include "orvanta/estimation/persist/method_form.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

// The value of a `DualKriging`: its parameters and, once fitted, the kept samples.
struct DualValue {
    estimation::persist::DualParams params;
    std::optional<estimation::SampleRecords> samples;
};

struct DualKrigingClass : NativeClass<DualKrigingClass, DualValue, true> {
    static constexpr const char* name = "DualKriging";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::estim
