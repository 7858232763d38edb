/*
 * Tests batch sizing, blocker priority, input checks and the statistics of shared-path simulation.
 * Most simulations use a small lattice fixture, whose inputs refer to its members for a chosen
 * realization range. Exact comparisons cover reproducibility and fixed nodes, since draws depend
 * on seed, realization index and node alone. Statistical tests shrink the lattice to one node, so
 * that the stored values are independent draws from a known distribution.
 */
#include "orvanta/simulation/shared_path.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/passes.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

Search shared_path_search_of(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.max_samples = max_samples;
    return s;
}

TEST(SharedPathBatchSize, MemoryBudget) {
    // 10^6 nodes, 100 realizations, 2 cutoffs, quantiles: F = 0.856 GB, P = 4 MB.
    EXPECT_EQ(shared_path_batch_size(1'000'000, 100, 2, true, 0, 1'000'000'000), 36u);
    // The fixed 856 MB and the 4 MB for one realization add up to the 860 MB in the message, so
    // 800 MB cannot hold even one.
    EXPECT_EQ(
        error_of([] { shared_path_batch_size(1'000'000, 100, 2, true, 0, 800'000'000); }),
        "invalid parameters: this run needs about 860.0 MB for 1000000 nodes with one realization in flight, "
        "above the 800.0 MB budget; drop quantiles and tolerances, keep fewer realizations or simulate fewer "
        "nodes");
    // The budget would allow far more, so the result is capped at the 5 realizations asked for.
    EXPECT_EQ(shared_path_batch_size(10, 5, 0, false, 0, 1'000'000'000), 5u);
    // With no nodes the divisor still counts one, so 4 bytes buy one realization, and a request
    // for zero is raised to one.
    EXPECT_EQ(shared_path_batch_size(0, 0, 0, false, 0, 4), 1u);
    // Sizes that overflow 64 bits are refused, not wrapped.
    EXPECT_NE(error_of([] { shared_path_batch_size(~0ull, ~0ull, ~0ull, true, ~0ull, ~0ull); }), "");
}

TEST(SharedPathBlocker, FeaturesInOrder) {
    Search oct = shared_path_search_of(10, 8), soft = shared_path_search_of(10, 8),
           holes = shared_path_search_of(10, 8);
    oct.octant = true;
    soft.soft = estimation::Soft{};
    holes.min_holes = 2;
    // The soft-boundary pass comes first, yet the octant search must be reported: features have
    // priority over pass order. The next two lines show that the flags for the whole run outrank
    // both.
    const std::vector<Search> a{soft, oct};
    EXPECT_EQ(find_shared_path_blocker(a, false, false), "octant or sector searches");
    EXPECT_EQ(find_shared_path_blocker(a, false, true), "simulated domains");
    EXPECT_EQ(find_shared_path_blocker(a, true, true), "local anisotropy");
    const std::vector<Search> b{holes, soft};
    EXPECT_EQ(find_shared_path_blocker(b, false, false), "soft boundaries");
    const std::vector<Search> c{holes};
    EXPECT_EQ(find_shared_path_blocker(c, false, false), "min_holes");
    // Zero holes is the same as no minimum, so the pass must stop being a blocker.
    holes.min_holes = 0;
    const std::vector<Search> d{holes};
    EXPECT_EQ(find_shared_path_blocker(d, false, false), std::nullopt);
}

// A 12 x 12 x 1 lattice of unit cells with a few data; one datum on a cell centre, one 0.3 cells off.
struct PathRun {
    TargetLattice lat;
    std::vector<Point3> coords{{3.5, 3.5, 0.5}, {8.8, 8.5, 0.5}, {1.2, 10.1, 0.5}, {10.7, 2.2, 0.5}};
    std::vector<double> grades{5.0, 1.0, 2.0, 3.5};
    std::vector<Search> passes{shared_path_search_of(6, 12)};
    Variogram v = testing::unit_spherical(8);
    PathRun() { lat.grid.count = {12, 12, 1}; }

    // The inputs hold views and pointers into this object, so it must outlive them. Changes to the
    // fixture made before the call are picked up.
    SharedPathInputs inputs(std::uint64_t start, std::uint64_t end) const {
        SharedPathInputs in;
        in.coords = coords;
        in.grades = grades;
        in.lattice = &lat;
        in.passes = passes;
        in.variogram = &v;
        in.seed = 99;
        in.start = start;
        in.end = end;
        return in;
    }
};

TEST(SharedPathSimulation, ChecksInOrder) {
    PathRun r;
    Search oct = shared_path_search_of(6, 12), soft = shared_path_search_of(6, 12);
    oct.sectors = estimation::PlaneSectors{4, 2};
    soft.soft = estimation::Soft{};
    const std::vector<Search> blocked{soft, oct};
    auto in = r.inputs(0, 1);
    in.passes = blocked;
    const std::vector<double> short_grades{1, 2};
    // Blocked passes and short grades are wrong together, so the first message proves that passes
    // are checked first. Restoring only the passes then uncovers the length error.
    in.grades = short_grades;
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: a shared path does not support octant or sector searches");
    in.passes = r.passes;
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }), "invalid parameters: data length mismatch");
    in = r.inputs(0, 1);
    in.coords = {};
    in.grades = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }), "insufficient data: no conditioning data");
    in = r.inputs(0, 1);
    in.passes = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: need at least one search");
    in = r.inputs(3, 3);
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: need at least one realization");
    in = r.inputs(0, 1);
    const std::vector<double> trend{1, 2, 3, 4}, node_trend(143, 0.0);
    in.trend = std::span<const double>(trend);
    in.node_trend = std::span<const double>(node_trend);
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: one trend value per node");
    in = r.inputs(0, 1);
    // The first row fits the 144 nodes and the second is one short, so a check of the first row
    // alone would miss it.
    const std::vector<std::vector<double>> rows{std::vector<double>(144, 0.0), std::vector<double>(143, 0.0)};
    in.secondary_rows = rows;
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: one secondary value per node");
    // A batch beyond memory is refused before its seeds are made, on one node as on many.
    PathRun one;
    // With one node, 2^40 realizations pass the overflow checks but need 12 bytes each, 4 for the
    // value and 8 for the seed, so the memory check must refuse them. Only the start of the
    // message is compared, which leaves its memory figures open.
    one.lat.grid.count = {1, 1, 1};
    in = one.inputs(0, std::uint64_t{1} << 40);
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); })
                  .rfind("invalid parameters: a batch of 1099511627776 realizations needs about", 0),
              0u);
    in = r.inputs(0, ~std::uint64_t{0});
    // Here 144 times the batch no longer fits in 64 bits, so the overflow check answers before the
    // memory check.
    EXPECT_EQ(error_of([&] { simulate_sgs_shared_path(in); }),
              "invalid parameters: a batch of 18446744073709551615 realizations of 144 nodes is too large");
}

TEST(SharedPathSimulation, DataOnCentresAndReproducibility) {
    PathRun r;
    const SharedPathBatch big = simulate_sgs_shared_path(r.inputs(0, 50));
    ASSERT_EQ(big.batch, 50u);
    ASSERT_EQ(big.fixed.size(), 1u);
    // x runs fastest, so the cell centred on (3.5, 3.5) is 3 + 12 * 3 = 39.
    EXPECT_EQ(big.fixed[0].first, 3u + 12 * 3);
    // The node holding the datum returns its grade exactly; the node 0.3 cells off a datum stays simulated.
    const std::uint64_t off = 8 + 12 * 8;
    double lo = INFINITY, hi = -INFINITY;
    for (std::uint64_t j = 0; j < 50; ++j) {
        const auto g = shared_path_realization(big, j);
        EXPECT_EQ(g[39], 5.0);
        lo = std::min(lo, g[off]);
        hi = std::max(hi, g[off]);
    }
    EXPECT_LT(lo, hi);

    // Realization 7 alone, on one worker, equals realization 7 of the batch of 50.
    SharedPathBatch one;
    tbb::task_arena arena(1);
    // The range from 7 to 8 holds one realization, so its column 0 must match column 7 of the
    // larger batch.
    arena.execute([&] { one = simulate_sgs_shared_path(r.inputs(7, 8)); });
    for (std::uint64_t n = 0; n < 144; ++n) ASSERT_EQ(one.values[n], big.values[n * 50 + 7]) << n;
    EXPECT_EQ(shared_path_realization(one, 0), shared_path_realization(big, 7));
    // A longer run leaves the first realizations unchanged.
    const SharedPathBatch longer = simulate_sgs_shared_path(r.inputs(0, 55));
    // The batch size is the stride between nodes, so the same realization sits at n * 55 + j in
    // one batch and n * 50 + j in the other.
    for (std::uint64_t n = 0; n < 144; ++n)
        for (std::uint64_t j = 0; j < 50; ++j) ASSERT_EQ(longer.values[n * 55 + j], big.values[n * 50 + j]);
}

TEST(SharedPathSimulation, UnconditionalNodeIsStandardNormalWhateverTheSill) {
    // One node far from the only datum: with sill 4 it is still drawn with variance 1.
    PathRun r;
    r.lat.grid.count = {1, 1, 1};
    r.v = variogram::Variogram(
        0.0, {variogram::Structure{variogram::Model::of(variogram::ModelKind::Spherical), 4.0, 8}});
    // The datum is 500 units from the node and the search radius is 6, so the plan has no
    // neighbours and keeps its prior variance.
    r.coords = {{500.5, 0.5, 0.5}};
    r.grades = {1.0};
    const SharedPathBatch b = simulate_sgs_shared_path(r.inputs(0, 4000));
    double s = 0, s2 = 0;
    for (float x : b.values) s += x, s2 += double(x) * x;
    const double mean = s / 4000, var = s2 / 4000 - mean * mean;
    // Tolerances are three standard errors: sqrt(1 / n) for the mean and sqrt(2 / n) for the
    // variance of normal samples, or about 0.047 and 0.067 here.
    EXPECT_NEAR(mean, 0.0, 3 * std::sqrt(1.0 / 4000));
    EXPECT_NEAR(var, 1.0, 3 * std::sqrt(2.0 / 4000));

    // With a secondary the prior is the total sill; a correlation of 1 returns the row's score exactly,
    // realizations alternating between two rows.
    const std::vector<std::vector<double>> rows{{0.25}, {-1.5}};
    auto in = r.inputs(0, 6);
    in.secondary_rows = rows;
    // With the variance at the sill of 4 and correlation 1, D is 4 and b is 0, so the mean becomes
    // the row's score and the noise vanishes. Both scores are exact in float, which allows
    // equality.
    in.correlation = 1.0;
    const SharedPathBatch c = simulate_sgs_shared_path(in);
    for (std::uint64_t j = 0; j < 6; ++j) EXPECT_EQ(c.values[j], j % 2 ? -1.5f : 0.25f) << j;
}

TEST(SharedPathSimulation, EnsembleMatchesSimpleKrigingOfTheScores) {
    // One node between two data: its Gaussian ensemble has the simple-kriging mean and variance.
    PathRun r;
    r.lat.grid.count = {1, 1, 1};
    // The node is at x = 0.5, so the data are 2.0 and 2.5 away and 4.5 apart, all within the
    // model's range and the search radius.
    r.coords = {{-1.5, 0.5, 0.5}, {3.0, 0.5, 0.5}};
    r.grades = {1.0, 4.0};
    const std::uint64_t n = 4000;
    const SharedPathBatch b = simulate_sgs_shared_path(r.inputs(0, n));
    const auto& sc = b.conditioning.scores;
    // Covariances of the unit spherical model of range 8: C(2), C(2.5), C(4.5).
    auto cov = [](double h) {
        const double x = h / 8;
        return 1 - 1.5 * x + 0.5 * x * x * x;
    };
    const double c11 = 1, c12 = cov(4.5), c1 = cov(2.0), c2 = cov(2.5);
    const double det = c11 * c11 - c12 * c12;
    // Cramer's rule gives weights of about 0.531 and 0.416, which leave a variance of about 0.437.
    const double w1 = (c1 * c11 - c2 * c12) / det, w2 = (c2 * c11 - c1 * c12) / det;
    const double mean = w1 * sc[0] + w2 * sc[1], var = 1 - w1 * c1 - w2 * c2;
    double s = 0, s2 = 0;
    // These are scores before the back-transform, so their mean and variance compare directly with
    // the kriging results.
    for (float x : b.values) s += x, s2 += double(x) * x;
    const double m = s / n, v = s2 / n - m * m;
    EXPECT_NEAR(m, mean, 3 * std::sqrt(var / n));
    EXPECT_NEAR(v, var, 3 * var * std::sqrt(2.0 / n));
}

TEST(SharedPathSimulation, NormalDrawFromHashes) {
    // Hash draws are standard normal: moments over many nodes.
    double s = 0, s2 = 0;
    const int n = 200000;
    // One seed with consecutive node numbers tests that neighbouring keys give draws that look
    // independent.
    for (int i = 0; i < n; ++i) {
        const double z = shared_path_normal(1234, i);
        ASSERT_TRUE(std::isfinite(z));
        s += z;
        s2 += z * z;
    }
    EXPECT_NEAR(s / n, 0.0, 4 / std::sqrt(double(n)));
    // Four standard errors over 200000 draws are about 0.009 for the mean and 0.013 for the second
    // moment.
    EXPECT_NEAR(s2 / n, 1.0, 4 * std::sqrt(2.0 / n));
}

}  // namespace
}  // namespace orvanta::simulation
