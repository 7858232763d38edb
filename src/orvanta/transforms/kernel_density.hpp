#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::transforms {

struct Bandwidth {
    enum class Kind { Silverman, Scott, Given };
    Kind kind = Kind::Silverman;
    double width = 0.0;  // for Given
};

// Weighted Gaussian kernel density of one variable, with kernels reflected at finite bounds and an
// optional log mode. Centers, bandwidth and bounds are in kernel space (ln x in log mode).
struct KernelDensity {
    std::vector<double> centers;
    std::vector<double> weights;
    double bandwidth = 0.0;
    bool log = false;
    std::pair<double, double> bounds;
    double mass = 1.0;
};

KernelDensity fit_kernel_density(std::span<const double> values, std::optional<std::span<const double>> weights,
                                 Bandwidth bandwidth, std::optional<double> lower, std::optional<double> upper,
                                 bool log);
double kernel_density_raw_cdf(const KernelDensity& kd, double t) noexcept;
double kernel_density_cdf(const KernelDensity& kd, double x) noexcept;
double kernel_density_pdf(const KernelDensity& kd, double x) noexcept;
double kernel_density_quantile(const KernelDensity& kd, double p) noexcept;
// The density and the distribution function at every element of `x`, in place, elements side by side on
// the pool; each value is the one the single-point call gives.
void kernel_density_pdf_each(const KernelDensity& kd, std::span<double> x);
void kernel_density_cdf_each(const KernelDensity& kd, std::span<double> x);
std::pair<double, double> kernel_density_bounds(const KernelDensity& kd) noexcept;
std::vector<double> sample_kernel_density(const KernelDensity& kd, std::size_t n, std::uint64_t seed);
double weighted_midpoint_quantile(std::span<const double> sorted, std::span<const double> weights, double p) noexcept;

ReferenceDistribution as_reference(const KernelDensity& kd) noexcept;
NormalScore fit_normal_score_from_kernel_density(std::span<const double> values, const KernelDensity& reference);

}  // namespace orvanta::transforms
