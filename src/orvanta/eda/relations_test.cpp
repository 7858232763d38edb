/*
 * Checks the pairwise column statistics, rank correlation, distance-binned bias and h-scatter
 * pairing on inputs small enough to work out by hand. Each test passes literal columns or points
 * to a function and compares the result with numbers or NaN. Refused input goes through one helper
 * that turns the thrown error into text, so the wording of the messages is pinned as well. The
 * tests share two constants and that helper, keep no state and can run in any order.
 */
#include "orvanta/eda/relations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kRelationsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRelationsInf = std::numeric_limits<double>::infinity();

// Returns an empty string when the call throws nothing, so a missing error shows up as a text
// mismatch. Exceptions other than EdaError pass through and fail the test by themselves.
std::string relations_error_of(auto&& call) {
    try {
        call();
    } catch (const EdaError& e) {
        return e.display();
    }
    return "";
}

TEST(CorrelationMatrix, PairwiseRowsAndDegenerateColumns) {
    using C = std::vector<std::vector<double>>;
    const C up = {{1, 2, 3}, {2, 4, 6}, {3, 2, 1}};
    const auto p = correlation_matrix(up, std::nullopt, CorrelationMethod::Pearson);
    EXPECT_DOUBLE_EQ(p.at(0, 1), 1);
    EXPECT_DOUBLE_EQ(p.at(0, 2), -1);
    EXPECT_DOUBLE_EQ(p.at(2, 0), -1);
    // A constant column has zero variance, so Pearson is NaN even on its own diagonal, while its
    // covariance is a plain 0.
    const C flat = {{2, 2, 2}, {1, 2, 3}};
    const auto f = correlation_matrix(flat, std::nullopt, CorrelationMethod::Pearson);
    EXPECT_TRUE(std::isnan(f.at(0, 0)));
    EXPECT_TRUE(std::isnan(f.at(0, 1)));
    EXPECT_EQ(correlation_matrix(flat, std::nullopt, CorrelationMethod::Covariance).at(0, 0), 0);
    // Only row 2 has both values. One row has no spread, which makes Pearson NaN, but its
    // covariance is 0 because the divisor is the total weight; n - 1 would give 0/0. The same
    // divisor shows on the diagonal: values 1 and 3 give (1 + 1) / 2 = 1.
    const C one_row = {{1, kRelationsNaN, 3}, {kRelationsNaN, 2, 5}};
    EXPECT_TRUE(std::isnan(correlation_matrix(one_row, std::nullopt, CorrelationMethod::Pearson).at(0, 1)));
    EXPECT_EQ(correlation_matrix(one_row, std::nullopt, CorrelationMethod::Covariance).at(0, 1), 0);
    // The diagonal of column 0 uses its two values; the pair only row 2.
    EXPECT_DOUBLE_EQ(correlation_matrix(one_row, std::nullopt, CorrelationMethod::Covariance).at(0, 0), 1);
    // Weights that are all zero are accepted and give NaN everywhere. The weights 1, 1, 0 hide the
    // outlying third row: deviations of 0.5 and 1 around the means 1.5 and 2 give (0.5 + 0.5) / 2
    // = 0.5.
    const std::vector<double> zero = {0, 0, 0}, w110 = {1, 1, 0};
    const auto z = correlation_matrix(up, zero, CorrelationMethod::Pearson);
    for (double v : z.values) EXPECT_TRUE(std::isnan(v));
    const C third_off = {{1, 2, 100}, {1, 3, -50}};
    EXPECT_DOUBLE_EQ(correlation_matrix(third_off, w110, CorrelationMethod::Covariance).at(0, 1), 0.5);
    EXPECT_EQ(correlation_matrix(C{}, std::nullopt, CorrelationMethod::Pearson).size, 0u);
    EXPECT_EQ(relations_error_of([&] {
                  correlation_matrix(C{{1, 2, 3}, {1, 2}}, std::nullopt, CorrelationMethod::Pearson);
              }),
              "invalid input: expected 3 values, got 2");
    const std::vector<double> neg = {1, -1, 1};
    EXPECT_EQ(relations_error_of([&] { correlation_matrix(up, neg, CorrelationMethod::Pearson); }),
              "invalid input: weights must be finite and >= 0");
}

TEST(CorrelationMatrix, SpearmanRanksTiesAndRowSubsets) {
    // The two 20s have weight 1 below them and a run weight of 2, so both get 1 + 2/2 = 2; the 30
    // gets 3 + 0.5.
    const std::vector<double> v = {10, 20, 20, 30}, unit = {1, 1, 1, 1};
    EXPECT_EQ(weighted_midranks(v, unit), (std::vector<double>{0.5, 2, 2, 3.5}));
    // Zeros of either sign must form one run: its weight is 4 with nothing below, so both ranks
    // are 2. An ordering that separated -0.0 from 0.0 would break the tie.
    const std::vector<double> signed_zero = {0.0, -0.0}, w = {1, 3};
    EXPECT_EQ(weighted_midranks(signed_zero, w), (std::vector<double>{2, 2}));
    // Column 1's NaN removes a row from the pair but not from column 0's own ranking.
    const std::vector<std::vector<double>> c = {{1, 5, 2, 9}, {1, 4, kRelationsNaN, 1}};
    const auto s = correlation_matrix(c, std::nullopt, CorrelationMethod::Spearman);
    EXPECT_DOUBLE_EQ(s.at(0, 0), 1);
    // Over rows 0, 1, 3: ranks (0.5, 1.5, 2.5) against (1, 2.5, 1).
    EXPECT_DOUBLE_EQ(s.at(0, 1), 0.0);
    // The second column grows unevenly but keeps the order, so both columns have the same ranks
    // and the result is 1.
    EXPECT_DOUBLE_EQ(correlation_matrix(std::vector<std::vector<double>>{{1, 2, 3, 4}, {1, 8, 27, 1000}}, std::nullopt,
                                        CorrelationMethod::Spearman)
                         .at(0, 1),
                     1);
}

TEST(PairedBias, BinsAndChecks) {
    // Distances 3.0 and -1 lie outside the edges and count in no bin. Bias is (mean_b - mean_a) /
    // mean_a: 1 against 2 gives 1, and 4 against 2 gives -0.5.
    const std::vector<double> d = {0.5, 1.5, 2.0, 3.0, -1}, a = {1, 2, 4, 5, 5}, b = {2, 2, 2, 5, 5};
    const std::vector<double> edges = {0, 1, 2, 2.5};
    const auto rows = paired_bias_by_bin(d, a, b, edges);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].n, 1u);
    EXPECT_EQ(rows[0].bias, 1);
    EXPECT_EQ(rows[1].n, 1u);
    EXPECT_EQ(rows[1].from, 1);
    EXPECT_EQ(rows[2].n, 1u);  // 2.0 is the lower edge of the last bin here
    EXPECT_DOUBLE_EQ(rows[2].bias, -0.5);
    // Here 2.0 is the final edge and joins 1.5 in the last bin: the means are 3 and 2, so the bias
    // is -1/3.
    const std::vector<double> two_edges = {0, 1, 2};
    const auto last = paired_bias_by_bin(std::vector<double>{0.5, 1.5, 2.0}, std::vector<double>{1, 2, 4},
                                         std::vector<double>{2, 2, 2}, two_edges);
    EXPECT_EQ(last[1].n, 2u);
    EXPECT_EQ(last[1].mean_a, 3);
    EXPECT_DOUBLE_EQ(last[1].bias, -1.0 / 3);
    // No rows is valid input: the bins are still returned, with NaN means and bias.
    const auto empty = paired_bias_by_bin({}, {}, {}, two_edges);
    EXPECT_TRUE(std::isnan(empty[0].mean_a) && std::isnan(empty[0].bias));
    for (const std::vector<double>& e : std::vector<std::vector<double>>{{0, 1, 1}, {0}, {0, kRelationsInf}})
        EXPECT_EQ(relations_error_of([&] { paired_bias_by_bin(d, a, b, e); }),
                  "invalid input: edges must be at least 2 finite increasing values");
    EXPECT_EQ(relations_error_of([&] { paired_bias_by_bin(d, std::vector<double>{1}, b, edges); }),
              "invalid input: expected 5 values, got 1");
    // The infinite value sits at distance -1, which no bin holds, yet it is refused: the values
    // are checked whether or not their row is used.
    const std::vector<double> inf_b = {1, 1, 1, 1, -kRelationsInf};
    EXPECT_EQ(relations_error_of([&] { paired_bias_by_bin(d, a, inf_b, edges); }),
              "invalid input: values must be finite or NaN");
}

TEST(HScatter, BandDirectionAndOrder) {
    // The points are given east first. Without a direction the pair appears in both orientations,
    // and the rows are ordered by the tail's position, not by input order.
    const std::vector<Point3> p = {{10, 0, 0}, {0, 0, 0}};
    const std::vector<double> v = {2, 1};
    auto h = h_scatter_pairs(p, v, std::nullopt, 10, 0, std::nullopt);
    EXPECT_EQ(h.tail, (std::vector<double>{1, 2}));  // western tail first
    EXPECT_EQ(h.head, (std::vector<double>{2, 1}));
    // Azimuth 90 points along +x, so only the orientation from x = 0 to x = 10 remains. A single
    // pair has no spread, hence the NaN correlation.
    h = h_scatter_pairs(p, v, std::nullopt, 10, 0, PairDirection{90, 0, 10});
    EXPECT_EQ(h.tail, (std::vector<double>{1}));
    EXPECT_TRUE(std::isnan(h.r));
    // With separate tail values, the tail is read from them and the head from the main values. The
    // orientation whose tail is NaN is dropped, leaving tail 5 with head 1.
    const std::vector<double> other = {5, kRelationsNaN};
    h = h_scatter_pairs(p, v, std::span<const double>(other), 10, 0, std::nullopt);
    EXPECT_EQ(h.tail, (std::vector<double>{5}));
    EXPECT_EQ(h.head, (std::vector<double>{1}));
    // Coincident points never pair; the band is inclusive.
    const std::vector<Point3> line = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const std::vector<double> lv = {1, 2, 3, 4, 5};
    // The band is [1, 2]. Each point at 0 pairs with those at 1 and 2, and 1-2, 1-3 and 2-3 also
    // fit: 7 pairs, or 14 rows with both orientations.
    h = h_scatter_pairs(line, lv, std::nullopt, 1.5, 0.5, std::nullopt);
    EXPECT_EQ(h.head.size(), 14u);
    EXPECT_FALSE(std::isnan(h.r));
    for (auto [lag, tol] : {std::pair{0.0, 1.0}, {1.0, -1.0}, {kRelationsNaN, 0.0}})
        EXPECT_EQ(relations_error_of([&, &lag = lag, &tol = tol] { h_scatter_pairs(p, v, std::nullopt, lag, tol, std::nullopt); }),
                  "invalid input: lag must be positive and tolerance >= 0");
    // No pair is an infinite distance apart: refused rather than answered with no pairs.
    EXPECT_EQ(relations_error_of([&] { h_scatter_pairs(p, v, std::nullopt, HUGE_VAL, 1, std::nullopt); }),
              "invalid input: lag must be finite and > 0");
    // The smallest step below zero counts as negative and NaN fails the same check. No two points
    // are 1 apart here, so the direction is checked even when there is nothing to pair.
    for (double angle : {-1e9, -1e-300, kRelationsNaN})
        EXPECT_EQ(relations_error_of([&] {
                      h_scatter_pairs(p, v, std::nullopt, 1, 0, PairDirection{0, 0, angle});
                  }),
                  "invalid input: angle_tolerance must be >= 0")
            << angle;
    EXPECT_EQ(relations_error_of(
                  [&] { h_scatter_pairs(p, std::vector<double>{1}, std::nullopt, 1, 0, std::nullopt); }),
              "invalid input: expected 2 values, got 1");
}

}  // namespace
}  // namespace orvanta::eda
