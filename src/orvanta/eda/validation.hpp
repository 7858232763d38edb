#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// Where a validation row's values come from; numbered in this order.
enum class ValidationSource : std::uint8_t { Naive, Declustered, Model, Reference };

struct ValidationRow {
    WeightedStats stats;
    std::optional<std::uint32_t> category;  // none on the rows over all values
    double tonnage = 0;                     // the blocks' weight sum on model and reference rows, else NaN
    double mean_diff = 0, variance_ratio = 0;
    ValidationSource source = ValidationSource::Naive;
};

struct ValidationDomains {
    std::span<const std::uint32_t> blocks, samples;
};

// Per domain (ascending codes) and then over all values: the samples as they are and declustered,
// the blocks weighted by tonnage and the reference grades, each compared with the samples.
std::vector<ValidationRow> validate_block_model(std::span<const double> block_grades,
                                                std::span<const double> sample_values, OptWeights sample_weights,
                                                std::optional<ValidationDomains> domains,
                                                OptWeights block_tonnages, OptWeights reference,
                                                std::span<const double> probabilities);

}  // namespace orvanta::eda
