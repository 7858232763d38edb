#pragma once

// Vertical proportion curves of a categorical variable, and their combination with areal proportions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::transforms {

struct ProportionCurve {
    std::vector<double> elevations;                // slice centres, strictly increasing
    std::vector<double> weights;                   // summed sample weight per slice
    std::vector<std::vector<double>> proportions;  // one row of K per slice, each summing to 1
};

ProportionCurve vertical_proportion_curve(std::span<const double> heights, std::span<const std::uint32_t> codes,
                                          std::size_t categories, std::optional<std::span<const double>> weights,
                                          double size);
ProportionCurve check_proportion_curve(std::vector<double> elevations, std::vector<double> weights,
                                       std::vector<std::vector<double>> rows);
std::vector<double> proportion_curve_at(const ProportionCurve& curve, double height);
std::vector<double> global_proportions(const ProportionCurve& curve);
std::vector<std::vector<double>> combine_proportion_curves(
    const ProportionCurve& curve, std::span<const double> heights,
    std::span<const std::optional<std::vector<double>>> areal);

}  // namespace orvanta::transforms
