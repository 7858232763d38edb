/*
 * Checks the normal distribution functions against stored reference values, then the score fits
 * and lookups against results that can be worked out by hand. Small samples show the midpoint
 * probabilities, ties, weights, tails and censored shuffling. A large generated sample goes
 * through the radix sort and is compared bit for bit with a plain sequential calculation, on one
 * and on eight threads. Expected scores are mostly built with the library's own quantile, so those
 * tests check the probabilities and leave the quantile's accuracy to the first tests.
 */
#include "orvanta/transforms/normal_score.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "orvanta/transforms/numeric.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::load_fixture;
using testing::numbers;

TEST(StandardNormal, AgainstScipy) {
    const json::Value fixture = load_fixture("normal.json");
    const json::Value* f = fixture.find("functions");
    auto xs = numbers(*f, "cdf_x"), cdf = numbers(*f, "cdf");
    for (std::size_t i = 0; i < xs.size(); ++i)
    {
        // The absolute check says little about tiny lower-tail values, so the relative one below
        // covers them.
        EXPECT_NEAR(standard_normal_cdf(xs[i]), cdf[i], 1e-14) << xs[i];
        EXPECT_TRUE(testing::relative_close(standard_normal_cdf(xs[i]), cdf[i], 1e-12)) << xs[i];
    }
    auto ps = numbers(*f, "quantile_p"), q = numbers(*f, "quantile");
    // The limit sits just above the approximation's known relative error of about 1.15e-9; the
    // refined version is held to 1e-13 further down.
    for (std::size_t i = 0; i < ps.size(); ++i)
        EXPECT_TRUE(testing::relative_close(standard_normal_quantile(ps[i]), q[i], 1.2e-9)) << ps[i];
}

TEST(StandardNormal, RefinedQuantileIsFullPrecisionAndContinuous) {
    const json::Value fixture = load_fixture("normal.json");
    const json::Value* f = fixture.find("functions");
    auto ps = numbers(*f, "quantile_p"), q = numbers(*f, "quantile");
    for (std::size_t i = 0; i < ps.size(); ++i)
        EXPECT_TRUE(testing::relative_close(standard_normal_quantile_refined(ps[i]), q[i], 1e-13)) << ps[i];
    // The approximation changes formula at these probabilities; across them the refined values still
    // rise with p, by about p's step over the density.
    for (double edge : {0.02425, 0.97575}) {
        // These are the doubles directly beside the edge. With a density near 0.057 there, two
        // steps in p move the quantile by roughly 4e-15 at most, while a jump of 1e-9 between
        // formulas would fail the 1e-14 limit.
        const double below = std::nextafter(edge, 0.0), above = std::nextafter(edge, 1.0);
        const double a = standard_normal_quantile_refined(below), b = standard_normal_quantile_refined(edge),
                     c = standard_normal_quantile_refined(above);
        EXPECT_LE(a, b) << edge;
        EXPECT_LE(b, c) << edge;
        EXPECT_LT(c - a, 1e-14) << edge;
    }
    // The refined quantile has no clamp, so the ends are infinite.
    EXPECT_EQ(standard_normal_quantile_refined(0.0), -INFINITY);
    EXPECT_EQ(standard_normal_quantile_refined(1.0), INFINITY);
    EXPECT_EQ(standard_normal_quantile_refined(0.5), 0.0);
    // Exact equality holds because 1 − 0.75 is exactly 0.25 and the upper half is computed from
    // its complement.
    EXPECT_EQ(standard_normal_quantile_refined(0.25), -standard_normal_quantile_refined(0.75));
    // Beyond the clamp of the approximate quantile: Φ(-20) = 2.7536241186061556e-89.
    EXPECT_TRUE(testing::relative_close(standard_normal_quantile_refined(2.7536241186061556e-89), -20.0, 1e-13));
    EXPECT_TRUE(std::isnan(standard_normal_quantile_refined(NAN)));
}

TEST(StandardNormal, ClampsAndNaN) {
    // The two ends differ in the fourth decimal: the lower clamp is 1e-15, but 1 −
    // 0.999999999999999 comes out slightly smaller in doubles, about 9.99e-16, and so lies further
    // out.
    EXPECT_NEAR(standard_normal_quantile(0.0), -7.9413453, 1e-6);
    EXPECT_NEAR(standard_normal_quantile(1.0), 7.9414445, 1e-6);
    EXPECT_EQ(standard_normal_quantile(0.5), 0.0);
    EXPECT_EQ(standard_normal_cdf(0.0), 0.5);
    EXPECT_TRUE(std::isnan(standard_normal_quantile(NAN)));
    EXPECT_TRUE(std::isnan(standard_normal_cdf(NAN)));
}

TEST(NormalScore, TiedValuesGetDistinctScoresAndMeanLookup) {
    std::vector<double> v = {2, 1, 3, 2};
    auto ns = fit_normal_score(v, std::nullopt);
    // Four equal weights of 0.25 put the sorted values 1, 2, 2, 3 at probabilities 0.125, 0.375,
    // 0.625 and 0.875.
    EXPECT_EQ(ns.scores[1], standard_normal_quantile(0.125));
    EXPECT_EQ(ns.scores[0], standard_normal_quantile(0.375));  // first 2 in input order
    EXPECT_EQ(ns.scores[3], standard_normal_quantile(0.625));
    EXPECT_EQ(ns.scores[2], standard_normal_quantile(0.875));
    // The two tied entries have scores of opposite sign, so their mean is 0.
    EXPECT_NEAR(transform_normal_score(ns.table, 2.0), 0.0, 1e-15);
    // Default tails: beyond the data maps to the clamped extremes and back to the data range.
    EXPECT_NEAR(transform_normal_score(ns.table, 0.0), -7.9413453, 1e-6);
    EXPECT_NEAR(transform_normal_score(ns.table, 9.0), 7.9414445, 1e-6);
    // The default tails are 1 and 3, so the distance left to cover beyond the end scores is zero.
    EXPECT_EQ(back_transform_normal_score(ns.table, -3.0), 1.0);
    EXPECT_EQ(back_transform_normal_score(ns.table, 3.0), 3.0);
    EXPECT_TRUE(std::isnan(transform_normal_score(ns.table, NAN)));
    // NaN fails both tail comparisons and passes through the interpolation arithmetic as NaN.
    EXPECT_TRUE(std::isnan(back_transform_normal_score(ns.table, NAN)));
    // Interpolation between table entries and back again.
    double s = transform_normal_score(ns.table, 1.5);
    EXPECT_NEAR(back_transform_normal_score(ns.table, s), 1.5, 1e-12);
}

TEST(NormalScore, OneValueAndWeights) {
    std::vector<double> one = {4.0};
    auto ns = fit_normal_score(one, std::nullopt);
    // A single value sits at probability 0.5, hence score 0. Lookups then ignore their argument in
    // both directions.
    EXPECT_EQ(ns.scores[0], 0.0);
    EXPECT_EQ(transform_normal_score(ns.table, -10.0), 0.0);
    EXPECT_EQ(back_transform_normal_score(ns.table, 2.0), 4.0);

    std::vector<double> v = {1, 2, 3}, w = {1, 1, 2};
    auto wns = fit_normal_score(v, std::span<const double>(w));
    // The weights normalise to 0.25, 0.25 and 0.5. The last midpoint is 0.5 + 0.25 = 0.75.
    EXPECT_EQ(wns.scores[0], standard_normal_quantile(0.125));
    EXPECT_EQ(wns.scores[1], standard_normal_quantile(0.375));
    EXPECT_EQ(wns.scores[2], standard_normal_quantile(0.75));
}

TEST(NormalScore, Tails) {
    std::vector<double> v;
    for (int i = 1; i <= 10; ++i) v.push_back(i);
    auto t = set_normal_score_tails(fit_normal_score(v, std::nullopt).table, 0.0, 100.0);
    // 0.5 is halfway between the tail 0 and the first value 1, so the first probability, 0.05, is
    // halved to 0.025.
    EXPECT_EQ(transform_normal_score(t, 0.5), standard_normal_quantile(standard_normal_cdf(t.scores[0]) * 0.5));
    // 200 lies beyond the tail at 100, so the probability is held at 1.
    EXPECT_EQ(transform_normal_score(t, 200.0), standard_normal_quantile(1.0));
    // Back-transforms below the first score head for the lower tail.
    EXPECT_GT(back_transform_normal_score(t, t.scores[0] - 0.5), 0.0);
    EXPECT_LT(back_transform_normal_score(t, t.scores[0] - 0.5), 1.0);
    // NaN leaves a tail at the end value of the data.
    auto kept = set_normal_score_tails(fit_normal_score(v, std::nullopt).table, NAN, NAN);
    EXPECT_EQ(kept.tails, std::make_pair(1.0, 10.0));
    // A lower tail of 5 lies above the smallest value, 1, and so is not adopted.
    auto narrow = set_normal_score_tails(fit_normal_score(v, std::nullopt).table, 5.0, NAN);
    EXPECT_EQ(narrow.tails.first, 1.0);
    EXPECT_EQ(narrow.tails.second, 10.0);
}

TEST(NormalScore, CensoredTiesShuffleBySeed) {
    // Three censored values at the detection limit, then an uncensored tie split by flags.
    std::vector<double> v = {0.5, 0.5, 0.5, 2, 2, 2, 3};
    bool cens[] = {true, true, true, true, false, true, false};
    auto a = fit_normal_score_censored(v, cens, std::nullopt, 1);
    auto b = fit_normal_score_censored(v, cens, std::nullopt, 1);
    EXPECT_EQ(a.scores, b.scores);
    // The shuffle decides which sample gets which score, but the set of three scores is fixed;
    // sorting removes the dependence on the seed.
    std::vector<double> first3(a.scores.begin(), a.scores.begin() + 3);
    std::sort(first3.begin(), first3.end());
    std::vector<double> expected;
    double cum = 0.0;
    // Follows the fit's own order of operations, weight times 0.5 plus the running sum, so exact
    // equality can be asked for.
    for (int k = 0; k < 7; ++k, cum += 1.0 / 7) expected.push_back(standard_normal_quantile((1.0 / 7) * 0.5 + cum));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(first3[k], expected[k]);
    // The 2s: censored, uncensored, censored: no run of two, so input order stays.
    for (int k = 3; k < 6; ++k) EXPECT_EQ(a.scores[k], expected[k]);
    // Three tied samples have just six orders, so another seed may well repeat the first one.
    // Trying up to ten seeds makes it very unlikely that none differs.
    bool differs = false;
    for (std::uint64_t seed = 2; seed < 12 && !differs; ++seed)
        differs = fit_normal_score_censored(v, cens, std::nullopt, seed).scores != a.scores;
    EXPECT_TRUE(differs);
}

// Large inputs take the radix path: it must give std::stable_sort's order (ties in input order, −0
// tied with +0) and the scores of the plain rank loop, bit for bit, on any thread count.
TEST(NormalScore, LargeInputMatchesStableSortOnAnyThreadCount) {
    // 150000 is above the 4096 limit for the radix sort and large enough to be split into two
    // chunks.
    const std::size_t n = 150000;
    // Both zeros, the smallest subnormals, two adjacent doubles and values near the largest
    // magnitude stretch the key range and test its finest steps.
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 1e308, -1e308, 2.5, 2.5000000000000004};
    std::vector<double> v(n);
    // A fixed linear recurrence gives the same sample on each run.
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t r = state >> 11;
        // About a third of the entries come from ten values, which makes long runs of ties; the
        // rest lie on a grid of 0.001 from −1000 to about 1000.
        if (r % 3 == 0) {
            v[i] = specials[(r >> 8) % 10];
        } else {
            v[i] = (static_cast<double>(r % 2000003) - 1e6) * 1e-3;
        }
    }
    std::vector<std::uint32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t i, std::uint32_t j) { return v[i] < v[j]; });
    EXPECT_EQ(stable_order(v), expected);

    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 + static_cast<double>(i % 7);
    const std::vector<double> nw = normalized_weights(n, std::span<const double>(w));
    std::vector<double> scores(n), table_scores(n);
    double cum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = expected[k];
        // Uses the same expression and the same summation order as the fit; a rearranged sum could
        // differ in the last bits.
        table_scores[k] = scores[i] = standard_normal_quantile(nw[i] * 0.5 + cum);
        cum += nw[i];
    }
    // Compares bit patterns, because == treats −0 and +0 as equal.
    const auto bits = [](const std::vector<double>& x) {
        std::vector<std::uint64_t> b(x.size());
        std::memcpy(b.data(), x.data(), x.size() * sizeof(double));
        return b;
    };
    auto one = testing::in_arena(1, [&] { return fit_normal_score(v, std::span<const double>(w)); });
    auto eight = testing::in_arena(8, [&] { return fit_normal_score(v, std::span<const double>(w)); });
    EXPECT_EQ(bits(one.scores), bits(scores));
    EXPECT_EQ(bits(one.table.scores), bits(table_scores));
    EXPECT_EQ(bits(eight.scores), bits(one.scores));
    EXPECT_EQ(bits(eight.table.values), bits(one.table.values));
    EXPECT_EQ(bits(eight.table.scores), bits(one.table.scores));
    // Takes the first −0 in the input, finds its rank in the expected order and checks that the
    // table still has the sign there.
    EXPECT_TRUE(std::signbit(one.table.values[static_cast<std::size_t>(
        std::find(expected.begin(), expected.end(), static_cast<std::uint32_t>(
            std::find_if(v.begin(), v.end(), [](double x) { return x == 0.0 && std::signbit(x); }) - v.begin())) -
        expected.begin())]));
}

TEST(NormalScore, Errors) {
    std::vector<double> v = {1, 2};
    bool c2[] = {false, false}, c1[] = {false};
    // w0 has the right length, so it passes the length check and fails on its sum.
    std::vector<double> w1 = {1}, w0 = {0, 0};
    expect_error([&] { fit_normal_score({}, std::nullopt); }, "insufficient data: no values");
    expect_error([&] { fit_normal_score_censored(v, c1, std::nullopt, 0); },
                 "invalid parameters: censored length mismatch");
    expect_error([&] { fit_normal_score_censored(v, c2, std::span<const double>(w1), 0); },
                 "invalid parameters: weights length mismatch");
    expect_error([&] { fit_normal_score(v, std::span<const double>(w0)); }, "invalid parameters: weights sum ≤ 0");
    std::vector<double> bad = {1, NAN};
    expect_error([&] { fit_normal_score(bad, std::nullopt); }, "invalid parameters: values must be finite");
}

TEST(InterpolateSortedTable, EqualXsAndExtrapolation) {
    std::vector<double> xs = {0, 1, 1, 3}, ys = {0, 10, 20, 40};
    EXPECT_EQ(interpolate_sorted_table(xs, ys, 1.0), 20.0);  // segment (1,20)-(3,40) at its start
    // Past the end the last segment continues: 20 + (5 − 1)·20/2 = 60.
    EXPECT_EQ(interpolate_sorted_table(xs, ys, 5.0), 60.0);
    // Before the start the first segment continues with slope 10.
    EXPECT_EQ(interpolate_sorted_table(xs, ys, -1.0), -10.0);
    std::vector<double> same = {2, 2}, y2 = {7, 9};
    // Both xs are equal, so there is no slope and the left entry, 7, is returned.
    EXPECT_EQ(interpolate_sorted_table(same, y2, 2.5), 7.0);
    EXPECT_TRUE(std::isnan(interpolate_sorted_table({}, {}, 1.0)));
}

}  // namespace
}  // namespace orvanta::transforms
