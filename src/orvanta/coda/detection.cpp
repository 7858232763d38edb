/*
 * Replaces parts below their detection limit in one pass of checks, one of sums and one of
 * writing. The checks run in a fixed order (limit count, fraction and limits, parts, then the
 * sums), so a row with several faults reports the first of these.
 */
#include "orvanta/coda/detection.hpp"

#include <cmath>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {

std::vector<double> replace_below_detection_limits(std::span<const double> x, std::span<const double> limits,
                                                   double fraction) {
    const std::size_t d = x.size();
    if (limits.size() != d)
        throw CodaError::invalid_parameters(std::to_string(limits.size()) + " detection limits for " +
                                            std::to_string(d) + " parts");
    // Written so that a NaN fraction or limit fails; infinite limits pass and fail on the sums below.
    bool parameters_ok = fraction > 0.0 && fraction < 1.0;
    // Phrased as >= so that a NaN limit, which compares false, clears the flag.
    for (double l : limits) parameters_ok = parameters_ok && l >= 0.0;
    if (!parameters_ok) throw CodaError::invalid_parameters("fraction must be in (0, 1) and limits non-negative");
    for (double v : x)
        if (!(v >= 0.0) || !std::isfinite(v)) throw CodaError::invalid_composition("parts must be non-negative and finite");

    double total = -0.0, replaced = -0.0, kept = -0.0;
    for (std::size_t i = 0; i < d; ++i) {
        total += x[i];
        if (limits[i] > x[i])
            replaced += fraction * limits[i];
        else
            kept += x[i];
    }
    // Also refuses NaN sums from infinite limits.
    if (!(replaced < total && kept > 0.0))
        throw CodaError::invalid_composition("the replacements would exceed the row total");
    // With x = {0, 5, 5}, limits of 1 and fraction 0.65, total is 10, replaced 0.65 and kept 10,
    // so scale is 0.935 and each 5 becomes 4.675.
    const double scale = (total - replaced) / kept;
    std::vector<double> out(d);
    for (std::size_t i = 0; i < d; ++i) out[i] = limits[i] > x[i] ? fraction * limits[i] : x[i] * scale;
    return out;
}

}  // namespace orvanta::coda
