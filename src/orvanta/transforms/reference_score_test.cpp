/*
 * Checks normal-score tables that are built on a fixed grid of 401 reference scores from a fitted
 * distribution, either a kernel density or a Gaussian mixture, instead of from ranked data.
 * Besides the table values, the tests pin down the tails, which decide the scores of data beyond
 * the grid.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/transforms/kernel_density.hpp"
#include "orvanta/transforms/mixture.hpp"
#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

TEST(ReferenceScores, GridAndKernelDensityTails) {
    auto grid = reference_score_grid();
    ASSERT_EQ(grid.size(), 401u);
    EXPECT_EQ(grid[0], -5.0);
    EXPECT_EQ(grid[200], 0.0);
    EXPECT_EQ(grid[400], 5.0);

    std::vector<double> v = {1, 3, 4, 7, 12, 20, 26, 31};
    auto kd = fit_kernel_density(v, std::nullopt, {Bandwidth::Kind::Scott, 0}, 0.0, 50.0, false);
    auto ns = testing::in_arena(8, [&] { return fit_normal_score_from_kernel_density(v, kd); });
    auto one = testing::in_arena(1, [&] { return fit_normal_score_from_kernel_density(v, kd); });
    // Exact equality: the table may not depend on whether 8 threads or 1 computed it.
    EXPECT_EQ(ns.table.values, one.table.values);
    EXPECT_EQ(ns.table.values[0], kernel_density_quantile(kd, standard_normal_cdf(-5.0)));
    EXPECT_EQ(ns.table.tails, std::make_pair(0.0, 50.0));
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(ns.scores[i], transform_normal_score(ns.table, v[i]));
    EXPECT_NEAR(transform_normal_score(ns.table, 0.0), -7.9413453, 1e-6);
    // Halfway between the lower tail 0 and the first table value, the expected probability is half
    // of that at score -5.
    EXPECT_NEAR(transform_normal_score(ns.table, ns.table.values[0] / 2),
                standard_normal_quantile(standard_normal_cdf(-5.0) / 2), 1e-12);

    auto lg = fit_kernel_density(v, std::nullopt, {Bandwidth::Kind::Scott, 0}, std::nullopt, std::nullopt, true);
    // Without data the table is still built, and only the scores are empty.
    auto lns = fit_normal_score_from_kernel_density({}, lg);
    EXPECT_TRUE(lns.scores.empty());
    EXPECT_EQ(lns.table.tails.first, 0.0);
    EXPECT_EQ(lns.table.tails.second, lns.table.values[400]);
}

TEST(ReferenceScores, MixtureAndSharedQuantiles) {
    DenseMatrix var(1, 1);
    var(0, 0) = 4.0;
    GaussianMixture m{{0.4, 0.6}, {{1.0}, {6.0}}, {var, var}, 0, 0};
    std::vector<double> v = {-100.0, 3.0, 100.0};
    auto ns = fit_normal_score_from_mixture(v, m);
    // A tolerance of 0.0 asks for an exact match.
    EXPECT_NEAR(ns.table.values[200], mixture_quantile(m, 0.5), 0.0);
    EXPECT_EQ(ns.table.tails, std::make_pair(ns.table.values[0], ns.table.values[400]));
    // Values far outside the tails get finite scores near ±7.94, and the two ends differ slightly
    // in magnitude.
    EXPECT_NEAR(ns.scores[0], -7.9413453, 1e-6);
    EXPECT_NEAR(ns.scores[2], 7.9414445, 1e-6);
    // A value equal to several table values takes the mean of their scores.
    NormalScoreTable t{{0, 1, 1, 1, 2}, {-2, -1, 0, 0.5, 2}, {0, 2}};
    // Three table values equal 1, with scores -1, 0 and 0.5, whose mean is -0.5 / 3.
    EXPECT_DOUBLE_EQ(transform_normal_score(t, 1.0), -0.5 / 3);
}

}  // namespace
}  // namespace orvanta::transforms
