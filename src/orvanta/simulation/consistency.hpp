#pragma once

// How well a training image reproduces the one-dimensional patterns that hard data show along one
// grid axis: the divergence of their pattern frequencies and its rank among holes drilled at random
// through the image.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/grid.hpp"

namespace orvanta::simulation {

struct TrainingImage;

struct ConsistencyOptions {
    std::uint64_t axis = 2;
    std::uint64_t pattern_length = 4;
    std::uint64_t n_classes = 4;
    std::uint64_t n_samples = 200;
    std::uint64_t seed = 0;
};

struct TrainingImageConsistency {
    std::vector<double> reference;  // the reference divergences that are numbers, ascending
    std::vector<double> proportions;
    std::vector<double> data_proportions;
    double distance = 0;
    double p_value = 0;  // NaN when there is no distance to rank
    double unseen = 0;
    std::uint64_t n_events = 0;
    std::uint64_t n_cells = 0;
};

struct PatternHistogram {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // (code, count), codes ascending
    std::uint64_t total = 0;
};

PatternHistogram pattern_histogram(std::vector<std::uint64_t> codes);
// Per code of either histogram, ascending: (count in a, count in b).
std::vector<std::pair<std::uint64_t, std::uint64_t>> merge_histograms(const PatternHistogram& a,
                                                                      const PatternHistogram& b);
// Base-2 Jensen-Shannon divergence, in [0, 1]; NaN when either histogram is empty.
double jensen_shannon_divergence(const PatternHistogram& data, const PatternHistogram& image);

// n_classes - 1 cut points at the quantiles k / n_classes of ascending `sorted`.
std::vector<double> class_cuts(std::span<const double> sorted, std::uint64_t n_classes);
// The number of cuts not above `x`; 255 for NaN.
std::uint8_t class_of_value(double x, std::span<const double> cuts);

TrainingImageConsistency compute_training_image_consistency(const TrainingImage& image,
                                                            const core::BlockGrid& grid,
                                                            std::span<const std::array<double, 3>> coords,
                                                            std::span<const double> values,
                                                            const ConsistencyOptions& options);

}  // namespace orvanta::simulation
