/*
 * Checks random-path sequential Gaussian simulation, plain and collocated, through exact error
 * messages, draws worked out by hand and moments from simple kriging. A fixed-seed fixture
 * supplies data, nodes, searches and a variogram; the tests replace its vectors and then turn it
 * into simulation inputs for a given seed. Reproducibility is tested by exact equality between
 * runs that differ in chunk limit, worker count or number of realizations, while the ensemble test
 * allows a statistical tolerance.
 */
#include "orvanta/simulation/sgs.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/realizations.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using estimation::Search;
using testing::error_of;
using variogram::Point3;
using variogram::Variogram;

Search sgs_search_of(double radius, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.max_samples = max_samples;
    return s;
}

struct Field {
    std::vector<Point3> coords;
    std::vector<double> grades;
    std::vector<Point3> nodes;
    std::vector<Search> searches{sgs_search_of(15, 6)};
    Variogram v = testing::unit_spherical(12);

    // Braced initialisers evaluate left to right, so each datum draws x, then y, then its normal
    // from the generator. Adding or reordering a draw changes the data that follow. The
    // exponential makes the grades positive and skewed.
    Field() {
        // 20 data scattered over a 30 x 30 square; nodes on a 20 x 20 grid of spacing 1.5.
        random::Rng g(3);
        for (int i = 0; i < 20; ++i) {
            coords.push_back({g.uniform(0, 30), g.uniform(0, 30), 0});
            grades.push_back(std::exp(g.standard_normal()));
        }
        // x runs fastest, so the node at (i, j) has index i + 20 * j. Coordinates run from 0.75 to
        // 0.75 + 28.5 = 29.25, which keeps the 400 nodes inside the data square.
        for (int j = 0; j < 20; ++j)
            for (int i = 0; i < 20; ++i) nodes.push_back({0.75 + 1.5 * i, 0.75 + 1.5 * j, 0});
    }
    // The variogram is handed over by address, so the fixture must outlive the inputs made from
    // it.
    RandomPathInputs inputs(std::uint64_t seed) const {
        RandomPathInputs in;
        in.coords = coords;
        in.grades = grades;
        in.nodes = nodes;
        in.variogram = &v;
        in.searches = searches;
        in.seed = seed;
        return in;
    }
};

// Several cases carry two faults at once, so the message shows which check comes first. Here 19
// grades for 20 points and an empty search list together must give the length error.
TEST(SgsRandomPath, ChecksInOrder) {
    Field f;
    auto in = f.inputs(1);
    const std::vector<double> short_grades(19, 1.0);
    in.grades = short_grades;
    in.searches = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }), "invalid parameters: data length mismatch");
    in = f.inputs(1);
    in.coords = {};
    in.grades = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }), "insufficient data: no conditioning data");
    std::vector<double> bad = f.grades;
    // NaN at index 4 comes before infinity at index 7, and the message must name the NaN. The
    // empty search list also shows that grades are checked before searches.
    bad[4] = std::nan("");
    bad[7] = INFINITY;
    in = f.inputs(1);
    in.grades = bad;
    in.searches = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }),
              "invalid parameters: data value NaN is not finite");
    in = f.inputs(1);
    in.searches = {};
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }),
              "invalid parameters: need at least one search");
    in = f.inputs(1);
    const std::vector<std::uint32_t> holes(3, 0);
    in.holes = std::span<const std::uint32_t>(holes);
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }), "invalid parameters: one hole per datum");
    in = f.inputs(1);
    // The data are all in domain 0 and the 400 nodes all in domain 2, so the message names a code
    // taken from the nodes.
    const std::vector<std::uint32_t> dd(20, 0), nd(400, 2);
    in.domains = std::span<const std::uint32_t>(dd);
    in.node_domains = std::span<const std::uint32_t>(nd);
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }), "invalid parameters: domain 2 has no samples");
    in = f.inputs(1);
    // The 20 data trends fit; the node trends are one short of the 400 nodes, which leaves that
    // count as the only fault.
    const std::vector<double> trend(20, 1.0), node_trend(399, 1.0);
    in.trend = std::span<const double>(trend);
    in.node_trend = std::span<const double>(node_trend);
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }),
              "invalid parameters: one trend value per node");
    in = f.inputs(1);
    const auto field = estimation::LocalAnisotropy::make({{0, 0, 0}}, {{0, 0, 0}}, {{1, 1}});
    in.field = &field;
    EXPECT_EQ(error_of([&] { simulate_sgs_random_path(in); }),
              "invalid parameters: one local anisotropy per grid node");
    // The collocated variant checks its secondary first.
    const std::vector<double> sec(3, 1.0);
    in = f.inputs(1);
    // The inputs have no search and the secondary has 3 values for 400 nodes. Getting the
    // secondary's message proves the order.
    in.searches = {};
    EXPECT_EQ(error_of([&] {
                  simulate_sgs_random_path_collocated(in, CollocatedSecondary{{}, 0.5}, sec);
              }),
              "invalid parameters: one secondary value per node");
    // No nodes: nothing to simulate after the checks.
    in = f.inputs(1);
    in.nodes = {};
    EXPECT_TRUE(simulate_sgs_random_path(in).empty());
}

TEST(SgsRandomPath, ChunksGiveTheRealizationOfOneNodeAtATime) {
    // Chunked kriging redoes every node that an earlier node of its chunk might reach: with several
    // passes (each its own search frame) and with local anisotropies, as with one pass.
    Field f;
    std::vector<Point3> angles;
    std::vector<std::array<double, 2>> ratios;
    // The angle changes at x = 15 and the first ratio at y = 15, giving four combinations over the
    // grid, with neighbouring nodes on either side of a border using different frames.
    for (const Point3& p : f.nodes) {
        angles.push_back({p[0] < 15 ? 30.0 : 120.0, 0, 0});
        ratios.push_back({p[1] < 15 ? 0.4 : 0.8, 1});
    }
    const auto field = estimation::LocalAnisotropy::make(f.nodes, angles, ratios);
    Search first = sgs_search_of(3, 3);
    // Minimum and maximum are both three, so this pass accepts exactly three samples.
    first.min_samples = 3;
    Search stretched = sgs_search_of(15, 6);
    stretched.anisotropy = variogram::Anisotropy::make(45, 0, 0, 1, 0.5, 1);
    // The second pass has a frame of its own, unlike the first.
    Search turned = sgs_search_of(15, 6);
    turned.anisotropy = variogram::Anisotropy::make(120, 0, 0, 1, 0.3, 1);
    // The last radius, 1.2, is shorter than the node spacing of 1.5. With plain distances no node
    // would reach another, so any link between nodes in that case has to come from the local
    // anisotropies.
    const std::vector<std::vector<Search>> passes{{first, turned}, {stretched}, {sgs_search_of(1.2, 6)}};
    for (std::size_t c = 0; c < passes.size(); ++c) {
        auto in = f.inputs(5);
        in.searches = passes[c];
        if (c == 2) in.field = &field;
        // A limit of 1 gives the reference result. The second run's limit of 512 exceeds the 400
        // nodes and uses an arena of four, and the vectors must then agree exactly, without a
        // tolerance.
        in.chunk_limit = 1;
        const auto alone = simulate_sgs_random_path(in);
        in.chunk_limit = 512;
        std::vector<double> chunked;
        tbb::task_arena(4).execute([&] { chunked = simulate_sgs_random_path(in); });
        EXPECT_EQ(chunked, alone) << c;
    }
}

TEST(SgsRandomPath, RealizationDependsOnSeedAndIndexAlone) {
    Field f;
    auto one = [&](std::uint64_t chunk) {
        // The fixture is captured by reference because it outlives the callable, but the chunk
        // limit must be copied: it is a parameter that ends when the outer lambda returns. The
        // realization index is ignored, so only the seed can tell realizations apart.
        return [&f, chunk](std::uint64_t, std::uint64_t seed) {
            auto in = f.inputs(seed);
            in.chunk_limit = chunk;
            return simulate_sgs_random_path(in);
        };
    };
    const auto many = run_realizations(0, 3, 77, one(512));
    std::vector<std::vector<double>> more, single;
    tbb::task_arena arena(1);
    // This run changes both the chunk limit and the number of workers; the next one changes the
    // number of realizations. The first three results must survive each change exactly.
    arena.execute([&] { single = run_realizations(0, 3, 77, one(1)); });
    more = run_realizations(0, 8, 77, one(512));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(many[k], more[k]) << k;
        EXPECT_EQ(many[k], single[k]) << k;
        for (double g : many[k]) ASSERT_TRUE(std::isfinite(g));
    }
    // Without this, a simulation that ignored its seed would pass the equalities above.
    EXPECT_NE(many[0], many[1]);
}

TEST(SgsRandomPath, DataOnNodesAndRepeatedNodes) {
    Field f;
    // Node 0 sits on datum 5; node 1 is 0.3 off it; nodes 2 and 3 share a location away from data.
    f.nodes = {f.coords[5], {f.coords[5][0] + 0.3, f.coords[5][1], 0}, {100, 100, 0}, {100, 100, 0}};
    // The radius of 1000 lets the nodes at (100, 100) find the data too, so the repeated pair is
    // tested with neighbours present.
    f.searches = {sgs_search_of(1000, 6)};
    double lo = INFINITY, hi = -INFINITY;
    for (std::uint64_t k = 0; k < 20; ++k) {
        const auto g = simulate_sgs_random_path(f.inputs(realization_seed(5, k)));
        EXPECT_EQ(g[0], f.grades[5]);
        EXPECT_EQ(g[2], g[3]);
        lo = std::min(lo, g[1]);
        hi = std::max(hi, g[1]);
    }
    // The node beside the datum has to vary between seeds; being close must not make it copy the
    // grade.
    EXPECT_LT(lo, hi);
}

TEST(SgsRandomPath, NodeWithoutNeighboursIsTheStreamsFirstNormal) {
    Field f;
    // At (500, 500) the node is far beyond the search radius of 15 from data within the 30 x 30
    // square.
    f.nodes = {{500, 500, 0}};
    // Sill 4: an isolated node is still y = z.
    f.v = Variogram(0.0,
                    {variogram::Structure{variogram::Model::of(variogram::ModelKind::Spherical), 4.0, 12}});
    // The comparisons below are exact, so this fit must give the same transform as the one made
    // inside the simulation.
    const ConditioningData c = fit_conditioning_data(f.grades, std::nullopt, std::nullopt, std::nullopt, 10);
    Rng g(31);
    const double z = g.standard_normal();
    EXPECT_EQ(simulate_sgs_random_path(f.inputs(31))[0], c.transform_of(0).back_transform(0, z));
    // The collocated draw without neighbours: rho·y2 + sqrt(C0 (1 - rho^2))·z.
    const std::vector<double> sec{0.7};
    // The knots map -64, 0 and 64 to themselves, so the secondary value 0.7 is also its score.
    const transforms::NormalScoreTable id{{-64, 0, 64}, {-64, 0, 64}, {-64, 64}};
    // With sill 4 and correlation 0.5 the mean is 0.35 and the variance 4 * (1 - 0.25) = 3.
    const double y = 0.5 * 0.7 + std::sqrt(4.0 * 0.75) * z;
    EXPECT_EQ(simulate_sgs_random_path_collocated(f.inputs(31), CollocatedSecondary{id, 0.5}, sec)[0],
              c.transform_of(0).back_transform(0, y));
}

TEST(SgsRandomPath, ZeroCorrelationMatchesPlainWhereNodesHaveNeighbours) {
    Field f;
    // The wide radius gives each node data to krige from. Without neighbours the plain draw has
    // variance 1 and the collocated one the sill, so the match is claimed only for nodes with
    // neighbours.
    f.searches = {sgs_search_of(1000, 6)};
    const std::vector<double> sec(f.nodes.size(), 0.3);
    const transforms::NormalScoreTable id{{-64, 0, 64}, {-64, 0, 64}, {-64, 64}};
    EXPECT_EQ(simulate_sgs_random_path_collocated(f.inputs(8), CollocatedSecondary{id, 0.0}, sec),
              simulate_sgs_random_path(f.inputs(8)));
}

TEST(SgsRandomPath, EnsembleMatchesSimpleKrigingOffCentre) {
    // One node 0.3 from a datum and 2.2 from another: its grades follow the back-transform of the
    // simple-kriging distribution of the scores.
    Field f;
    f.coords = {{0, 0, 0}, {2.5, 0, 0}, {40, 0, 0}, {-40, 0, 0}};
    f.grades = {1.0, 3.0, 2.0, 5.0};
    f.nodes = {{0.3, 0, 0}};
    // The data at 40 and -40 lie outside this radius. They shape the score transform but get no
    // kriging weight.
    f.searches = {sgs_search_of(5, 8)};
    const ConditioningData c = fit_conditioning_data(f.grades, std::nullopt, std::nullopt, std::nullopt, 10);
    auto cov = [](double h) {
        const double x = h / 12;
        return 1 - 1.5 * x + 0.5 * x * x * x;
    };
    const double c12 = cov(2.5), c1 = cov(0.3), c2 = cov(2.2), det = 1 - c12 * c12;
    // Solves the 2 x 2 kriging system by Cramer's rule. The weights come to about 0.880 and 0.119,
    // and the variance to about 0.066, so the nearer datum dominates.
    const double w1 = (c1 - c2 * c12) / det, w2 = (c2 - c1 * c12) / det;
    const double mu = w1 * c.scores[0] + w2 * c.scores[1], sd = std::sqrt(1 - w1 * c1 - w2 * c2);
    // E[g] and E[g^2] by the trapezoid rule over the standard normal density.
    double e1 = 0, e2 = 0;
    // z runs from -8 to 8 in steps of 0.001. The end points take a full step instead of half,
    // which is negligible because the density there is about 5e-15.
    for (int k = -8000; k <= 8000; ++k) {
        const double z = k / 1000.0, w = std::exp(-z * z / 2) / std::sqrt(2 * M_PI) / 1000.0;
        const double g = c.transform_of(0).back_transform(0, mu + sd * z);
        e1 += w * g;
        e2 += w * g * g;
    }
    const auto runs = run_realizations(0, 4000, 21, [&](std::uint64_t, std::uint64_t seed) {
        return simulate_sgs_random_path(f.inputs(seed))[0];
    });
    double s = 0;
    for (double g : runs) s += g;
    const double mean = s / runs.size();
    // The tolerance is three standard errors of a mean over 4000 runs, with the grade variance
    // taken from the integrated moments.
    EXPECT_NEAR(mean, e1, 3 * std::sqrt((e2 - e1 * e1) / runs.size()));
}

TEST(SgsRandomPath, KrigingFailureEndsTheRealization) {
    // Two data at one place with no nugget make a singular system for any node that sees both.
    Field f;
    f.coords = {{0, 0, 0}, {0, 0, 0}};
    f.grades = {1.0, 2.0};
    f.nodes = {{1, 0, 0}};
    const std::string e = error_of([&] { simulate_sgs_random_path(f.inputs(1)); });
    // Searching backwards from position 0 tests for a prefix, so the wording of the kriging error
    // after it stays free.
    EXPECT_EQ(e.rfind("estimation error during simulation: ", 0), 0u) << e;
}

}  // namespace
}  // namespace orvanta::simulation
