/*
 * Declares estimators that need no variogram, with their shared options and result. They take the
 * target, a span of records and the options, and all but neighbor_distances return an Expected
 * whose error reports too few neighbours. Positions they return refer to the span passed in.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/expected.hpp"
#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

// Selects the neighbours for every estimator here; there is no upper limit on their number.
struct InterpolationOptions {
    // When set, its scaled distance replaces the Euclidean one, so dmax is then compared in scaled
    // units.
    std::optional<Anisotropy> anisotropy;
    double dmax = std::numeric_limits<double>::infinity();
    // 0 counts as 1.
    std::uint64_t min_neighbors = 1;
};

struct InterpolationResult {
    double estimate = 0;
    // Empty for nearest_neighbor, which has a single value to go on.
    std::optional<double> spread;
    // Number of records that entered the estimate; for inverse_distance, those with a positive
    // weight.
    std::uint64_t n = 0;
};

// (record position, distance) of the records within dmax, in record order.
std::vector<std::pair<std::uint64_t, double>> neighbor_distances(const Point3& target,
                                                                 std::span<const SampleRecord> records,
                                                                 const InterpolationOptions& options);
// One weight per record, in record order, with 0 for records that are not neighbours.
Expected<std::vector<double>> inverse_distance_weights(const Point3& target, std::span<const SampleRecord> records,
                                                       double power, const InterpolationOptions& options);
Expected<InterpolationResult> inverse_distance(const Point3& target, std::span<const SampleRecord> records,
                                               double power, const InterpolationOptions& options);
Expected<std::uint64_t> nearest_neighbor_index(const Point3& target, std::span<const SampleRecord> records,
                                               const InterpolationOptions& options);
Expected<InterpolationResult> nearest_neighbor(const Point3& target, std::span<const SampleRecord> records,
                                               const InterpolationOptions& options);
Expected<InterpolationResult> moving_average(const Point3& target, std::span<const SampleRecord> records,
                                             const InterpolationOptions& options);
Expected<InterpolationResult> moving_median(const Point3& target, std::span<const SampleRecord> records,
                                            const InterpolationOptions& options);
// Degree 0 fits a constant, 1 a plane in x, y and z, and anything higher a full quadratic, needing
// 1, 4 and 10 neighbours.
Expected<InterpolationResult> local_least_squares(const Point3& target, std::span<const SampleRecord> records,
                                                  std::uint64_t degree, const InterpolationOptions& options);

}  // namespace orvanta::estimation
