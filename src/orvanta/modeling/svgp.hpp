/*
 * Declares a Gaussian process regression over 3D points whose cost is held down by a small set of
 * inducing points. A ConstraintSet and options go into fit_sparse_gp, and the returned SparseGp
 * answers value and variance queries from its own fields. Hyperparameters travel as the logarithms
 * in GpTheta, which the optimiser adjusts and collapsed_bound scores against a GpKernel and
 * GpObservations.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/modeling/constraints.hpp"
#include "orvanta/modeling/rbf.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::modeling {

// θ: ln σ², ln ℓ1, ln ℓ2, ln ℓ3, ln τ².
using GpTheta = std::array<double, 5>;

struct GpKernel {
    variogram::Model shape;
    std::array<double, 3> rotation{};  // azimuth, dip, rake
    std::vector<Point3> inducing;
};

// Value observations come first and derivative ones after, in one shared order for positions,
// targets, noise_multipliers and ordinary. Only directions starts at the derivatives, so
// directions[k] belongs to positions[n_values + k].
struct GpObservations {
    std::vector<Point3> positions;
    std::size_t n_values = 0;
    std::vector<Point3> directions;  // one per derivative observation
    std::vector<double> targets;
    std::vector<double> noise_multipliers;
    std::vector<std::uint8_t> ordinary;
};

struct BoundEvaluation {
    double bound = 0.0;
    GpTheta gradient{};
    std::size_t m = 0;
    // Entry (i, j) sits at i + j * m: with m = 13, row 2 of column 3 is element 41.
    std::vector<double> inducing_factor;  // L, m x m column-major, upper part zero
    std::vector<double> b_inverse;        // m x m column-major
    std::vector<double> projected_targets;
    double jitter = 0.0;
};

enum class GpFitStatus : std::uint8_t { Converged = 0, MaxIterations = 1, LineSearchStalled = 2, NotAttempted = 3 };
const char* gp_fit_status_name(GpFitStatus s) noexcept;

// The collapsed variational bound and, on request, its exact gradient; throws ModelingError.
BoundEvaluation collapsed_bound(const GpKernel& kernel, const GpObservations& obs, const GpTheta& theta,
                                bool with_gradient);

struct SparseGp {
    variogram::Model shape;
    std::vector<Point3> inducing_points;
    std::vector<double> weights;
    std::vector<double> variance_matrix;  // m x m column-major
    std::uint64_t iterations = 0;
    double elbo = 0.0;
    double gradient_norm = 0.0;
    std::uint64_t inducing = 0;
    std::uint64_t observations = 0;
    std::uint64_t fit_observations = 0;
    double signal_variance = 1.0;
    double noise_variance = 0.0;
    std::array<double, 3> lengthscales{};
    double jitter = 0.0;
    GpFitStatus status = GpFitStatus::NotAttempted;
    RbfAnisotropy transform;
    // Constant, then the slopes along x, y and z. The slopes are zero when the fit falls back to
    // the mean.
    std::array<double, 4> drift{};

    double value(const Point3& x) const;
    double variance(const Point3& x) const;
};

struct SparseGpOptions {
    std::optional<std::array<double, 3>> initial_lengthscales;
    // A power model is rejected outright, and a spherical one as soon as the constraints include a
    // plane.
    variogram::Model shape = variogram::Model::matern(2.5);
    std::uint64_t inducing_count = 256;
    std::array<double, 3> rotation{};
    std::uint64_t degree = 1;
    double boundary_tolerance = 0.0;
    double structural_nugget = 0.0;
    std::uint64_t max_iterations = 100;
    double tolerance = 1e-5;
    std::uint64_t seed = 42;
    std::uint64_t max_fit_observations = 5000;
    double initial_noise = 0.1;
    bool optimise = true;
};

struct OptimiserOutcome {
    GpTheta theta{};
    std::uint64_t iterations = 0;
    GpFitStatus status = GpFitStatus::NotAttempted;
    double gradient_norm = 0.0;
};

// The limit counts values only; derivatives are kept on top of it. Values with ordinary == 0 all
// survive, even when they alone exceed the limit.
GpObservations subsample_gp_observations(const GpObservations& obs, std::uint64_t limit);
OptimiserOutcome optimise_gp_hyperparameters(const GpKernel& kernel, const GpObservations& obs, const GpTheta& start,
                                             std::uint64_t max_iterations, double tolerance);
std::vector<Point3> select_inducing_points(const std::vector<Point3>& candidates, std::size_t m, const Mat3& a0,
                                           std::uint64_t seed);
std::vector<Point3> distinct_finite_points(const std::vector<Point3>& points);

// Throws ModelingError.
SparseGp fit_sparse_gp(const ConstraintSet& set, const SparseGpOptions& options);

}  // namespace orvanta::modeling
