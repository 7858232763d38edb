/*
 * Raises an invalid-input error at the first search pass that carries a calibration, with the
 * class name in front of the message; an empty list of passes goes through without error.
 */
#include "orvanta/py/simulation/searches.hpp"

#include <string>

#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py::sim {

void refuse_calibrated_searches(const std::vector<estimation::persist::SearchRepr>& passes, const char* class_name) {
    for (const auto& r : passes)
        if (r.search.calibration)
            raise_invalid(std::string(class_name) +
                          " does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
                          "indicator, universal, external-drift and block kriging estimators");
}

}  // namespace orvanta::py::sim
