/*
 * Tests the bound, the subsampling and the complete fit on small synthetic data. Random inputs
 * come from seeded generators, so a failure repeats exactly. The analytic gradient is compared
 * with finite differences of the bound itself, while the fit is judged by its residuals, its
 * behaviour far from the data and the literal text of its errors.
 */
#include "orvanta/modeling/svgp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {
namespace {

// Builds nv values followed by nd derivatives, the order GpObservations expects. Every fifth
// value, starting at index 0, gets a small noise multiplier of 0.01 and is not ordinary, so both
// kinds of value occur.
GpObservations observations(int nv, int nd, std::uint64_t seed) {
    random::Rng g(seed);
    GpObservations o;
    o.n_values = static_cast<std::size_t>(nv);
    for (int j = 0; j < nv + nd; ++j) {
        o.positions.push_back({g.uniform(0.0, 10.0), g.uniform(0.0, 10.0), g.uniform(0.0, 4.0)});
        o.targets.push_back(j < nv ? std::sin(o.positions.back()[0]) : 0.1);
        o.noise_multipliers.push_back(j < nv ? (j % 5 == 0 ? 0.01 : 1.0) : 0.3);
        o.ordinary.push_back(j < nv && j % 5 != 0);
        if (j >= nv) {
            // The horizontal part has length 0.6 and the vertical part is -0.8, so each direction
            // is a unit vector: 0.36 + 0.64 = 1.
            const double t = g.uniform(0.0, 6.28);
            o.directions.push_back({std::cos(t) * 0.6, std::sin(t) * 0.6, -0.8});
        }
    }
    return o;
}

TEST(SparseGpBound, GradientMatchesCentralDifferences) {
    for (const variogram::Model shape : {variogram::Model::matern(2.5), variogram::Model::of(variogram::ModelKind::Gaussian)}) {
        const GpObservations obs = observations(40, 6, 3);
        GpKernel k{shape, {30.0, 10.0, 5.0}, {}};
        // Indices 0, 3, ..., 33 all lie among the 40 values; index 42 lies past them, which makes
        // it the third derivative.
        for (int i = 0; i < 12; ++i) k.inducing.push_back(obs.positions[static_cast<std::size_t>(3 * i)]);
        k.inducing.push_back(obs.positions[42]);  // a derivative observation on an inducing point
        const GpTheta theta{std::log(0.8), std::log(4.0), std::log(3.0), std::log(2.5), std::log(0.05)};
        const BoundEvaluation e = collapsed_bound(k, obs, theta, true);
        EXPECT_EQ(collapsed_bound(k, obs, theta, false).gradient, (GpTheta{}));
        for (int i = 0; i < 5; ++i) {
            GpTheta p = theta, m = theta;
            // The truncation error of a central difference shrinks with h squared, but rounding
            // error grows as 1 / h, so a much smaller step would make the comparison worse.
            const double h = 1e-5;
            p[i] += h;
            m[i] -= h;
            const double fd = (collapsed_bound(k, obs, p, false).bound - collapsed_bound(k, obs, m, false).bound) / (2 * h);
            EXPECT_NEAR(e.gradient[i], fd, 1e-5 * (1.0 + std::fabs(fd))) << i;
        }
    }
}

TEST(SparseGpBound, JitterLadderAndDegenerateInducingPoints) {
    const GpObservations obs = observations(20, 0, 4);
    // The first two points are 1e-9 apart. At length scale 3 their correlation differs from 1 by
    // around 1e-19, which a double cannot hold, so their covariance rows coincide and the matrix
    // is singular without jitter.
    GpKernel k{variogram::Model::matern(2.5), {0, 0, 0}, {{1, 1, 1}, {1, 1, 1 + 1e-9}, {5, 5, 2}}};
    const GpTheta theta{0.0, std::log(3.0), std::log(3.0), std::log(3.0), std::log(0.1)};
    EXPECT_EQ(collapsed_bound(k, obs, theta, false).jitter, 1e-10);
    GpTheta nan_theta = theta;
    // A NaN signal variance spoils every covariance entry, and no amount added to the diagonal can
    // repair that, so the call has to end in the error.
    nan_theta[0] = NAN;
    try {
        collapsed_bound(k, obs, nan_theta, false);
        FAIL();
    } catch (const ModelingError& e) {
        // The escapes are the UTF-8 bytes of a dash. The space after them matters, since a hex
        // escape would otherwise absorb any hex digit that followed.
        EXPECT_EQ(std::string(e.what()),
                  "singular system: the inducing covariance would not factorize even with jitter \xe2\x80\x94 the inducing "
                  "points are degenerate");
    }
}

TEST(SparseGpSubsample, KeepsPicksAndStructuresAndStridesSamples) {
    GpObservations obs;
    obs.n_values = 6010;
    // Each target equals its original index, so the targets that survive show which observations
    // were picked.
    for (std::size_t j = 0; j < 6012; ++j) {
        obs.positions.push_back({double(j), 0, 0});
        obs.targets.push_back(double(j));
        obs.noise_multipliers.push_back(1);
        obs.ordinary.push_back(j < 6000);
    }
    obs.directions = {{1, 0, 0}, {0, 1, 0}};
    // The 10 non-ordinary values leave 4990 places for 6000 ordinary ones, a stride of about 1.2,
    // so the second pick is index 1. Slot 4990 then holds the first non-ordinary value, and the
    // two derivatives fill slots 5000 and 5001.
    const GpObservations s = subsample_gp_observations(obs, 5000);
    EXPECT_EQ(s.n_values, 5000u);
    EXPECT_EQ(s.positions.size(), 5002u);
    EXPECT_EQ(s.targets[1], std::floor(6000.0 / 4990.0));
    EXPECT_EQ(s.targets[4990], 6000.0);
    EXPECT_EQ(s.targets[5001], 6011.0);
    // Now 6000 values must be kept, more than the limit, yet two of the 10 ordinary ones still
    // remain.
    for (std::size_t j = 0; j < 6010; ++j) obs.ordinary[j] = j < 10;
    EXPECT_EQ(subsample_gp_observations(obs, 5000).n_values, 6000u + 2u);
}

ConstraintSet field_constraints(int n, std::uint64_t seed) {
    random::Rng g(seed);
    ConstraintSet s;
    for (int i = 0; i < n; ++i) {
        const Point3 p{g.uniform(0.0, 20.0), g.uniform(0.0, 20.0), g.uniform(0.0, 10.0)};
        s.add_value(p, std::sin(p[0] / 4) + 0.1 * p[2]);
    }
    return s;
}

TEST(SparseGpFit, DeterministicFitAndPredictions) {
    ConstraintSet s = field_constraints(400, 5);
    s.add_boundary({10, 10, 5});
    s.add_plane({5, 5, 5}, 20, 30);
    SparseGpOptions o;
    o.inducing_count = 40;
    o.max_iterations = 15;
    const SparseGp a = fit_sparse_gp(s, o);
    // The repeated fit is compared with exact equality, so seeding and summation order inside the
    // fit must not vary between runs.
    const SparseGp b = fit_sparse_gp(s, o);
    EXPECT_EQ(a.inducing_points, b.inducing_points);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.inducing, 40u);
    // The boundary and the plane together add three observations to the 400 values.
    EXPECT_EQ(a.observations, 403u);
    EXPECT_GT(a.iterations, 0u);
    // Residuals are weighed against the scatter around the drift constant, not around the sample
    // mean.
    double ss = 0, spread = 0;
    for (const auto& v : s.values) {
        ss += std::pow(a.value(v.position) - v.value, 2);
        spread += std::pow(v.value - a.drift[0], 2);
    }
    EXPECT_LT(ss, 0.1 * spread);
    EXPECT_GE(a.variance({10, 10, 5}), 0.0);
    // Negative rounding clamps to 0; a NaN is not turned into a confident 0.
    SparseGp odd = a;
    // Equal entries of 1e6 make the quadratic term 1e6 times the squared sum of the kernel values,
    // enough to drive the variance below zero.
    odd.variance_matrix.assign(odd.variance_matrix.size(), 1e6);
    EXPECT_EQ(odd.variance({10, 10, 5}), 0.0);
    odd.variance_matrix.assign(odd.variance_matrix.size(), NAN);
    EXPECT_TRUE(std::isnan(odd.variance({10, 10, 5})));
    // At x = 1e6 the kernel values have died out, leaving the signal variance, without the noise,
    // and the drift alone.
    EXPECT_NEAR(a.variance({1e6, 0, 0}), a.signal_variance, 1e-9);
    EXPECT_NEAR(a.value({1e6, 0, 0}), a.drift[0] + a.drift[1] * 1e6, 1e-6 * 1e6 * std::fabs(a.drift[1]) + 1e-9);
}

TEST(SparseGpFit, OptionAndDataErrors) {
    // Returns an empty string when the fit succeeds, so a missing error fails the comparison.
    // Options are reset between cases so that one setting at a time is at fault.
    auto err = [](const ConstraintSet& s, const SparseGpOptions& o) {
        try {
            fit_sparse_gp(s, o);
        } catch (const ModelingError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    ConstraintSet s = field_constraints(10, 6);
    SparseGpOptions o;
    o.shape = variogram::Model::power(1.5);
    EXPECT_EQ(err(s, o), "invalid parameter: the power model is not a stationary covariance and cannot drive a Gaussian "
                         "process; pick a bounded kernel");
    o = {};
    o.inducing_count = 1;
    EXPECT_EQ(err(s, o), "invalid parameter: need at least 2 inducing points");
    o = {};
    o.initial_noise = 0.0;
    EXPECT_EQ(err(s, o), "invalid parameter: initial noise must be positive");
    o = {};
    s.add_plane({1, 1, 1}, 10, 10);
    o.shape = variogram::Model::of(variogram::ModelKind::Spherical);
    EXPECT_EQ(err(s, o).substr(0, 64), "invalid parameter: the Spherical kernel cannot take structural d");
    ConstraintSet one;
    // Three different values at one position count as a single location.
    for (int i = 0; i < 3; ++i) one.add_value({1, 2, 3}, double(i));
    EXPECT_EQ(err(one, {}), "insufficient data: the constraints collapse onto fewer than two distinct locations");
}

TEST(SparseGpFit, DriftFallsBackToTheMean) {
    ConstraintSet flat;
    // The 4 by 3 grid lies in the plane z = 0, so a slope along z cannot be determined. Although
    // the values are exactly x + 4y, the whole linear drift gives way to the mean, 66 / 12 = 5.5.
    for (int i = 0; i < 12; ++i) flat.add_value({double(i % 4), double(i / 4), 0.0}, double(i));
    SparseGpOptions o;
    o.optimise = false;
    const SparseGp g = fit_sparse_gp(flat, o);
    EXPECT_EQ(g.drift, (std::array<double, 4>{5.5, 0, 0, 0}));
    EXPECT_EQ(g.status, GpFitStatus::NotAttempted);
    // NaN keeps a fit that was not optimised apart from one whose gradient really reached zero.
    EXPECT_TRUE(std::isnan(g.gradient_norm));
}

}  // namespace
}  // namespace orvanta::modeling
