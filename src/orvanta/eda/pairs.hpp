#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::eda {

using Point3 = std::array<double, 3>;

struct SamplePair {
    std::uint64_t a;
    std::uint64_t b;
    double distance;
};

// One list per sample set, a first.
using PairValues = std::pair<std::span<const double>, std::span<const double>>;
using PairHoles = std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>;

// Pairs samples of `a` with samples of `b` at most `max_distance` apart, ordered by row of a. `unique`
// lets every sample take part in at most one pair, the closest pairs first; otherwise every sample of
// a takes its nearest sample of b. Samples with a NaN value, and samples of one hole, never pair.
std::vector<SamplePair> find_sample_pairs(std::span<const Point3> a, std::span<const Point3> b,
                                          double max_distance, const std::optional<PairValues>& values,
                                          const std::optional<PairHoles>& holes, bool unique);

}  // namespace orvanta::eda
