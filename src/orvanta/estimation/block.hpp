#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/estimation/krige.hpp"

namespace orvanta::estimation {

// Points per block axis of block discretisation.
struct Discretization {
    std::uint64_t nx = 1, ny = 1, nz = 1;
};

// The discretisation points of the block of `size` centred on `centre`: per axis the part centres
// (size / n) * 0.5 + (centre - size * 0.5) + i * (size / n), enumerated with x outermost, then y, and
// z innermost.
std::vector<Point3> block_points(const Discretization& disc, const Point3& centre, const Point3& size);
// The same points about (0, 0, 0), turned by a grid rotation (azimuth, dip, rake in degrees).
std::vector<Point3> rotated_offsets(const Discretization& disc, const Point3& size, const Point3& rotation);
// The offsets of one block of a block model: its block size and grid rotation.
std::vector<Point3> rotated_offsets(const Discretization& disc, const core::BlockModel& model);
// Refuses counts whose points would not fit in memory.
std::optional<EstimationError> discretization_error(const Discretization& disc);

std::vector<double> mean_covariance_to_block(std::span<const SampleRecord> neighbors, std::span<const Point3> points,
                                             const Variogram& variogram);
// Mean block-to-block covariance over all ordered pairs of points, without the nugget.
double block_variance(std::span<const Point3> points, const Variogram& variogram);
std::pair<std::vector<double>, double> block_covariance_terms(std::span<const Point3> points,
                                                              std::span<const SampleRecord> neighbors,
                                                              const Variogram& variogram);

Expected<KrigingResult> block_krige_point(const Kind& kind, std::span<const Point3> points,
                                          std::span<const SampleRecord> neighbors, const Variogram& variogram);
// Ordinary kriging of the axis-aligned block of `size` centred on the target.
Expected<KrigingResult> krige_block_method(const Point3& target, const Point3& size, const Discretization& disc,
                                           std::span<const SampleRecord> neighbors, const Variogram& variogram);

// Kriges one target with each variogram in turn, as a block when offsets are given. With an override,
// every variogram takes the override's anisotropy (none included).
Expected<std::vector<KrigingResult>> krige_with_each_variogram(
    const Kind& kind, const Point3& centre, std::optional<std::span<const Point3>> offsets,
    std::span<const SampleRecord> neighbors, std::span<const Variogram> variograms,
    const std::optional<std::optional<Anisotropy>>& override_anisotropy);

}  // namespace orvanta::estimation
