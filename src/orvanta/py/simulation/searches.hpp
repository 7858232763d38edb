#pragma once

// The search passes of the continuous simulators: their calibration refusal and their resolution
// against the fitted domain labels.

#include <optional>
#include <vector>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/simulation/samples.hpp"

namespace orvanta::py::sim {

// InvalidInput "{class} does not take target_slope or target_efficiency; ..." for the first pass
// that carries a calibration.
void refuse_calibrated_searches(const std::vector<estimation::persist::SearchRepr>& passes, const char* class_name);

// Each pass with its Search.soft domain labels turned into fitted domain codes, in pass order; the
// first failure raises.
std::vector<estimation::Search> resolve_passes(const std::vector<estimation::persist::SearchRepr>& passes,
                                               const std::optional<std::vector<Label>>& labels);

// The fit's check that every pass resolves against the labels being fitted.
PassCheck pass_check(const std::vector<estimation::persist::SearchRepr>& passes);

}  // namespace orvanta::py::sim
