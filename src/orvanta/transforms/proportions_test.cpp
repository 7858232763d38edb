/*
 * Checks the proportion curve functions against a stored fixture, against small cases worked by
 * hand, and against input they must refuse. The hand cases follow one curve from samples through
 * interpolation and global proportions to the combination with areal rows. The last test uses
 * enough targets to be split over several tasks and checks which failure is reported.
 */
#include "orvanta/transforms/proportions.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

TEST(ProportionCurve, AgainstPandasGroupBy) {
    const json::Value f = testing::load_fixture("proportions.json");
    const auto heights = numbers(f, "heights"), weights = numbers(f, "weights");
    std::vector<std::uint32_t> codes;
    for (const auto& c : f.find("codes")->items()) codes.push_back(static_cast<std::uint32_t>(c.as_unsigned()));
    const ProportionCurve c =
        vertical_proportion_curve(heights, codes, 3, std::span<const double>(weights), f.find("size")->as_double());
    const auto elevations = numbers(f, "elevations"), slice_weights = numbers(f, "slice_weights");
    const auto rows = json::read_row_matrix(*f.find("proportions"));
    ASSERT_EQ(c.elevations.size(), elevations.size());
    for (std::size_t i = 0; i < elevations.size(); ++i) {
        // The centres must match the fixture exactly, while the weights and proportions, which are
        // sums and quotients, get a small tolerance.
        EXPECT_EQ(c.elevations[i], elevations[i]);
        EXPECT_NEAR(c.weights[i], slice_weights[i], 1e-12);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(c.proportions[i][k], rows[i][k], 1e-12);
    }
}

TEST(ProportionCurve, SlicesAndInterpolation) {
    const std::vector<double> h = {0, 9.99, 10, -0.5, 100};
    const std::vector<std::uint32_t> codes = {0, 1, 1, 0, 1};
    // Heights 0 and 9.99 share the slice centred at 5; 10 opens the next one at 15, -0.5 falls
    // below zero into the one at -5, and 100 lands at 105. Slices without samples get no row.
    const ProportionCurve c = vertical_proportion_curve(h, codes, 2, std::nullopt, 10.0);
    EXPECT_EQ(c.elevations, (std::vector<double>{-5, 5, 15, 105}));
    EXPECT_EQ(c.proportions[1], (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(c.weights[1], 2.0);
    // Between 15 and 105 the empty slices are bridged linearly; beyond the ends the end rows hold.
    EXPECT_EQ(proportion_curve_at(c, 60.0), (std::vector<double>{0.0, 1.0}));
    // Height 10 is midway between the centres 5 and 15, so the result is the mean of {0.5, 0.5}
    // and {0, 1}, although the sample at 10 itself was counted in the upper slice.
    EXPECT_EQ(proportion_curve_at(c, 10.0), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(proportion_curve_at(c, -100.0), (std::vector<double>{1.0, 0.0}));
    // Slice weights 1, 2, 1, 1 and first-category proportions 1, 0.5, 0, 0 give (1 + 1) / 5 = 0.4.
    const std::vector<double> g = global_proportions(c);
    EXPECT_NEAR(g[0], 0.4, 1e-15);
    EXPECT_NEAR(g[1], 0.6, 1e-15);
    // A slice of zero weight is dropped.
    const std::vector<double> w = {1, 1, 0, 1, 1};
    // The zero weight belongs to the sample at 10, the only one in the slice centred at 15.
    EXPECT_EQ(vertical_proportion_curve(h, codes, 2, std::span<const double>(w), 10.0).elevations,
              (std::vector<double>{-5, 5, 105}));
}

TEST(ProportionCurve, Combination) {
    // Both rows sum to 4 and come back divided by it; the third category is empty in both slices,
    // which makes its global proportion 0.
    const ProportionCurve c = check_proportion_curve({0, 10}, {1, 3}, {{2, 2, 0}, {1, 3, 0}});
    EXPECT_EQ(c.proportions[0], (std::vector<double>{0.5, 0.5, 0.0}));
    const std::vector<double> g = global_proportions(c);
    const std::vector<double> heights = {0, 5, 10, 20};
    // One target per path: an areal row equal to the global one, which cancels out; no areal row;
    // an all-zero row, which leaves nothing to rescale; and a row that favours the absent third
    // category.
    const std::vector<std::optional<std::vector<double>>> areal = {g, std::nullopt, std::vector<double>{0, 0, 0},
                                                                   std::vector<double>{0.9, 0.1, 1.0}};
    const auto out = combine_proportion_curves(c, heights, areal);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(out[0][k], c.proportions[0][k], 1e-15);
    EXPECT_EQ(out[1], proportion_curve_at(c, 5));
    EXPECT_EQ(out[2], c.proportions[1]);
    // Category 2 has global proportion 0: it stays 0 under any areal row.
    EXPECT_EQ(out[3][2], 0.0);
    // Height 20 is past the last centre, so the vertical row is {0.25, 0.75, 0}. With global
    // proportions 0.3125 and 0.6875 the first share comes to about 0.868.
    const double q0 = 0.25 * 0.9 / g[0], q1 = 0.75 * 0.1 / g[1];
    EXPECT_NEAR(out[3][0], q0 / (q0 + q1), 1e-15);
}

TEST(ProportionCurve, Refusals) {
    const std::vector<double> h = {1, 2}, one = {1};
    const std::vector<std::uint32_t> codes = {0, 1};
    // Negative zero compares equal to zero, so this vector passes the sign check and must fail
    // later, for want of a positive weight.
    const std::vector<double> zeros = {0, -0.0}, negative = {1, -1};
    const std::string ip = "invalid parameters: ";
    expect_error([&] { vertical_proportion_curve(one, codes, 2, std::nullopt, 1); }, ip + "one height, category and weight per sample");
    // NaN and infinity must be refused along with zero and negative sizes.
    for (double size : {0.0, -1.0, double(NAN), double(INFINITY)})
        expect_error([&] { vertical_proportion_curve(h, codes, 2, std::nullopt, size); }, ip + "size must be positive");
    expect_error([&] { vertical_proportion_curve(std::vector<double>{1, NAN}, codes, 2, std::nullopt, 1); },
                 ip + "heights must be finite");
    expect_error([&] { vertical_proportion_curve(h, codes, 1, std::nullopt, 1); }, ip + "category 1 is not below 1");
    expect_error([&] { vertical_proportion_curve(h, codes, 2, std::span<const double>(negative), 1); },
                 ip + "weights must be finite and non-negative");
    expect_error([&] { vertical_proportion_curve(h, codes, 2, std::span<const double>(zeros), 1); },
                 "insufficient data: no sample with a positive weight");
    struct Case {
        std::vector<double> e, w;
        std::vector<std::vector<double>> rows;
        const char* message;
    };
    // Each case breaks one rule and meets the earlier ones, because the checks run in order and
    // the first broken rule decides the message.
    const Case cases[] = {
        {{}, {}, {}, "one weight and one row of proportions per slice"},
        {{1, 1}, {1, 1}, {{1}, {1}}, "slice heights must be finite and increasing"},
        {{1, 2}, {0, -0.0}, {{1}, {1}}, "slice weights must be non-negative, not all zero"},
        {{1, 2}, {1, 1}, {{1}, {1, 0}}, "every slice needs the same categories"},
        {{1, 2}, {1, 1}, {{1, 0}, {0, 0}}, "proportions must be finite and non-negative, not all zero"},
    };
    for (const auto& c : cases) expect_error([&] { check_proportion_curve(c.e, c.w, c.rows); }, ip + c.message);
    const ProportionCurve c = check_proportion_curve({0}, {1}, {{1, 1}});
    const std::vector<std::optional<std::vector<double>>> short_row = {std::vector<double>{1}};
    // The right length, so it passes the category count and fails on the NaN entry.
    const std::vector<std::optional<std::vector<double>>> bad_row = {std::vector<double>{1, NAN}};
    expect_error([&] { combine_proportion_curves(c, h, short_row); }, ip + "one height and one areal row per target");
    expect_error([&] { combine_proportion_curves(c, one, short_row); }, ip + "areal proportions need 2 categories");
    expect_error([&] { combine_proportion_curves(c, one, bad_row); }, ip + "areal proportions must be finite and non-negative");
    // Height and areal row are both bad here; the height is checked first and names the error.
    expect_error([&] { combine_proportion_curves(c, std::vector<double>{NAN}, bad_row); }, ip + "heights must be finite");
}

TEST(ProportionCurve, CombinationReportsTheFirstFailingTarget) {
    const ProportionCurve c = check_proportion_curve({0, 10}, {1, 3}, {{2, 2}, {1, 3}});
    // With a grain of 256 the 5000 targets can be split among tasks, so target 4900 may well fail
    // before target 3000 does. The message must still be that of target 3000.
    std::vector<double> heights(5000, 4.0);
    std::vector<std::optional<std::vector<double>>> areal(5000, std::vector<double>{0.5, 0.5});
    heights[4900] = NAN;
    areal[3000] = std::vector<double>{1.0};
    const std::string ip = "invalid parameters: ";
    expect_error([&] { combine_proportion_curves(c, heights, areal); }, ip + "areal proportions need 2 categories");
    areal[3000] = std::vector<double>{-1.0, 1.0};
    expect_error([&] { combine_proportion_curves(c, heights, areal); },
                 ip + "areal proportions must be finite and non-negative");
    // Without an areal row target 3000 is valid, which leaves the NaN height at 4900 as the only
    // failure.
    areal[3000] = std::nullopt;
    expect_error([&] { combine_proportion_curves(c, heights, areal); }, ip + "heights must be finite");
    heights[4900] = 4.0;
    const auto out = combine_proportion_curves(c, heights, areal);
    EXPECT_EQ(out[3000], proportion_curve_at(c, 4.0));
    // Targets with equal input must agree exactly, wherever they lie in the range.
    EXPECT_EQ(out[0], out[4999]);
}

}  // namespace
}  // namespace orvanta::transforms
