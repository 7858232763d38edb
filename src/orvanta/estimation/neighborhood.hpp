#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/base/kdtree.hpp"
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

// The samples of many targets' statistics, indexed once: each target then reads the k nearest and the
// samples within the radius from a k-d tree instead of measuring and sorting every sample. The records
// are bit for bit those of neighborhood_stats_at over all samples: the tree only proposes candidates,
// with a margin above the rounding of its frame, and their distances are measured and ordered as there.
// `samples` and `anisotropy` must outlive the index.
class NeighborhoodIndex {
  public:
    NeighborhoodIndex(std::span<const SampleRecord> samples, const Anisotropy* anisotropy);

    // out[i] for targets[i], in parallel over the targets. Throws EstimationError::InvalidParameters
    // when the radius is negative or NaN.
    void stats(std::span<const Point3> targets, std::uint64_t k, double radius,
               std::span<NeighborhoodStats> out) const;

  private:
    struct Scratch;
    NeighborhoodStats stats_at(const Point3& target, std::uint64_t k, double radius, Scratch& scratch) const;
    Point3 to_frame(const Point3& p) const;

    std::span<const SampleRecord> samples_;
    const Anisotropy* anisotropy_;
    // None where some coordinate or its frame image is not finite, or the frame's scale is extreme:
    // each target then measures every sample.
    std::optional<KdTree> tree_;
    Matrix3 frame_ = kIdentity3;
    Point3 origin_{0, 0, 0};
    double frame_norm_ = 1;   // of the frame matrix, in the maximum norm
    double reach_ = 0;        // the largest |sample - origin| component
    Point3 box_lo_{0, 0, 0}, box_hi_{0, 0, 0};  // the samples' frame images
    std::uint64_t all_holes_ = 0;  // n_holes of a radius that reaches every sample
};

// Mean distance to the n nearest holes (each represented by its nearest sample) for every requested
// n: one row per target, one entry per count (entry t * counts.size() + j). Throws
// EstimationError::InvalidParameters.
std::vector<double> hole_distance(std::span<const Point3> targets, std::span<const Point3> samples,
                                  std::span<const std::uint32_t> holes, std::span<const std::uint64_t> counts,
                                  double radius, const Anisotropy* anisotropy);

}  // namespace orvanta::estimation
