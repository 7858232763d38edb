#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// How one domain's cap is fitted from its weighted values; numbered 0, 1, 2 in this order.
struct CapRule {
    enum class Kind { Quantile, MetalRemoved, Cv };
    Kind kind = Kind::Quantile;
    double parameter = 0;
};

struct CappingTableRow {
    double cap = 0, fraction = 0, metal_removed = 0, mean = 0, cv = 0;
};

// One domain (no category on the final row over all values) before and after capping.
struct CappingReportRow {
    std::optional<std::uint32_t> category;
    WeightedStats before, after;
    double cap = 0;
    std::size_t n_capped = 0;
    double metal_removed = 0;
};

// Each value limited to the cap of its code; NaN values and NaN caps leave a value unchanged. One
// value per position up to the shorter of values and codes; every code must have a cap.
std::vector<double> apply_domain_caps(std::span<const double> values, std::span<const std::uint32_t> codes,
                                      std::span<const double> caps);

double cap_by_rule(std::span<const double> values, OptWeights weights, CapRule rule);

// One cap per code from 0 to the largest code present; +inf for a code without a number.
std::vector<double> fit_domain_caps(std::span<const double> values, std::span<const std::uint32_t> codes,
                                    OptWeights weights, CapRule rule);

// Without caps, the weighted quantiles at 0.9, 0.95, 0.975, 0.99, 0.995 and 0.999.
std::vector<CappingTableRow> capping_table(std::span<const double> values, OptWeights weights,
                                           std::optional<std::span<const double>> caps);

// The metal removed of a row is infinite where it is beyond the float range (the relative figures
// are still those of smaller weights); check_metal_removed refuses such rows for a report that shows
// the totals: "the metal removed overflows the float range".
std::vector<CappingReportRow> cap_values_by_domain(std::span<const double> values,
                                                   std::span<const std::uint32_t> codes, OptWeights weights,
                                                   std::span<const double> caps);
void check_metal_removed(std::span<const CappingReportRow> rows);

}  // namespace orvanta::eda
