#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

enum class BoundaryKind { HardBoundary, SoftBoundary };

struct SoftBoundaryRow {
    BoundaryKind kind;
    WeightedStats stats;
};

struct SoftBoundaryStats {
    std::vector<bool> added;  // per sample of another domain, in input order
    std::vector<SoftBoundaryRow> rows;  // hard, then soft
};

// Statistics of the target domain alone, then with every sample of another domain within `buffer` of
// its nearest target-domain sample. `xyz` holds n (x, y, z) triples.
SoftBoundaryStats soft_boundary_stats(std::span<const double> xyz, std::span<const double> values,
                                      std::span<const std::uint32_t> domains, OptWeights weights,
                                      std::uint32_t target, double buffer, std::span<const double> probabilities);

}  // namespace orvanta::eda
