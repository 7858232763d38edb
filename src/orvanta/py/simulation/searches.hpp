#pragma once

// The calibration refusal of the simulators' search passes, also run on restored passes.

#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"

namespace orvanta::py::sim {

// InvalidInput "{class} does not take target_slope or target_efficiency; ..." for the first pass
// that carries a calibration.
void refuse_calibrated_searches(const std::vector<estimation::persist::SearchRepr>& passes, const char* class_name);

}  // namespace orvanta::py::sim
