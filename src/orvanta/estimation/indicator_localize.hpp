#pragma once

// Localisation of multiple-indicator panel distributions to selective blocks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/transforms/localize.hpp"

namespace orvanta::estimation {

// The means of the n equal-probability bands of a panel's distribution, lowest first.
std::vector<double> panel_band_means(const MultipleIndicator& model, const GlobalDistribution& global,
                                     std::span<const double> raw, std::uint64_t n);

// The per-panel step of the localisation: the panel's band means (nothing for an unestimated panel,
// `raw` null), pulled towards their mean by sqrt(f), given to the blocks by rank.
transforms::BlockGrades assign_band_means_by_rank(const MultipleIndicator& model, const GlobalDistribution& global,
                                                  const std::vector<double>* raw, double f,
                                                  std::span<const std::optional<double>> ranking,
                                                  std::span<const std::uint64_t> blocks);

// Mean point-to-point covariance (nugget left out) over a block of `sizes` discretised by `counts`,
// turned by `rotation` (world = R · local).
double mean_block_covariance(const Variogram& variogram, const Matrix3& rotation, const Point3& sizes,
                             const std::array<std::uint64_t, 3>& counts);
std::array<std::uint64_t, 3> panel_discretization_counts(const Point3& panel, const Point3& block, bool one_layer);
void rotate_points(std::vector<Point3>& points, const Matrix3& rotation);
// f = (C̄(v,v) − C̄(V,V)) / (C(0) − C̄(V,V)) in [0, 1]. Throws InvalidParameters.
double variance_factor_from_variogram(const Variogram& variogram, const core::BlockModel& panels,
                                      const core::BlockModel& smus);

// One optional grade per selective block. Throws EstimationError.
std::vector<std::optional<double>> localize_multiple_indicator(
    const MultipleIndicator& model, std::span<const SampleRecord> samples,
    std::optional<std::span<const double>> weights, std::span<const Search> passes, const core::BlockModel& panels,
    const core::BlockModel& smus, std::span<const std::optional<double>> ranking,
    std::optional<double> variance_factor, const std::optional<Discretization>& discretization);

}  // namespace orvanta::estimation
