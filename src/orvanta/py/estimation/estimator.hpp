#pragma once

#include <optional>
#include <vector>

#include "orvanta/estimation/batch.hpp"
#include "orvanta/estimation/persist/method_form.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::estim {

// The value of an `_Estimator`: its parameters and, once fitted, the kept samples.
struct EstimatorValue {
    estimation::persist::EstimatorParams params;
    std::optional<std::vector<estimation::SampleRecord>> samples;
};

struct EstimatorClass : NativeClass<EstimatorClass, EstimatorValue, true> {
    static constexpr const char* name = "_Estimator";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The fifteen diagnostics columns of a batch, in their fixed order.
struct DiagnosticsColumns {
    static constexpr std::size_t kCount = 15;
    static const char* const kNames[kCount];
    std::vector<double> columns[kCount];
};
// One record per target (null when unestimated).
DiagnosticsColumns estimate_diagnostics(const std::vector<const estimation::TargetResult*>& records,
                                        const std::vector<estimation::Search>& passes,
                                        const std::vector<std::optional<std::uint32_t>>* target_domains);

}  // namespace orvanta::py::estim
