#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvanta::eda {

using OptWeights = std::optional<std::span<const double>>;

// Weighted summary of one set of values; NaN values are skipped.
struct WeightedStats {
    std::vector<double> quantiles;  // one per requested probability, in their order
    std::size_t n = 0;              // values that are not NaN, weight 0 included
    double mean = 0, variance = 0, std = 0, cv = 0;
    double min = 0, max = 0;        // over every non-NaN value, weight 0 included
    double weight_sum = 0;
};

// One row of the statistics per category; no category on the final row over all values.
struct CategoryStats {
    std::optional<std::uint32_t> category;
    WeightedStats stats;
};

// Throws EdaError on the first failing check: value count, infinite value, weight count, bad weight.
// `label` names the per-value factors in the messages: "weights", or "density" for densities.
void check_values_and_weights(std::size_t expected, std::span<const double> values, OptWeights weights,
                              std::string_view label = "weights");
// Each factor finite and >= 0, else "{label} must be finite and >= 0".
void check_weight_values(std::span<const double> weights, std::string_view label);
// Tonnages as weights times densities, each pair already checked; a product beyond the float range
// is refused: "the tonnage (weights times density) overflows the float range".
std::vector<double> tonnage_products(std::span<const double> weights, std::span<const double> density);
// x·2^e for a total summed over factors scaled by 2^-e (scale_exponent); "{what} overflows the float
// range" when the total is beyond it, where a table would otherwise show it as missing.
double unscaled_total(double scaled, int e, std::string_view what);

// The non-NaN values and their weights (1 without weights), in input order; at least one with a
// positive total weight.
std::pair<std::vector<double>, std::vector<double>> collect_valid_pairs(std::span<const double> values,
                                                                        OptWeights weights);

WeightedStats compute_weighted_stats(std::span<const double> values, OptWeights weights,
                                     std::span<const double> probabilities);

// Quantiles at mid-point cumulative weights, linear between neighbouring entries; entries of weight 0
// take no part. One weight per value; at least one of them positive.
std::vector<double> weighted_quantiles(std::span<const double> values, std::span<const double> weights,
                                       std::span<const double> probabilities);

// The codes present in ascending order, and for each position the index of its code among them
// (kNone for a position left out).
struct CodeSlots {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> codes;
    std::vector<std::uint32_t> slot;
};

// Positions grouped by their code: the codes present in ascending order, and the positions of code
// codes[g] at order[start[g]] to order[start[g + 1] - 1], in input order.
struct CodeGroups {
    std::vector<std::uint32_t> codes;
    std::vector<std::size_t> start;
    std::vector<std::size_t> order;
};

// Every position, or with `values` only those whose value is not NaN, by code: through a table over
// the codes when they are dense enough for one, else a search of the sorted codes.
CodeSlots slot_by_code(std::span<const std::uint32_t> codes,
                       std::optional<std::span<const double>> values = std::nullopt);
// The same positions grouped, by counting the slots.
CodeGroups group_by_code(std::span<const std::uint32_t> codes,
                         std::optional<std::span<const double>> values = std::nullopt);

// Statistics per category code in ascending code order (codes with only NaN values give no row), then
// one row over all values.
std::vector<CategoryStats> describe_by_category(std::span<const double> values,
                                                std::span<const std::uint32_t> codes, OptWeights weights,
                                                std::span<const double> probabilities);

}  // namespace orvanta::eda
