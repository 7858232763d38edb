/*
 * Exercises the spatial bootstrap from end to end and its Cholesky step on its own. Cases with a
 * known outcome, such as all weight on one value or a single sample, are compared exactly, while
 * the effect of correlation is tested through the spread of quantiles. Other cases check that
 * results do not depend on the arena size or the number of realizations, and that bad input gives
 * the expected message.
 */
#include "orvanta/transforms/bootstrap.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using variogram::Model;
using variogram::ModelKind;
using variogram::Variogram;

constexpr std::uint64_t kLimit = 1ull << 30;

// Lays points out ten to a row at a spacing of 10, so index 23 lies at (30, 20, 0).
std::vector<Point3> grid_points(int n) {
    std::vector<Point3> p;
    for (int i = 0; i < n; ++i) p.push_back({static_cast<double>(i % 10) * 10, static_cast<double>(i / 10) * 10, 0});
    return p;
}

TEST(Bootstrap, NuggetResamplesByWeightAndEdgeStatistics) {
    const Variogram nugget(1.0, {});
    auto xyz = grid_points(3);
    // All weight sits on the value 3, so every draw must be 3 and the mean is exact. The infinite
    // cutoffs pin the proportions at 1 and 0, and the cutoff 3.0 shows that equality counts as
    // above.
    std::vector<double> v = {1, 2, 3}, w = {0, 0, 2}, q = {0, 1}, cut = {-INFINITY, INFINITY, 3.0};
    auto r = run_spatial_bootstrap(xyz, v, std::span<const double>(w), nugget, 20, 1, q, cut, kLimit);
    ASSERT_EQ(r.means.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(r.means[k], 3.0);
        EXPECT_EQ(r.proportions[k], (std::vector<double>{1, 0, 1}));
    }
    // Without weights the three values have equal shares, so the means should differ between
    // realizations.
    auto u = run_spatial_bootstrap(xyz, v, std::nullopt, nugget, 50, 1, q, cut, kLimit);
    bool varied = false;
    for (std::size_t k = 0; k < 50; ++k) {
        EXPECT_LE(u.quantiles[k][0], u.quantiles[k][1]);
        varied |= u.means[k] != u.means[0];
    }
    EXPECT_TRUE(varied);
    // One sample leaves no neighbour to interpolate with, so any quantile is the sample itself.
    auto one = run_spatial_bootstrap(std::vector<Point3>{{0, 0, 0}}, std::vector<double>{4.5}, std::nullopt, nugget,
                                     5, 0, std::vector<double>{0.3}, std::vector<double>{4.5}, kLimit);
    EXPECT_EQ(one.means, std::vector<double>(5, 4.5));
    EXPECT_EQ(one.quantiles[0], std::vector<double>{4.5});
    EXPECT_EQ(one.proportions[0], std::vector<double>{1.0});
    // Zero realizations is valid input and gives an empty result, not an error.
    EXPECT_TRUE(run_spatial_bootstrap(xyz, v, std::nullopt, nugget, 0, 0, q, cut, kLimit).means.empty());
}

TEST(Bootstrap, LongRangeMovesSamplesTogetherAndThreadsAgree) {
    auto xyz = grid_points(60);
    std::vector<double> v;
    random::Rng g(2);
    for (int i = 0; i < 60; ++i) v.push_back(g.uniform(0, 10));
    // The grid spans 90 by 50, so a range of 1e5 correlates all samples almost fully, while a
    // range of 1 at a spacing of 10 leaves them nearly independent.
    const Variogram far = Variogram::single_structure(Model::of(ModelKind::Gaussian), 1.0, 1e5);
    const Variogram near = Variogram::single_structure(Model::of(ModelKind::Exponential), 1.0, 1.0);
    std::vector<double> q = {0.1, 0.9};
    // Averages the distance between the 0.1 and 0.9 quantiles over 40 realizations. Samples that
    // move together draw similar values, which narrows it.
    auto spread = [&](const Variogram& vg) {
        auto r = run_spatial_bootstrap(xyz, v, std::nullopt, vg, 40, 3, q, {}, kLimit);
        double s = 0;
        for (const auto& row : r.quantiles) s += row[1] - row[0];
        return s / 40;
    };
    EXPECT_LT(spread(far), 0.2 * spread(near));
    // Exact equality is expected because each realization is seeded by its index, not by the
    // thread that runs it.
    auto a = testing::in_arena(8, [&] { return run_spatial_bootstrap(xyz, v, std::nullopt, near, 30, 9, q, {}, kLimit); });
    auto b = testing::in_arena(1, [&] { return run_spatial_bootstrap(xyz, v, std::nullopt, near, 30, 9, q, {}, kLimit); });
    EXPECT_EQ(a.means, b.means);
    EXPECT_EQ(a.quantiles, b.quantiles);
    // The number of realizations does not enter the seeds either, so the first 30 of 35 must
    // repeat the shorter run.
    auto longer = run_spatial_bootstrap(xyz, v, std::nullopt, near, 35, 9, q, {}, kLimit);
    EXPECT_TRUE(std::equal(a.means.begin(), a.means.end(), longer.means.begin()));
}

TEST(Bootstrap, JitterAndFactorFailures) {
    // Two identical locations give two identical rows, so the matrix is singular and the attempt
    // without jitter fails.
    std::vector<Point3> dup = {{0, 0, 0}, {0, 0, 0}, {5, 0, 0}};
    const Variogram sph = Variogram::single_structure(Model::of(ModelKind::Spherical), 2.0, 10.0);
    auto f = correlation_cholesky_factor(dup, 3, sph, 2.0, kLimit);
    EXPECT_GT(f[0], 1.0);  // succeeded with a jitter on the diagonal
    EXPECT_EQ(f[3], 0.0);  // strictly upper part cleared (column-major (0, 1))
    // A negative nugget makes neighbours more correlated than a sample with itself.
    const Variogram bad(-0.5, {{Model::of(ModelKind::Spherical), 1.5, 100.0}});
    // At this distance the covariance is close to 1.5 against a variance of 1, which makes the
    // determinant about 1 - 2.25. Even the largest jitter, 1e-4, cannot make up for that.
    std::vector<Point3> two = {{0, 0, 0}, {0.001, 0, 0}};
    expect_error([&] { correlation_cholesky_factor(two, 2, bad, 1.0, kLimit); },
                 "fitting failed: the data correlation matrix is not positive definite (duplicate locations?)");
    // 100 * 100 * 8 is 80000 bytes, so the limit is one byte short.
    expect_error([&] { correlation_cholesky_factor(grid_points(100), 100, sph, 2.0, 79999); },
                 "invalid parameters: the data correlation matrix of 100 samples needs 80000 bytes, more than the "
                 "79999 allowed");
}

TEST(Bootstrap, Errors) {
    auto xyz = grid_points(2);
    const Variogram ok = Variogram::single_structure(Model::of(ModelKind::Spherical), 1.0, 10.0);
    std::vector<double> v = {1, 2};
    // Runs a single realization, so that each case below needs to state only its inputs.
    auto run = [&](std::span<const Point3> c, std::span<const double> vals, std::optional<std::span<const double>> w,
                   const Variogram& vg, std::vector<double> q, std::vector<double> cut) {
        run_spatial_bootstrap(c, vals, w, vg, 1, 0, q, cut, kLimit);
    };
    std::vector<double> inf = {1, INFINITY}, w00 = {0, 0}, wneg = {1, -1}, wmz = {-0.0, 1};
    // Coordinates and values are both empty here, so their lengths agree and only the sample count
    // can be refused.
    expect_error([&] { run({}, {}, std::nullopt, ok, {}, {}); }, "insufficient data: no samples");
    expect_error([&] { run(grid_points(3), v, std::nullopt, ok, {}, {}); },
                 "invalid parameters: coords and values differ in length");
    expect_error([&] { run(xyz, inf, std::nullopt, ok, {}, {}); }, "invalid parameters: values must be finite");
    for (auto* w : {&w00, &wneg})
        expect_error([&] { run(xyz, v, std::span<const double>(*w), ok, {}, {}); },
                     "invalid parameters: weights must match values, be >= 0 and sum above 0");
    // A weight of -0.0 satisfies >= 0 and the sum is 1, so it must be accepted.
    EXPECT_NO_THROW(run(xyz, v, std::span<const double>(wmz), ok, {}, {}));
    expect_error([&] { run(xyz, v, std::nullopt, ok, {1.5}, {}); }, "invalid parameters: quantiles must be within [0, 1]");
    expect_error([&] { run(xyz, v, std::nullopt, ok, {NAN}, {}); }, "invalid parameters: quantiles must be within [0, 1]");
    expect_error([&] { run(xyz, v, std::nullopt, ok, {}, {NAN}); }, "invalid parameters: cutoffs must not be NaN");
    // The power model grows without bound and has no finite sill, while the other model has a sill
    // of zero; both meet the same check.
    const Variogram power = Variogram::single_structure(Model::power(1.0), 1.0, 10.0);
    const Variogram zero = Variogram::single_structure(Model::of(ModelKind::Spherical), 0.0, 10.0);
    for (const auto* vg : {&power, &zero})
        expect_error([&] { run(xyz, v, std::nullopt, *vg, {}, {}); },
                     "invalid parameters: the variogram needs a finite, positive sill");
}

}  // namespace
}  // namespace orvanta::transforms
