#pragma once

// Drift kriging (universal and external drift), Bayesian, dual and factorial kriging.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/estimation/krige.hpp"

namespace orvanta::estimation {

// Standardisation of one set of points for polynomial drift terms.
struct DriftFrame {
    Point3 mean{0, 0, 0};
    Point3 scale{1, 1, 1};
    std::uint64_t degree = 0;
    std::array<bool, 3> active{false, false, false};

    static DriftFrame from_points(std::span<const Point3> points, std::uint64_t degree);
    // Number of terms of a row in this frame.
    std::size_t term_count() const;
};

std::vector<double> drift_row_at(const DriftFrame& frame, const Point3& point);
std::vector<std::vector<double>> drift_rows_of_points(const DriftFrame& frame, std::span<const Point3> points);

// Drift rows of the neighbours and of the target.
struct DriftRows {
    std::vector<std::vector<double>> rows;
    std::vector<double> target;
};

std::vector<Point3> points_of(std::span<const SampleRecord> records);
DriftRows build_polynomial_drift(std::span<const Point3> points, const Point3& target, std::uint64_t degree);
DriftRows ordinary_drift_rows(std::size_t n);
DriftRows simple_drift_rows(std::size_t n);
DriftRows append_covariates(DriftRows drift, std::span<const std::vector<double>> sample_covariates,
                            std::span<const double> target_covariates);

Expected<KrigingResult> krige_point_with_drift(const Point3& target, std::span<const SampleRecord> neighbors,
                                               const DriftRows& drift, const Variogram& variogram);

Expected<KrigingResult> bayesian_krige_point(const Point3& target, std::span<const SampleRecord> neighbors,
                                             const DriftRows& drift, const Variogram& variogram,
                                             std::span<const double> prior_mean,
                                             std::span<const double> prior_variance);

Expected<KrigingResult> factorial_krige_point(const Point3& target, std::span<const SampleRecord> neighbors,
                                              const Variogram& variogram, bool nugget,
                                              std::span<const std::uint64_t> structures);

// Global dual kriging: one system over all samples, solved once.
struct DualKrigingModel {
    std::vector<double> alpha;
    std::vector<double> beta;
    DriftFrame frame;
    std::span<const SampleRecord> samples;
    const Variogram* variogram = nullptr;

    double predict(const Point3& point) const;
};

// Refuses a system that does not fit in available memory, naming its size.
Expected<DualKrigingModel> fit_dual_kriging(std::span<const SampleRecord> samples, const Variogram& variogram,
                                            std::uint64_t degree);

}  // namespace orvanta::estimation
