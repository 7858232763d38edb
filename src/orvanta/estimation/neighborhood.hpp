#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

// Data density around one target.
struct NeighborhoodStats {
    std::uint64_t n_within = 0;
    std::uint64_t n_holes = 0;
    double nearest_dist = 0;
    double mean_dist_knn = 0;
    double max_dist_knn = 0;
    double value_mean = 0;
    double value_var = 0;
    double value_min = 0;
    double value_max = 0;
    double value_idw = 0;
};

// Distances are range-normalised through `anisotropy` when given, else Euclidean. A NaN distance
// (non-finite coordinates) orders after every number.
NeighborhoodStats neighborhood_stats_at(const Point3& target, std::span<const SampleRecord> samples, std::uint64_t k,
                                        double radius, const Anisotropy* anisotropy);
std::vector<NeighborhoodStats> collect_neighborhood_stats(std::span<const Point3> targets,
                                                          std::span<const SampleRecord> samples, std::uint64_t k,
                                                          double radius, const Anisotropy* anisotropy);

// Mean distance to the n nearest holes (each represented by its nearest sample) for every requested
// n: one column per count, one entry per target. Throws EstimationError::InvalidParameters.
std::vector<std::vector<double>> hole_distance(std::span<const Point3> targets, std::span<const Point3> samples,
                                               std::span<const std::uint32_t> holes,
                                               std::span<const std::uint64_t> counts, double radius,
                                               const Anisotropy* anisotropy);

}  // namespace orvanta::estimation
