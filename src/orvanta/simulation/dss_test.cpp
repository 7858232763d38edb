/*
 * Checks direct sequential simulation from its lookup tables up to whole runs. The first tests
 * build the tables from a known transform, compare them with exact Gaussian moments and with a
 * plain reference sum, then read single draws from them. The later ones fit conditioning data,
 * pass the fit with a run description to the simulator, and compare refusals, repeated runs and
 * ensemble statistics with expected values. Seeds are fixed throughout, so the statistical
 * tolerances give the same outcome on each run of one build.
 */
#include "orvanta/simulation/dss.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>
#include <cstring>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/realizations.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using estimation::Search;
using testing::error_of;
using variogram::Point3;
using variogram::Variogram;

// Sets just the radius and the sample cap; the other fields keep the defaults of Search.
Search search_of(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.max_samples = max_samples;
    return s;
}

// A domain whose back-transform is the identity over the whole fine grid.
DssDomain identity_domain() {
    DssDomain d;
    d.degenerate = false;
    // The tables sample the back-transform from -16 to 16, well inside these knots at -64 and 64,
    // so a value is never taken from beyond the last knot.
    d.transform.table = {{-64, 0, 64}, {-64, 0, 64}, {-64, 64}};
    d.tables = build_dss_tables(d.transform);
    d.variogram = testing::unit_spherical(10);
    return d;
}

TEST(DssTables, IdentityTransformGivesTheGaussianMoments) {
    const DssDomain d = identity_domain();
    ASSERT_EQ(d.tables.means.size(), kDssRows * kDssColumns);
    // Every cell: the columns are summed a few at a time, the edge columns of the wide rows cut
    // short by the grid's ends.
    for (std::size_t r = 0; r < kDssRows; ++r)
        for (std::size_t j = 0; j < kDssColumns; ++j) {
            // Column 80 stands for mean 0 and row 20 for spread 1. An identity back-transform must
            // return the Gaussian's own mean and variance, here mu and s * s.
            const double mu = 8.0 * j / 160 - 4, s = 2.0 * r / 40;
            EXPECT_NEAR(d.tables.means[r * kDssColumns + j], mu, 1e-7) << r << " " << j;
            EXPECT_NEAR(d.tables.variances[r * kDssColumns + j], s * s, 1e-6) << r << " " << j;
        }
    // The Gaussian mean and variance at which row 20 reaches mean 0.5.
    const auto at = lookup_gaussian_mean(d.tables, 20, 0.5);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->first, 0.5, 1e-9);
    EXPECT_NEAR(at->second, 1.0, 1e-6);
    // Row 0 has no spread, so its means run from -4 to 4 and 4.5 lies past its end. NaN must also
    // give nothing rather than some cell.
    EXPECT_FALSE(lookup_gaussian_mean(d.tables, 0, 4.5));
    EXPECT_FALSE(lookup_gaussian_mean(d.tables, 0, std::nan("")));
}

// Each cell's sums, one cell at a time over k upward: the blocked build must give the same bits.
DssTables tables_cell_by_cell(const DomainTransform& t) {
    // The fine grid has 3201 points 0.01 apart: k = 0 is -16, k = 1600 is 0 and k = 3200 is 16.
    std::vector<double> g(3201);
    for (std::size_t k = 0; k <= 3200; ++k) g[k] = t.back_transform(0.0, 0.01 * static_cast<double>(k) - 16.0);
    DssTables out;
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(kDssRows); ++r) {
        // Half-width of the window in grid steps, equal to 8 spreads: row r has spread 0.05 r,
        // which is 5 r steps. Row 20 has spread 1 and reaches 800 steps, or 8 units, to each side.
        const std::int64_t e = 40 * r;
        std::vector<double> w;
        for (std::int64_t j = -e; j <= e; ++j) {
            // For row 0 this is 0 / 0, so its one weight is NaN. It is never read, because the
            // summing loop below requires r > 0.
            const double x = static_cast<double>(j) * 0.01 / (2.0 * static_cast<double>(r) / 40.0);
            w.push_back(std::exp(-0.5 * (x * x)));
        }
        for (std::int64_t col = 0; col < static_cast<std::int64_t>(kDssColumns); ++col) {
            // Columns are 0.05 apart, five fine steps: column 0 sits at index 1200 (-4) and column
            // 160 at index 2000 (4).
            const std::int64_t c = 1200 + 5 * col;
            // Deviations are summed from the grade at the window's centre, which keeps them small
            // and loses fewer digits. The shift is added back to the mean and cancels out of the
            // variance.
            const double b = g[c];
            double s1 = 0, s2 = 0, wsum = 0;
            // Wide rows overrun the grid: at row 40, column 0, c - e is 1200 - 1600 = -400, cut to
            // 0. Dividing by wsum, the sum of the weights really used, makes up for the part cut
            // off.
            for (std::int64_t k = std::max<std::int64_t>(c - e, 0); r > 0 && k <= std::min<std::int64_t>(c + e, 3200); ++k) {
                const double tk = w[k - c + e], d = g[k] - b;
                s1 += tk * d;
                s2 += tk * d * d;
                wsum += tk;
            }
            out.means.push_back(r == 0 ? b : b + s1 / wsum);
            // Rounding can leave the difference of two nearly equal terms slightly below zero, and
            // a variance must not be negative.
            out.variances.push_back(r == 0 ? 0.0 : std::max(s2 / wsum - (s1 / wsum) * (s1 / wsum), 0.0));
        }
    }
    return out;
}

TEST(DssTables, BlockedSumsGiveTheBitsOfPlainOnes) {
    // A small generator written out here, so the test data do not depend on the library's own. The
    // state wraps modulo 2^64, and its top 53 bits divided by 2^53 give a value in [0, 1).
    std::uint64_t state = 1;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<DomainTransform> transforms{identity_domain().transform};
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<Point3> xy;
        std::vector<double> v;
        for (int i = 0; i < 5 + trial * 4; ++i) {
            xy.push_back({next() * 100, next() * 100, 0});
            const double u = next();
            // Skewed, discrete, wide and tiny grades.
            v.push_back(trial % 4 == 0   ? std::exp(6 * u)
                        : trial % 4 == 1 ? std::round(u * 4)
                        : trial % 4 == 2 ? 1e6 * u - 3e5
                                         : u * u * u * 1e-3);
        }
        // The loop binds to a member of the temporary fit, which keeps the whole fit alive until
        // the loop ends. The transforms are copied out because they are used after that.
        for (const DssDomain& d :
             fit_dss_conditioning(xy, v, std::nullopt, std::nullopt, std::nullopt, testing::unit_spherical(10)).domains)
            if (!d.degenerate) transforms.push_back(d.transform);
    }
    // One identity transform plus one from each of the 8 trials. A trial whose domain came out
    // degenerate would otherwise drop out of the comparison unnoticed.
    ASSERT_EQ(transforms.size(), 9u);
    for (const DomainTransform& t : transforms) {
        const DssTables want = tables_cell_by_cell(t), got = build_dss_tables(t);
        ASSERT_EQ(got.means.size(), want.means.size());
        // Compares bytes, not values, so even 0.0 against -0.0 counts as a difference. The 8 is
        // the size of a double.
        EXPECT_EQ(std::memcmp(got.means.data(), want.means.data(), 8 * want.means.size()), 0);
        EXPECT_EQ(std::memcmp(got.variances.data(), want.variances.data(), 8 * want.means.size()), 0);
    }
}

TEST(DssTables, LocalDrawsMatchMeanAndVariance) {
    const DssDomain d = identity_domain();
    // Variance 0: s = 0 and the grade is the Gaussian mean whatever z.
    const LocalDraw a = draw_from_local_distribution(d, 1.25, 0.0, 2.0);
    EXPECT_NEAR(a.grade, 1.25, 1e-9);
    EXPECT_FALSE(a.unreachable);
    // Variance 2.25 at mean 1: s = 1.5, y = 1 + 1.5 z.
    const LocalDraw b = draw_from_local_distribution(d, 1.0, 2.25, 0.5);
    EXPECT_NEAR(b.grade, 1.75, 1e-6);
    EXPECT_FALSE(b.unreachable);
    // Below the grade at -4 or above the one at 4: the end of the table, unreachable.
    const LocalDraw lo = draw_from_local_distribution(d, -5, 1, 1.0),
                    hi = draw_from_local_distribution(d, 7, 1, 1.0);
    // Exact equality holds because the draw stops at the end of the table: z = 1 does not move the
    // grade away from -4 or 4.
    EXPECT_EQ(lo.grade, -4.0);
    EXPECT_EQ(hi.grade, 4.0);
    EXPECT_TRUE(lo.unreachable && hi.unreachable);
    // A variance beyond every row: s = 2 at row 40's mean, unreachable.
    const LocalDraw wide = draw_from_local_distribution(d, 0.0, 9.0, 1.0);
    EXPECT_NEAR(wide.grade, 2.0, 1e-6);
    EXPECT_TRUE(wide.unreachable);
}

// Six data and a 10 by 10 grid of nodes shared by the tests below. A run holds spans into these
// vectors, so the setup must outlive it, and nodes or searches must be changed before run() is
// called.
struct DssSetup {
    std::vector<Point3> coords{{0, 0, 0}, {4, 0, 0}, {0, 5, 0}, {6, 6, 0}, {9, 1, 0}, {2, 8, 0}};
    std::vector<double> grades{1.0, 3.0, 2.0, 8.0, 4.0, 0.5};
    std::vector<Point3> nodes;
    std::vector<Search> searches{search_of(20, 8)};
    Variogram v = testing::unit_spherical(10);
    DssSetup() {
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 10; ++i) nodes.push_back({i + 0.5, j + 0.5, 0});
    }
    DssRun run(std::uint64_t seed) const {
        DssRun r;
        r.nodes = nodes;
        r.searches = searches;
        r.seed = seed;
        return r;
    }
};

TEST(Dss, FitAndRunChecks) {
    DssSetup s;
    // Neither model has a usable sill: the first has no structures and sums to 0, the second grows
    // without bound.
    const Variogram flat(0.0, {});
    const Variogram power(0.0, {variogram::Structure{variogram::Model::power(1.0), 1.0, 1.0}});
    for (const Variogram* bad : {&flat, &power})
        EXPECT_EQ(error_of([&] {
                      fit_dss_conditioning(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt,
                                           *bad);
                  }),
                  "invalid parameters: the variogram needs a finite positive sill");
    std::vector<double> g = s.grades;
    g[2] = -INFINITY;
    EXPECT_EQ(
        error_of([&] { fit_dss_conditioning(s.coords, g, std::nullopt, std::nullopt, std::nullopt, s.v); }),
        "invalid parameters: data value -inf is not finite");

    // No datum carries code 1 and the data of code 2 all equal 7, so both domains come out
    // degenerate. The fit still succeeds; the refusal comes when a run asks for nodes in such a
    // domain.
    const std::vector<std::uint32_t> dd{0, 0, 0, 2, 2, 2};
    g = s.grades;
    g[3] = g[4] = g[5] = 7.0;
    const DssFit fit = fit_dss_conditioning(s.coords, g, std::nullopt, std::nullopt, std::span(dd), s.v);
    EXPECT_TRUE(fit.domains[1].degenerate && fit.domains[2].degenerate && !fit.domains[0].degenerate);
    EXPECT_EQ(error_of([&] { simulate_dss_random_path(fit, s.run(1)); }),
              "invalid parameters: domains at both the data and the nodes, or neither");
    const std::vector<std::uint32_t> nd(100, 2);
    DssRun r = s.run(1);
    r.node_domains = std::span<const std::uint32_t>(nd);
    EXPECT_EQ(error_of([&] { simulate_dss_random_path(fit, r); }),
              "insufficient data: the values of domain 2 do not vary");

    // The node secondary: count, finiteness (even at correlation 0), then standardization.
    const DssSecondary st{10, 2, 0.5};
    EXPECT_EQ(error_of([&] {
                  check_node_secondary(st, std::vector<double>{1, 2}, 3);
              }),
              "invalid parameters: one secondary value per node");
    EXPECT_EQ(error_of([&] {
                  check_node_secondary({10, 2, 0.0}, std::vector<double>{1, NAN}, 2);
              }),
              "invalid parameters: the secondary must be finite at every node");
    // (14 - 10) / 2 = 2 and (8 - 10) / 2 = -1.
    EXPECT_EQ(check_node_secondary(st, std::vector<double>{14, 8}, 2), (std::vector<double>{2, -1}));
    EXPECT_FALSE(check_node_secondary({10, 2, 0.0}, std::vector<double>{14}, 1));
    // A standard deviation of 0 cannot standardize anything. Just the presence of an error is
    // checked here, not its text.
    EXPECT_NE(error_of([&] { check_node_secondary({10, 0, 0.5}, std::vector<double>{14}, 1); }), "");
    // The data secondary.
    const DssFit plain =
        fit_dss_conditioning(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt, s.v);
    EXPECT_EQ(error_of([&] { fit_dss_secondary(std::vector<double>(6, 1.0), plain, std::nullopt); }),
              "insufficient data: the secondary does not vary at the data");
    EXPECT_EQ(error_of([&] {
                  fit_dss_secondary(std::vector<double>{1, 2, 3, 4, 5, NAN}, plain, std::nullopt);
              }),
              "invalid parameters: the secondary must be finite at every datum");
    EXPECT_EQ(error_of([&] { fit_dss_secondary(s.grades, plain, 1.5); }),
              "invalid parameters: correlation 1.5 outside [-1, 1]");
    // The secondary is the grades themselves, so the correlation computed from the data must be 1.
    const DssSecondary same = fit_dss_secondary(s.grades, plain, std::nullopt);
    EXPECT_NEAR(same.correlation, 1.0, 1e-12);
}

TEST(Dss, DataNodesReproducibilityAndZeroCorrelation) {
    DssSetup s;
    // This node lies exactly on the fourth datum, whose grade is 8. Being appended last, it is
    // read with back() below.
    s.nodes.push_back(s.coords[3]);
    const DssFit fit =
        fit_dss_conditioning(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt, s.v);
    const auto runs = run_realizations(0, 3, 5, [&](std::uint64_t, std::uint64_t seed) {
        return simulate_dss_random_path(fit, s.run(seed)).grades;
    });
    for (const auto& g : runs) EXPECT_EQ(g.back(), 8.0);  // the datum's raw grade
    DssRun one = s.run(realization_seed(5, 1));
    // Shrinking the chunks must not change a single grade: the run repeats realization 1 of seed 5
    // and is compared exactly.
    one.chunk_limit = 1;
    EXPECT_EQ(simulate_dss_random_path(fit, one).grades, runs[1]);
    // With mean 1 and standard deviation 1, each node's secondary standardizes to 2. At
    // correlation 0 it must leave the plain run untouched, while at 0.8 it must alter the grades.
    const std::vector<double> sec(s.nodes.size(), 3.0);
    EXPECT_EQ(simulate_dss_random_path_collocated(fit, {1, 1, 0.0}, sec, s.run(9)).grades,
              simulate_dss_random_path(fit, s.run(9)).grades);
    EXPECT_NE(simulate_dss_random_path_collocated(fit, {1, 1, 0.8}, sec, s.run(9)).grades,
              simulate_dss_random_path(fit, s.run(9)).grades);
}

TEST(Dss, EnsembleHasTheKrigedMeanInDataUnits) {
    // One node between two data: its grades have the simple-kriging mean around the declustered mean.
    DssSetup s;
    // Only the first two data lie within the search radius of 5 around the node. The three far
    // ones still shape the declustered mean and the histogram.
    s.coords = {{0, 0, 0}, {4, 0, 0}, {100, 0, 0}, {-100, 0, 0}, {0, 100, 0}};
    s.grades = {1.0, 3.0, 2.0, 5.0, 2.5};
    s.nodes = {{1.5, 0, 0}};
    s.searches = {search_of(5, 8)};
    const DssFit fit =
        fit_dss_conditioning(s.coords, s.grades, std::nullopt, std::nullopt, std::nullopt, s.v);
    const DssDomain& d = fit.domains[0];
    const double c0 = d.variogram.total_sill();
    // Spherical covariance of range 10, valid for the distances used here, which are all below 10.
    // The sill is read from the fitted domain instead of being taken as 1.
    auto cov = [&](double h) {
        const double x = h / 10;
        return c0 * (1 - 1.5 * x + 0.5 * x * x * x);
    };
    const double c12 = cov(4), c1 = cov(1.5), c2 = cov(2.5), det = c0 * c0 - c12 * c12;
    // The 2 by 2 simple-kriging system solved by Cramer's rule; the weights need not sum to 1, and
    // the remainder goes to the domain mean.
    const double w1 = (c1 * c0 - c2 * c12) / det, w2 = (c2 * c0 - c1 * c12) / det;
    const double mean = d.mean + w1 * (1.0 - d.mean) + w2 * (3.0 - d.mean);
    const double var = c0 - w1 * c1 - w2 * c2;
    const auto runs = run_realizations(0, 4000, 3, [&](std::uint64_t, std::uint64_t seed) {
        return simulate_dss_random_path(fit, s.run(seed)).grades[0];
    });
    double sum = 0;
    for (double g : runs) sum += g;
    // Allows three standard errors of the average over 4000 independent draws of variance var.
    EXPECT_NEAR(sum / runs.size(), mean, 3 * std::sqrt(var / runs.size()));
}

}  // namespace
}  // namespace orvanta::simulation

namespace orvanta::simulation {
namespace {

TEST(Dss, RealizationsReproduceTheDataHistogram) {
    // 60 lognormal data over a 30 x 30 square; 20 realizations of a 15 x 15 grid pooled.
    random::Rng g(8);
    std::vector<Point3> coords;
    std::vector<double> grades;
    for (int i = 0; i < 60; ++i) {
        coords.push_back({g.uniform(0, 30), g.uniform(0, 30), 0});
        grades.push_back(std::exp(0.8 * g.standard_normal()));
    }
    std::vector<Point3> nodes;
    for (int j = 0; j < 15; ++j)
        for (int i = 0; i < 15; ++i) nodes.push_back({1 + 2.0 * i, 1 + 2.0 * j, 0});
    const std::vector<Search> searches{search_of(12, 12)};
    const DssFit fit = fit_dss_conditioning(coords, grades, std::nullopt, std::nullopt, std::nullopt,
                                            testing::unit_spherical(8));
    // Holds 20 x 225 = 4500 grades. One realization alone can stray from the data histogram, so
    // the moments are compared over the pool.
    std::vector<double> pooled;
    for (std::uint64_t k = 0; k < 20; ++k) {
        DssRun r;
        r.nodes = nodes;
        r.searches = searches;
        r.seed = realization_seed(4, k);
        const auto out = simulate_dss_random_path(fit, r).grades;
        pooled.insert(pooled.end(), out.begin(), out.end());
    }
    // Returns mean, variance and median. The vector is taken by value because sorting it for the
    // median would reorder the caller's; for 60 data the median is element 30, the upper of the
    // middle two.
    auto moments = [](std::vector<double> v) {
        double m = 0, s = 0;
        for (double x : v) m += x;
        m /= v.size();
        for (double x : v) s += (x - m) * (x - m);
        std::sort(v.begin(), v.end());
        return std::array<double, 3>{m, s / v.size(), v[v.size() / 2]};
    };
    const auto d = moments(grades), p = moments(pooled);
    // Mean and median may differ by 0.15 data standard deviations and the variance by 30 %, since
    // the data are skewed and the sample is finite.
    EXPECT_NEAR(p[0], d[0], 0.15 * std::sqrt(d[1]));
    EXPECT_NEAR(p[1], d[1], 0.3 * d[1]);
    EXPECT_NEAR(p[2], d[2], 0.15 * std::sqrt(d[1]));
}

}  // namespace
}  // namespace orvanta::simulation
