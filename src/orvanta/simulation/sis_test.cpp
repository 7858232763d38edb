/*
 * Tests a single categorical realization and the bounded Gaussian sampler. The categorical tests
 * start from SisSetup, replace parts of it and compare refusal messages or simulated codes; the
 * Gaussian tests check refusals, bounds, repeatability and the shape of the distribution. Some
 * expected values are worked out by hand from a generator with the same seed, so they depend on
 * the exact number and order of random draws in the simulation code.
 */
#include "orvanta/simulation/sis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/realizations.hpp"
#include "orvanta/simulation/test_support.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {
namespace {

using estimation::Search;
using testing::error_of;
using variogram::Point3;
using variogram::Variogram;

// inputs() returns views of these members, so the setup must stay alive and its vectors unresized
// while the inputs are in use.
struct SisSetup {
    std::vector<Point3> coords{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {3, 3, 0}, {6, 1, 0}};
    std::vector<std::uint64_t> cats{0, 1, 2, 1, 0};
    std::vector<Point3> nodes;
    std::vector<Variogram> vs{testing::unit_spherical(6, 0.1), testing::unit_spherical(6, 0.1),
                              testing::unit_spherical(6, 0.1)};
    Search search;
    SisSetup() {
        search.radius = 8;
        search.max_samples = 8;
        // The half-unit offset keeps these nodes off the data, which sit on whole coordinates, so
        // none of them just copies a datum.
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 6; ++i) nodes.push_back({i + 0.5, j + 0.5, 0});
    }
    SisInputs inputs(std::uint64_t seed) const {
        SisInputs in;
        in.coords = coords;
        in.categories = cats;
        in.nodes = nodes;
        in.k = 3;
        in.variograms = vs;
        in.search = &search;
        in.seed = seed;
        return in;
    }
};

TEST(Sis, ChecksInOrder) {
    SisSetup s;
    auto in = s.inputs(1);
    const std::vector<std::uint64_t> four{0, 1, 2, 1};
    in.categories = four;
    EXPECT_EQ(error_of([&] { simulate_sis(in); }), "invalid parameters: data length mismatch");
    in = s.inputs(1);
    // Both are emptied, because emptying one alone would be a length mismatch.
    in.coords = {};
    in.categories = {};
    EXPECT_EQ(error_of([&] { simulate_sis(in); }), "insufficient data: no conditioning data");
    Search clamp = s.search;
    clamp.high_grade = estimation::HighGrade{1.0, 5.0, std::nullopt, estimation::HighGradeMode::Clamp};
    in = s.inputs(1);
    in.search = &clamp;
    // k = 7 also disagrees with the three variograms; the clamp refusal must come first.
    in.k = 7;
    EXPECT_EQ(error_of([&] { simulate_sis(in); }),
              "invalid parameters: categories cannot be clamped at a high-grade threshold");
    in = s.inputs(1);
    in.k = 4;
    EXPECT_EQ(error_of([&] { simulate_sis(in); }), "invalid parameters: need one variogram per category");
    const std::vector<std::uint64_t> three{0, 1, 3, 1, 0};
    in = s.inputs(1);
    in.categories = three;
    EXPECT_EQ(error_of([&] { simulate_sis(in); }), "invalid parameters: category 3 ≥ n_categories 3");
    const std::vector<std::uint32_t> holes{1};
    in = s.inputs(1);
    in.holes = std::span<const std::uint32_t>(holes);
    EXPECT_EQ(error_of([&] { simulate_sis(in); }), "invalid parameters: one hole per datum");
    const std::vector<std::vector<double>> data_rows(5, {1, 1, 1}), node_rows(35, {1, 1, 1});
    in = s.inputs(1);
    in.data_proportions = std::span<const std::vector<double>>(data_rows);
    in.node_proportions = std::span<const std::vector<double>>(node_rows);
    EXPECT_EQ(error_of([&] { simulate_sis(in); }),
              "invalid parameters: one row of proportions per datum and per node");
    std::vector<std::vector<double>> zero_row(5, {1, 1, 1});
    // The row counts are right this time, so the refusal comes from simulate_sis normalizing the
    // data rows.
    zero_row[2] = {0, 0, 0};
    const std::vector<std::vector<double>> nodes36(36, {1, 1, 1});
    in.data_proportions = std::span<const std::vector<double>>(zero_row);
    in.node_proportions = std::span<const std::vector<double>>(nodes36);
    EXPECT_EQ(error_of([&] { simulate_sis(in); }),
              "invalid parameters: proportions must be 3 finite, non-negative values, not all zero");
    // -0.0 is not below zero, so it is accepted; 1 and 3 over a sum of 4 give 0.25 and 0.75.
    EXPECT_EQ(normalize_probability_row(std::vector<double>{-0.0, 1, 3}, 3, "p"),
              (std::vector<double>{0, 0.25, 0.75}));
    // The row with -1 still has a positive sum, so only the sign test can refuse it.
    for (const std::vector<double>& bad :
         {std::vector<double>{1, NAN, 1}, std::vector<double>{1, -1, 3}, std::vector<double>{1, 1}})
        EXPECT_EQ(error_of([&] { normalize_probability_row(bad, 3, "p"); }),
                  "invalid parameters: p must be 3 finite, non-negative values, not all zero");
}

TEST(Sis, DataNodesPriorsAndReproducibility) {
    SisSetup s;
    // The extra node lies on datum 2, whose category is 2, so each run must end with that code.
    s.nodes.push_back(s.coords[2]);
    const auto runs = run_realizations(
        0, 6, 3, [&](std::uint64_t, std::uint64_t seed) { return simulate_sis(s.inputs(seed)); });
    for (const auto& r : runs) {
        EXPECT_EQ(r.back(), 2u);
        for (std::uint64_t c : r) EXPECT_LT(c, 3u);
    }
    EXPECT_NE(runs[0], runs[1]);
    // A longer run must begin with the same realizations: a seed may not depend on how many there
    // are.
    const auto longer = run_realizations(
        0, 9, 3, [&](std::uint64_t, std::uint64_t seed) { return simulate_sis(s.inputs(seed)); });
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(runs[k], longer[k]);

    // A node out of reach is one draw from the global proportions (2/5, 2/5, 1/5).
    s.nodes = {{500, 500, 0}};
    // With one node the shuffle uses no random number, so the first unit53 of the same seed is the
    // category draw: up to 0.4 gives 0, up to 0.8 gives 1, the rest 2.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        Rng g(seed);
        const double u = g.unit53();
        const std::uint64_t want = u <= 0.4 ? 0 : (u <= 0.8 ? 1 : 2);
        EXPECT_EQ(simulate_sis(s.inputs(seed)), std::vector<std::uint64_t>{want}) << seed;
    }

    // Proportion rows count only by their ratios; a drop-mode restriction is accepted.
    SisSetup t;
    // 2, 3, 5 divided by 10 is the same row as 0.2, 0.3, 0.5.
    const std::vector<std::vector<double>> a(5, {0.2, 0.3, 0.5}), b(5, {2, 3, 5}), na(36, {0.2, 0.3, 0.5}),
        nb(36, {2, 3, 5});
    auto pa = t.inputs(4), pb = t.inputs(4);
    pa.data_proportions = std::span<const std::vector<double>>(a);
    pa.node_proportions = std::span<const std::vector<double>>(na);
    pb.data_proportions = std::span<const std::vector<double>>(b);
    pb.node_proportions = std::span<const std::vector<double>>(nb);
    // Set after the inputs were taken, yet in force for both, since they hold a pointer to this
    // search.
    t.search.high_grade = estimation::HighGrade{1.5, 2.0, std::nullopt, estimation::HighGradeMode::Drop};
    EXPECT_EQ(simulate_sis(pa), simulate_sis(pb));
}

TEST(Gibbs, ChecksAndMends) {
    const std::vector<Point3> sites{{0, 0, 0}, {1, 0, 0}};
    const Variogram v = testing::unit_spherical(5);
    const std::vector<std::pair<double, double>> ok{{0, 1}, {-1, 1}}, flipped{{0, 1}, {1, -1}},
        nan_pair{{0, 1}, {NAN, 1}};
    EXPECT_EQ(error_of([&] { gibbs_sample_bounded_gaussian({}, {}, v, {}); }), "insufficient data: no sites");
    EXPECT_EQ(error_of([&] { gibbs_sample_bounded_gaussian(sites, std::span(ok).first(1), v, {}); }),
              "invalid parameters: bounds length mismatch");
    EXPECT_EQ(error_of([&] { gibbs_sample_bounded_gaussian(sites, flipped, v, {}); }),
              "invalid parameters: bound hi < lo");
    EXPECT_EQ(error_of([&] { gibbs_sample_bounded_gaussian(sites, nan_pair, v, {}); }),
              "invalid parameters: bounds must not be NaN");
    // A power model grows without limit and so has no finite sill; the variogram without
    // structures has a sill of zero.
    const Variogram power(0.0, {variogram::Structure{variogram::Model::power(1.0), 1.0, 1.0}});
    const Variogram none(0.0, {});
    for (const Variogram* bad : {&power, &none})
        EXPECT_EQ(error_of([&] { gibbs_sample_bounded_gaussian(sites, ok, *bad, {}); }),
                  "invalid parameters: the variogram needs a finite positive sill");
}

TEST(Gibbs, BoundsSweepsAndCoincidentSites) {
    // Five sites, two at one place: K stays invertible; (0, 0) pins a site to 0.
    const std::vector<Point3> sites{{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {4, 1, 0}, {1, 3, 0}};
    const std::vector<std::pair<double, double>> b{
        {0, INFINITY}, {0, INFINITY}, {0, 0}, {-INFINITY, -1}, {-0.5, 0.5}};
    const Variogram v = testing::unit_spherical(6);
    const auto y = gibbs_sample_bounded_gaussian(sites, b, v, {20, 5, 7});
    // Exact equality holds because equal bounds leave no probability between them, so the draw is
    // clamped straight to 0.
    EXPECT_EQ(y[2], 0.0);
    EXPECT_GE(y[0], 0.0);
    EXPECT_GE(y[1], 0.0);
    EXPECT_LE(y[3], -1.0);
    EXPECT_TRUE(y[4] >= -0.5 && y[4] <= 0.5);
    EXPECT_EQ(gibbs_sample_bounded_gaussian(sites, b, v, {20, 5, 7}), y);

    // No iterations and no burn-in still make one sweep: one site, by hand.
    const std::vector<Point3> one{{0, 0, 0}};
    const std::vector<std::pair<double, double>> ob{{-1, 2}};
    Rng g(11);
    // This is the starting value. With no other site to depend on, it affects the next draw only
    // by advancing the generator. The sweep then uses mean 0 and the variance 1 + 1e-9 of the
    // raised diagonal.
    double want = draw_truncated_normal(g, 0, 1, -1, 2);
    want = draw_truncated_normal(g, 0, std::sqrt(1 + 1e-9), -1, 2);
    EXPECT_EQ(gibbs_sample_bounded_gaussian(one, ob, v, {0, 0, 11}), std::vector<double>{want});
}

TEST(Gibbs, OneSiteOnThePositiveHalfLineIsTruncatedNormal) {
    // Kolmogorov–Smirnov against the half-normal distribution at the 1 % level.
    const std::vector<Point3> one{{0, 0, 0}};
    const std::vector<std::pair<double, double>> b{{0, INFINITY}};
    const Variogram v = testing::unit_spherical(6);
    std::vector<double> x;
    // With one site each sweep is a fresh draw that does not depend on the one before, so three
    // sweeps sample the same distribution as one.
    for (std::uint64_t seed = 0; seed < 2000; ++seed)
        x.push_back(gibbs_sample_bounded_gaussian(one, b, v, {3, 0, seed})[0]);
    std::sort(x.begin(), x.end());
    const double sd = std::sqrt(1 + 1e-9);
    double d = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The half-normal distribution function. d takes the largest gap to the empirical steps,
        // measured both just before and just after each sample.
        const double f = 2 * transforms::standard_normal_cdf(x[i] / sd) - 1;
        d = std::max({d, std::fabs(f - double(i) / x.size()), std::fabs(f - double(i + 1) / x.size())});
    }
    // 1.63 / sqrt(2000) is about 0.036; the fixed seeds keep the samples the same from run to run.
    EXPECT_LT(d, 1.63 / std::sqrt(double(x.size())));
    EXPECT_GE(x.front(), 0.0);
}

}  // namespace
}  // namespace orvanta::simulation

namespace orvanta::simulation {
namespace {

TEST(Sis, RealizationsReproduceTheProportions) {
    random::Rng g(6);
    SisSetup s;
    s.coords.clear();
    s.cats.clear();
    for (int i = 0; i < 60; ++i) {
        s.coords.push_back({g.uniform(0, 30), g.uniform(0, 30), 0});
        const double u = g.unit53();
        s.cats.push_back(u < 0.5 ? 0 : (u < 0.8 ? 1 : 2));
    }
    s.nodes.clear();
    for (int j = 0; j < 15; ++j)
        for (int i = 0; i < 15; ++i) s.nodes.push_back({1 + 2.0 * i, 1 + 2.0 * j, 0});
    s.search.radius = 10;
    s.search.max_samples = 12;
    std::array<double, 3> data{}, sim{};
    for (std::uint64_t c : s.cats) data[c] += 1.0 / s.cats.size();
    // Shares are taken over 20 * 225 = 4500 simulated codes, since a single realization can drift
    // further from the data.
    for (std::uint64_t k = 0; k < 20; ++k)
        for (std::uint64_t c : simulate_sis(s.inputs(realization_seed(6, k)))) sim[c] += 1.0 / (20 * 225);
    // The target is the share found in the 60 data, not the chances of 0.5, 0.3 and 0.2 they were
    // drawn with.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sim[c], data[c], 0.08) << c;
}

}  // namespace
}  // namespace orvanta::simulation
