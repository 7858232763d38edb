/*
 * Checks tie-breaking of sample values through the outputs it must give. Most cases go through a
 * helper that places the values on a unit-spaced line, so a radius reads directly as a number of
 * neighbours on each side. The rest call the functions directly, for random data under two thread
 * counts, default radii and refused input.
 */
#include "orvanta/transforms/despike.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;

std::vector<Point3> on_line(std::size_t n) {
    std::vector<Point3> p;
    for (std::size_t i = 0; i < n; ++i) p.push_back({static_cast<double>(i), 0, 0});
    return p;
}

std::vector<double> despike1(std::vector<double> v, std::vector<double> radii = {}, std::uint64_t seed = 0) {
    std::vector<std::vector<double>> vars = {std::move(v)};
    return despike_values(on_line(vars[0].size()), vars, radii, seed)[0];
}

// The k-th of m tied samples, counted from 0, is expected at value + k * 1e-4 * gap / m. For {1,
// 1, 3} the gap is 2, so the second lands at 1.0001. With no other distinct value, the expected
// results use the magnitude as the gap (5 for the fives), and 1 for zeros.
TEST(Despike, WorkedSpreads) {
    struct Case { std::vector<double> in; std::vector<double> sorted_out; };
    const Case cases[] = {
        {{0, 0}, {0, 0.00005}},
        {{5, 5, 5}, {5, 5 + 0.0005 / 3, 5 + 0.001 / 3}},
        {{1, 2, 2}, {1, 2, 2.00005}},
        {{1, 1, 3}, {1, 1.0001, 3}},
    };
    for (const auto& c : cases) {
        auto out = despike1(c.in, {1.0});
        // Sorted because equal neighbourhoods leave it to the draws which sample gets which
        // offset.
        std::sort(out.begin(), out.end());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.sorted_out[i]);
    }
    auto zeros = despike1({-0.0, 0.0});
    EXPECT_NE(zeros[0], zeros[1]);  // one tie
    std::vector<double> untied = {3.5, -1.25, 7.0, 0.0};
    EXPECT_EQ(despike1(untied, {2.0, 0.0}, 17), untied);
    // Doubles near 1e16 lie 2 apart, so offsets below 1e-4 of a gap of 2 cannot be represented.
    expect_error([&] { despike1({1e16, 1e16, 1e16 + 2}); },
                 "invalid parameters: too many ties to separate in floating point");
}

TEST(Despike, NeighbourhoodsOrderTies) {
    // Samples 0 and 9 tie at 5; sample 0 sits among low values, sample 9 among high ones.
    std::vector<double> v = {5, 1, 2, 3, 4, 6, 7, 8, 9, 5};
    // Within 1.5, sample 0 sees {5, 1} and sample 9 sees {9, 5}, so the order is settled before
    // the draws and no seed may change it.
    for (std::uint64_t seed : {0u, 1u, 2u, 3u}) {
        auto out = despike1(v, {1.5}, seed);
        EXPECT_EQ(out[0], 5.0);
        EXPECT_GT(out[9], 5.0);
    }
    // Radii in any order behave as sorted.
    EXPECT_EQ(despike1(v, {4, 1}), despike1(v, {1, 4}));
    // Equal neighbourhoods: only the draws decide, so some seed swaps the pair.
    std::vector<double> sym = {2, 2};
    bool swapped = false;
    auto first = despike1(sym, {0.0}, 0);
    // At radius 0 each sample sees only its own value, 2, so the neighbourhoods are equal.
    for (std::uint64_t s = 1; s < 20 && !swapped; ++s) swapped = despike1(sym, {0.0}, s) != first;
    EXPECT_TRUE(swapped);
}

TEST(Despike, SharedKeysAcrossVariablesAndThreads) {
    random::Rng g(5);
    std::vector<Point3> xyz;
    std::vector<std::vector<double>> vars(2);
    for (int i = 0; i < 3000; ++i) {
        xyz.push_back({g.uniform(0, 100), g.uniform(0, 100), 0});
        vars[0].push_back(static_cast<double>(g.below(20)));
        vars[1].push_back(g.below(4) == 0 ? 0.5 : g.uniform(1, 2));
    }
    auto radii = default_despike_radii(xyz);
    ASSERT_EQ(radii.size(), 4u);
    auto a = testing::in_arena(8, [&] { return despike_values(xyz, vars, radii, 3); });
    auto b = testing::in_arena(1, [&] { return despike_values(xyz, vars, radii, 3); });
    EXPECT_EQ(a, b);
    // After sorting, duplicates would be adjacent, so finding none proves each tie was separated.
    for (const auto& v : a) {
        auto s = v;
        std::sort(s.begin(), s.end());
        EXPECT_TRUE(std::adjacent_find(s.begin(), s.end()) == s.end());
    }
}

TEST(Despike, DefaultRadii) {
    std::vector<Point3> four = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {7, 0, 0}};
    // Nearest-neighbour distances are 1, 1, 2 and 4; the expected median is the upper middle one,
    // 2, not 1.5.
    EXPECT_EQ(default_despike_radii(four), (std::vector<double>{2, 4, 8, 16}));
    std::vector<Point3> same(3, Point3{1, 1, 1}), one = {{1, 2, 3}};
    EXPECT_TRUE(default_despike_radii(same).empty());
    EXPECT_TRUE(default_despike_radii(one).empty());
    EXPECT_TRUE(default_despike_radii({}).empty());
}

TEST(Despike, Errors) {
    auto xyz = on_line(2);
    std::vector<std::vector<double>> ok = {{1, 2}}, short_ = {{1}}, inf = {{1, INFINITY}};
    expect_error([&] { despike_values({}, ok, {}, 0); }, "insufficient data: no samples");
    expect_error([&] { despike_values(xyz, {}, {}, 0); }, "insufficient data: no samples");
    expect_error([&] { despike_values(xyz, short_, {}, 0); },
                 "invalid parameters: every variable needs one value per sample");
    expect_error([&] { despike_values(xyz, inf, {}, 0); }, "invalid parameters: values must be finite");
    for (double r : {-1.0, double(NAN), double(INFINITY)})
        expect_error([&] { despike_values(xyz, ok, std::vector<double>{r}, 0); },
                     "invalid parameters: radii must be finite and non-negative");
    // Negative zero compares equal to zero, so it passes as non-negative.
    EXPECT_NO_THROW(despike_values(xyz, ok, std::vector<double>{-0.0}, 0));
}

}  // namespace
}  // namespace orvanta::transforms
