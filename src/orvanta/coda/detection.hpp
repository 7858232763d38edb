#pragma once

#include <span>
#include <vector>

namespace orvanta::coda {

// Multiplicative replacement: each part strictly below its limit becomes fraction x limit and the
// other parts shrink by one factor, so the row keeps its total and the ratios of the detected parts.
// Throws CodaError.
std::vector<double> replace_below_detection_limits(std::span<const double> x, std::span<const double> limits,
                                                   double fraction);

}  // namespace orvanta::coda
