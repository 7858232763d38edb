#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace orvanta::eda {

// How the spacing axis is cut: Freedman–Diaconis width, a number of equal bins, or the edges.
struct AutoBins {};
using SpacingBins = std::variant<AutoBins, std::uint64_t, std::vector<double>>;

struct UncertaintyRow {
    std::vector<double> quantiles;  // one per probability, never decreasing from row to row
    double spacing = 0;             // mean spacing of the bin's rows
    std::size_t n = 0;
    double share = 0;               // rows with uncertainty at or below the threshold, as a fraction
};

// Per spacing bin with at least max(min_count, 1) finite rows, in increasing spacing order.
std::vector<UncertaintyRow> uncertainty_by_spacing(std::span<const double> spacings,
                                                   std::span<const double> uncertainties, const SpacingBins& bins,
                                                   std::span<const double> probabilities, double threshold,
                                                   std::uint64_t min_count);

// The spacing at which the curve first rises above the threshold, linearly interpolated; NaN when it is
// above from the start. The flag says the curve never rises above it: the spacing is then the last one.
std::pair<bool, double> spacing_at_threshold(std::span<const double> spacings, std::span<const double> values,
                                             double threshold);

}  // namespace orvanta::eda
