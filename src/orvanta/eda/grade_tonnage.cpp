#include "orvanta/eda/grade_tonnage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

constexpr double kGradeTonnageNaN = std::numeric_limits<double>::quiet_NaN();

struct Sums {
    std::vector<double> tonnage, metal;
    explicit Sums(std::size_t c) : tonnage(c, 0.0), metal(c, 0.0) {}
};

// The sums were taken over tonnages times 2^-e: the mean grade is their ratio, and the tonnage and
// metal are scaled back.
CategoryCurve to_curve(std::optional<std::uint32_t> category, const Sums& s, std::size_t from,
                       std::span<const double> cutoffs, int e) {
    CategoryCurve curve{category, {}};
    curve.points.reserve(cutoffs.size());
    for (std::size_t c = 0; c < cutoffs.size(); ++c) {
        const double t = s.tonnage[from + c], m = s.metal[from + c];
        curve.points.push_back({cutoffs[c], unscaled_total(t, e, "the total tonnage"),
                                t > 0 ? m / t : kGradeTonnageNaN, unscaled_total(m, e, "the total metal")});
    }
    return curve;
}

}  // namespace

std::optional<std::vector<double>> tonnage_factors(std::span<const double> values, OptWeights weights,
                                                   OptWeights density, std::span<const double> cutoffs) {
    check_values_and_weights(values.size(), values, weights);
    check_values_and_weights(values.size(), values, density, "density");
    for (double c : cutoffs)
        if (std::isnan(c)) throw EdaError::invalid_input("cutoffs must not be NaN");
    std::optional<std::vector<double>> tonnages;
    if (weights && density) {
        tonnages = tonnage_products(*weights, *density);
    } else if (weights || density) {
        const auto& one = weights ? *weights : *density;
        tonnages.emplace(one.begin(), one.end());
    }
    OptWeights t;
    if (tonnages) t = std::span<const double>(*tonnages);
    collect_valid_pairs(values, t);
    return tonnages;
}

void check_grade_tonnage_totals(std::span<const double> values, OptWeights tonnages, std::span<const double> cutoffs) {
    if (cutoffs.empty()) return;
    // The curve over all values at the lowest cutoff, summed as below: its tonnage is the largest of
    // every curve and cutoff, and so is its metal where no value is negative. One pass refuses them
    // before a sum at every cutoff is taken; the others are still checked as they are scaled back.
    const double lowest = *std::min_element(cutoffs.begin(), cutoffs.end());
    const int e = tonnages ? scale_exponent(*tonnages) : 0;
    double tonnage = 0, metal = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!(v >= lowest)) continue;
        const double t = tonnages ? std::ldexp((*tonnages)[i], -e) : 1.0;
        tonnage += t;
        metal += v * t;
    }
    unscaled_total(tonnage, e, "the total tonnage");
    unscaled_total(metal, e, "the total metal");
}

std::vector<CategoryCurve> accumulate_grade_tonnage(std::span<const double> values,
                                                    std::optional<std::span<const std::uint32_t>> codes,
                                                    OptWeights tonnages, std::span<const double> cutoffs) {
    const std::size_t nc = cutoffs.size();
    // Tonnages are summed over the power of two that brings the largest near 1, which changes no bit
    // of an ordinary sum: sums of tonnages near the top of the float range would overflow, and
    // products of values with tonnages near the bottom would round in the subnormals, and the mean
    // grade of equal tonnages would then not be that of no tonnages.
    const int e = tonnages ? scale_exponent(*tonnages) : 0;
    check_grade_tonnage_totals(values, tonnages, cutoffs);
    Sums all(nc);
    // Each code's sums in one block of the per-code sums, found by the code's slot.
    CodeSlots slots;
    if (codes) slots = slot_by_code(*codes);
    Sums own(slots.codes.size() * nc);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        const double t = tonnages ? std::ldexp((*tonnages)[i], -e) : 1.0;
        const std::size_t block = codes ? std::size_t{slots.slot[i]} * nc : 0;
        for (std::size_t c = 0; c < nc; ++c) {
            if (!(v >= cutoffs[c])) continue;
            all.tonnage[c] += t;
            all.metal[c] += v * t;
            if (codes) {
                own.tonnage[block + c] += t;
                own.metal[block + c] += v * t;
            }
        }
    }
    std::vector<CategoryCurve> curves;
    curves.reserve(slots.codes.size() + 1);
    for (std::size_t g = 0; g < slots.codes.size(); ++g)
        curves.push_back(to_curve(slots.codes[g], own, g * nc, cutoffs, e));
    curves.push_back(to_curve(std::nullopt, all, 0, cutoffs, e));
    return curves;
}

std::vector<GradeTonnagePoint> grade_tonnage_curve(std::span<const double> values, OptWeights weights,
                                                   OptWeights density, std::span<const double> cutoffs) {
    const auto tonnages = tonnage_factors(values, weights, density, cutoffs);
    OptWeights t;
    if (tonnages) t = std::span<const double>(*tonnages);
    return std::move(accumulate_grade_tonnage(values, std::nullopt, t, cutoffs).back().points);
}

std::vector<CategoryCurve> grade_tonnage_by_category(std::span<const double> values,
                                                     std::span<const std::uint32_t> codes, OptWeights weights,
                                                     OptWeights density, std::span<const double> cutoffs) {
    if (values.size() != codes.size())
        throw EdaError::invalid_input("expected " + std::to_string(codes.size()) + " values, got " +
                                      std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) throw EdaError::invalid_input("values must be finite or NaN");
    const auto tonnages = tonnage_factors(values, weights, density, cutoffs);
    OptWeights t;
    if (tonnages) t = std::span<const double>(*tonnages);
    return accumulate_grade_tonnage(values, codes, t, cutoffs);
}

}  // namespace orvanta::eda
