#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/transforms/decluster.hpp"

namespace orvanta::transforms {

// Polynomial trend of degree 0, 1 or 2 in the raw coordinates.
struct Trend {
    std::uint32_t degree = 0;
    std::vector<double> coeffs;
};

// Nadaraya–Watson smoother under an anisotropic Gaussian kernel.
struct KernelTrend {
    double bandwidth = 0.0;
    std::array<double, 3> rotation{};  // azimuth, dip, rake of the major axis
    std::array<double, 2> ratios{};    // semi/major, minor/major
    std::vector<Point3> locations;
    std::vector<std::vector<double>> values;
    std::vector<double> weights;
    std::vector<double> bandwidths;
    std::vector<double> scores;
};

struct KernelSearchFrame {
    std::vector<double> transformed;  // n × 3
    KdTree tree;
    std::array<double, 9> axes;  // major, semi-major and minor axes as columns (row-major storage)
    std::array<double, 2> ratios;

    Point3 transform(const Point3& p) const noexcept;
};

std::vector<double> polynomial_trend_basis(const Point3& p, std::uint32_t degree);
double evaluate_polynomial_trend(const Trend& trend, const Point3& p) noexcept;
std::pair<Trend, std::vector<double>> fit_polynomial_trend(std::span<const Point3> coords,
                                                           std::span<const double> values, std::uint32_t degree);
// The fit's refusal of a coefficient that is not finite.
void check_trend_coefficients(std::span<const double> coeffs);

KernelSearchFrame build_kernel_search_frame(std::span<const Point3> locations, const std::array<double, 3>& rotation,
                                            const std::array<double, 2>& ratios);
std::optional<std::vector<double>> kernel_smooth_at(const KernelSearchFrame& frame, const Point3& q, double bandwidth,
                                                    std::span<const std::vector<double>> values,
                                                    std::span<const double> weights,
                                                    std::optional<std::size_t> left_out);
// The kernels take `weights` as given; the score's weighted sum over the samples takes `summable`, the
// same weights scaled by a power of two that keeps the sum finite.
double leave_one_out_score(const KernelSearchFrame& frame, double bandwidth,
                           std::span<const std::vector<double>> values, std::span<const double> weights,
                           std::span<const double> summable, std::span<const double> global_means);
KernelTrend fit_kernel_trend(std::span<const Point3> coords, std::span<const std::vector<double>> values,
                             std::optional<std::span<const double>> weights, std::span<const double> bandwidths,
                             const std::array<double, 3>& rotation, const std::array<double, 2>& ratios);
std::vector<std::optional<std::vector<double>>> evaluate_kernel_trend(const KernelTrend& trend,
                                                                      std::span<const Point3> targets);

}  // namespace orvanta::transforms
