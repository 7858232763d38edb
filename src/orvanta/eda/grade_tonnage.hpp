#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// Tonnage, mean grade and metal of the values at or above one cutoff.
struct GradeTonnagePoint {
    double cutoff = 0, tonnage = 0, mean_grade = 0, metal = 0;
};

// One curve per category code; no code for the curve over all values.
struct CategoryCurve {
    std::optional<std::uint32_t> category;
    std::vector<GradeTonnagePoint> points;  // one per cutoff, in the order given
};

// Each value's tonnage (weight x density, either alone, none for 1 each) once values, weights,
// density and cutoffs are checked.
std::optional<std::vector<double>> tonnage_factors(std::span<const double> values, OptWeights weights,
                                                   OptWeights density, std::span<const double> cutoffs);

// "the total tonnage overflows the float range" (or "the total metal ...") where the curve over all
// values at the lowest cutoff is beyond it, taken in one pass before the curves.
void check_grade_tonnage_totals(std::span<const double> values, OptWeights tonnages, std::span<const double> cutoffs);

// Curves per code in ascending code order (a code with only NaN values included), then over all values.
std::vector<CategoryCurve> accumulate_grade_tonnage(std::span<const double> values,
                                                    std::optional<std::span<const std::uint32_t>> codes,
                                                    OptWeights tonnages, std::span<const double> cutoffs);

std::vector<GradeTonnagePoint> grade_tonnage_curve(std::span<const double> values, OptWeights weights,
                                                   OptWeights density, std::span<const double> cutoffs);

std::vector<CategoryCurve> grade_tonnage_by_category(std::span<const double> values,
                                                     std::span<const std::uint32_t> codes, OptWeights weights,
                                                     OptWeights density, std::span<const double> cutoffs);

}  // namespace orvanta::eda
