#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/eda/pairs.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

// Rows of one group, ascending; at least two.
using PointGroup = std::vector<std::uint64_t>;

// Groups of points chained within `tolerance` of one another (single linkage), in ascending order of
// their first rows; points without a close neighbour are left out. Tolerance 0 groups identical
// coordinates, -0.0 equal to +0.0; a point with a NaN coordinate is never grouped.
std::vector<PointGroup> group_close_points(std::span<const Point3> points, double tolerance);

enum class MergeMode { Mean, First, Max };

// One value per row that is not a non-first member of a group, in row order; each group's first row
// carries the group's merged value.
std::vector<double> merge_duplicate_groups(std::span<const double> values, std::span<const PointGroup> groups,
                                           MergeMode mode, OptWeights weights);

}  // namespace orvanta::eda
