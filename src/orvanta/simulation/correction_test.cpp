/*
 * Checks the reference distribution and the rank correction against small hand-computed cases. One
 * pair of tests covers positions, interpolation, ties, NaN entries, selection and partial
 * strength. The other pins the error messages, using inputs with more than one defect to fix which
 * check comes first.
 */
#include "orvanta/simulation/correction.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// Sorted by value the weights are 1, 2, 1 with total 4, which gives the positions below; 9.0 has
// weight 0 and drops out.
TEST(Correction, ReferencePositionsAndQuantiles) {
    const double v[] = {3.0, 1.0, 2.0, 9.0};
    const double w[] = {1.0, 1.0, 2.0, 0.0};
    const EmpiricalReference r = build_reference_distribution(v, std::span<const double>(w));
    EXPECT_EQ(r.values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(r.positions, (std::vector<double>{0.125, 0.5, 0.875}));
    EXPECT_EQ(empirical_reference_quantile(r, 0.0), 1.0);
    EXPECT_EQ(empirical_reference_quantile(r, 0.5), 2.0);
    // 0.6875 lies halfway between positions 0.5 and 0.875, hence halfway between the values 2 and
    // 3.
    EXPECT_EQ(empirical_reference_quantile(r, 0.6875), 2.5);
    EXPECT_EQ(empirical_reference_quantile(r, 0.99), 3.0);
    const double one[] = {4.0};
    const EmpiricalReference single = build_reference_distribution(one, std::nullopt);
    EXPECT_EQ(single.positions[0], 0.5);
    EXPECT_EQ(empirical_reference_quantile(single, 0.1), 4.0);
    // Negative zero is not below 0, so it passes the sign check and is refused by the test on the
    // sum.
    const double minus_zero[] = {-0.0};
    EXPECT_EQ(error_of([&] { build_reference_distribution(one, std::span<const double>(minus_zero)); }),
              "invalid parameters: weights must not sum to 0");
}

// The NaN case also has too few weights, so its message shows that values are checked before the
// weight count.
TEST(Correction, ReferenceErrorsInOrder) {
    const double ok[] = {1.0, 2.0};
    const double nan[] = {1.0, NAN};
    const double w1[] = {1.0};
    const double wneg[] = {1.0, -1.0};
    const double wzero[] = {0.0, 0.0};
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { build_reference_distribution({}, std::nullopt); }, "the reference needs values"},
        {[&] { build_reference_distribution(nan, std::span<const double>(w1)); },
         "reference values must be finite"},
        {[&] { build_reference_distribution(ok, std::span<const double>(w1)); },
         "one weight per reference value"},
        {[&] { build_reference_distribution(ok, std::span<const double>(wneg)); },
         "weights must be finite and non-negative"},
        {[&] { build_reference_distribution(ok, std::span<const double>(wzero)); },
         "weights must not sum to 0"},
    };
    for (const auto& [f, m] : cases) EXPECT_EQ(error_of(f), std::string("invalid parameters: ") + m);
}

TEST(Correction, RanksKeptTiesByPositionNaNStays) {
    const double v[] = {10.0, 20.0, 30.0, 40.0};
    // Four equal weights give positions 1/8, 3/8, 5/8 and 7/8. A quantile at 1/4 is therefore
    // midway between 10 and 20, and one at 3/4 midway between 30 and 40.
    const EmpiricalReference r = build_reference_distribution(v, std::nullopt);
    const auto ref = as_reference(r);
    const std::vector<std::vector<double>> rows{{5.0, NAN, 1.0, 5.0, 3.0}, {1.0, 2.0}, {NAN}, {7.0, 8.0}};
    // Index 0 appears twice to show that a repeat does not correct the row twice; row 3 is left
    // out and must come back unchanged.
    const std::uint64_t sel[] = {0, 2, 0, 1};
    const auto out = correct_realization_values(rows, ref, 1.0, std::span<const std::uint64_t>(sel));
    // m = 4: targets at 1/8, 3/8, 5/8, 7/8 = the four values; equal 5s ranked by position.
    EXPECT_EQ(out[0][2], 10.0);
    EXPECT_EQ(out[0][4], 20.0);
    EXPECT_EQ(out[0][0], 30.0);
    EXPECT_EQ(out[0][3], 40.0);
    EXPECT_TRUE(std::isnan(out[0][1]));
    // m = 2: quantiles at 1/4 and 3/4.
    EXPECT_EQ(out[1], (std::vector<double>{15.0, 35.0}));
    EXPECT_TRUE(std::isnan(out[2][0]));
    EXPECT_EQ(out[3], rows[3]);  // not selected
    const auto half = correct_realization_values(rows, ref, 0.5, std::nullopt);
    // Row 1 has targets 15 and 35, so half strength gives 1 + 14/2 = 8 and 2 + 33/2 = 18.5.
    EXPECT_EQ(half[1], (std::vector<double>{8.0, 18.5}));
    EXPECT_EQ(correct_realization_values(rows, ref, 0.0, std::nullopt)[0][0], 5.0);
    // The span has length 0: a selection that is present but empty corrects nothing, whereas an
    // absent one corrects each row.
    const std::uint64_t none[] = {0};
    EXPECT_EQ(correct_realization_values(rows, ref, 1.0, std::span<const std::uint64_t>(none, 0))[1],
              rows[1]);
}

TEST(Correction, CorrectionErrors) {
    const double v[] = {1.0};
    const EmpiricalReference r = build_reference_distribution(v, std::nullopt);
    const auto ref = as_reference(r);
    const std::vector<std::vector<double>> rows{{1.0}, {INFINITY}};
    const std::uint64_t out_of_range[] = {2};
    // The rows also contain an infinity, so this message shows that strength is checked first.
    EXPECT_EQ(error_of([&] { correct_realization_values(rows, ref, NAN, std::nullopt); }),
              "invalid parameters: strength must be in [0, 1]");
    // Only row 0 is selected while the infinity is in row 1: unselected rows are checked as well.
    const std::uint64_t first[] = {0};
    EXPECT_EQ(
        error_of([&] { correct_realization_values(rows, ref, 1.0, std::span<const std::uint64_t>(first)); }),
        "invalid parameters: realizations must be finite or NaN");
    const std::vector<std::vector<double>> ok{{1.0}};
    EXPECT_EQ(error_of([&] {
                  correct_realization_values(ok, ref, 1.0, std::span<const std::uint64_t>(out_of_range));
              }),
              "invalid parameters: realization index out of range");
}

}  // namespace
}  // namespace orvanta::simulation
