#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/transforms/decluster.hpp"

namespace orvanta::variogram {
class Variogram;
}

namespace orvanta::transforms {

struct RealizationSummary {
    std::vector<double> quantiles;
    double mean = 0.0;
    std::vector<double> proportions;
};

struct BootstrapResult {
    std::vector<double> means;
    std::vector<std::vector<double>> quantiles;
    std::vector<std::vector<double>> proportions;
};

// Lower Cholesky factor (column-major N × N) of the data correlation matrix, with the smallest
// diagonal jitter of 0, 1e-10, 1e-8, 1e-6, 1e-4 that lets it factorise. `max_bytes` bounds the
// one N × N buffer it needs.
std::vector<double> correlation_cholesky_factor(std::span<const Point3> coords, std::size_t n,
                                                const variogram::Variogram& variogram, double total_sill,
                                                std::uint64_t max_bytes);

struct BootstrapContext {
    std::uint64_t seed = 0;
    std::size_t n = 0;
    std::span<const double> factor;  // column-major lower factor
    std::span<const double> sorted_values;
    std::span<const double> cumulative_weights;
    std::span<const double> quantiles;
    std::span<const double> cutoffs;
};

RealizationSummary bootstrap_realization(const BootstrapContext& context, std::uint64_t k);

BootstrapResult run_spatial_bootstrap(std::span<const Point3> coords, std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      const variogram::Variogram& variogram, std::uint64_t n, std::uint64_t seed,
                                      std::span<const double> quantiles, std::span<const double> cutoffs,
                                      std::uint64_t max_bytes);

}  // namespace orvanta::transforms
