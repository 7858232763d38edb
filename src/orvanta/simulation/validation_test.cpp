/*
 * Checks the summary read-outs on small tables whose results can be worked out by hand. Both
 * SummaryReadouts tests read the four-row fixture from small_summary, so changing one of its
 * values can shift expectations in each. Most failure cases compare the whole message, which makes
 * the wording part of what is tested.
 */
#include "orvanta/simulation/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// With two cutoffs and three probabilities, rows 0 to 2 are the first group at cutoff 0.5, rows 3
// to 5 the same group at 2.0, and row 6 starts the second group. The probabilities are unsorted on
// purpose of the check: the rows must keep the order given, so the maximum sits in row 1 and the
// median in row 2.
TEST(GradeTonnage, QuantilesPerCurveCutoffAndProbability) {
    TonnageMeta meta;
    meta.cutoffs = {0.5, 2.0};
    meta.groups = {std::uint32_t{1}, std::nullopt};
    // Realizations: tonnes 10, 0, 30 and metal 20, 0, 30 at the first cutoff; no tonnes at the second.
    meta.tonnage = {{{10, 0, 30}, {0, 0, 0}}, {{1, 2, 3, 4}, {0, 0, 0}}};
    meta.metal = {{{20, 0, 30}, {0, 0, 0}}, {{4, 4, 4}, {0, 0, 0}}};
    const double probs[] = {0.0, 1.0, 0.5};
    const auto rows = summary_grade_tonnage_curves(meta, probs);
    ASSERT_EQ(rows.size(), 2u * 2u * 3u);
    EXPECT_EQ(rows[0].category, std::optional<std::uint32_t>(1));
    EXPECT_EQ(rows[0].tonnage, 0.0);
    EXPECT_EQ(rows[1].tonnage, 30.0);
    EXPECT_EQ(rows[2].tonnage, 10.0);
    // Mean grades 2 and 1 only: the realization without tonnes has none.
    EXPECT_EQ(rows[0].mean_grade, 1.0);
    EXPECT_EQ(rows[1].mean_grade, 2.0);
    EXPECT_EQ(rows[2].mean_grade, 1.5);
    // A cutoff without tonnes still yields its rows, with zero tonnage and an undefined grade.
    EXPECT_EQ(rows[3].tonnage, 0.0);
    EXPECT_TRUE(std::isnan(rows[3].mean_grade));
    // The curve of all rows reads over the shorter of tonnes and metal.
    EXPECT_EQ(rows[7].tonnage, 3.0);
    const double bad[] = {0.5, 1.5};
    EXPECT_EQ(error_of([&] { summary_grade_tonnage_curves(meta, bad); }),
              "invalid parameters: probabilities must be in [0, 1]");
    const double nan[] = {NAN};
    EXPECT_NE(error_of([&] { summary_grade_tonnage_curves(meta, nan); }), "");
}

// Row 1 has a zero mean to reach the undefined ratios, row 2 has a mean of 4 but a median of 3 to
// tell the two centres apart, and row 3 has an interval of zero width.
ContinuousSummaryData small_summary() {
    ContinuousSummaryData s;
    s.mean = {2.0, 0.0, 4.0, 1.0};
    s.variance = {1.0, 1.0, 4.0, 0.0};
    s.quantiles = {0.05, 0.5, 0.95};
    s.quantile_values = {{1.0, -1.0, 3.0, 1.0}, {2.0, 0.0, 3.0, 1.0}, {3.0, 1.0, 7.0, 1.0}};
    s.cutoffs = {0.0};
    s.probability_above = {{0.5, 0.4, 1.0, 0.0}};
    return s;
}

TEST(SummaryReadouts, CoefficientOfVariationAndRelativeError) {
    const ContinuousSummaryData s = small_summary();
    const auto cv = coefficient_of_variation(s.mean, s.variance);
    EXPECT_EQ(cv[0], 0.5);
    EXPECT_TRUE(std::isnan(cv[1]));
    const auto re = relative_error_per_target(s, 0.9, ErrorCenter::Mean);
    EXPECT_EQ(re[0], 0.5);
    EXPECT_TRUE(std::isnan(re[1]));
    EXPECT_EQ(re[2], 0.5);
    const auto med = relative_error_per_target(s, 0.9, ErrorCenter::Median);
    // Row 2 around its median: (7 - 3) / (2 * 3).
    EXPECT_NEAR(med[2], 4.0 / 6.0, 1e-15);

    ContinuousSummaryData none = s;
    // Keeping only 0.95 leaves two levels absent for the median centre, so the message has to list
    // both.
    none.quantiles = {0.95};
    const std::pair<double, ErrorCenter> cases[] = {
        {1.0, ErrorCenter::Mean}, {0.0, ErrorCenter::Mean}, {NAN, ErrorCenter::Mean}};
    for (const auto& [c, centre] : cases)
        EXPECT_EQ(error_of([&, &c = c, &centre = centre] { relative_error_per_target(s, c, centre); }),
                  "invalid parameters: confidence must be in (0, 1)");
    EXPECT_EQ(error_of([&] { relative_error_per_target(none, 0.9, ErrorCenter::Median); }),
              "invalid parameters: relative error at confidence 0.9 needs quantiles 0.05, 0.5; add them to "
              "quantiles=");
}

TEST(SummaryReadouts, ValidationAgainstTruth) {
    const ContinuousSummaryData s = small_summary();
    // Row 0 deviates by 0.25 against a bound of 0.5. Row 1 has a NaN bound and row 2 deviates by
    // 1, so neither is covered. Row 3 matches its mean exactly, and 0 <= 0 covers it.
    const double truth[] = {2.5, 1.0, 0.0, 1.0};
    const auto v = validate_summary_against_truth(s, truth, 0.9, std::pair{1e-12, 0.5});
    EXPECT_EQ(v.error[0], (2.0 - 2.5) / 2.5);
    EXPECT_TRUE(std::isnan(v.error[2]));
    EXPECT_EQ(v.covered, (std::vector<bool>{true, false, false, true}));
    // The cutoff 1e-12 reads as the requested 0, and the truth 0 of row 2 lies below it: ore wrongly.
    // Row 0 is ore at exactly half its realizations above.
    EXPECT_EQ(*v.type_1, (std::vector<bool>{false, false, true, false}));
    // Rows 1 and 3 have probabilities 0.4 and 0, below the threshold 0.5, while their truth of 1
    // is above the cutoff: ore that was missed.
    EXPECT_EQ(*v.type_2, (std::vector<bool>{false, true, false, true}));

    EXPECT_EQ(
        error_of([&] { validate_summary_against_truth(s, std::span(truth).first(3), 0.9, std::nullopt); }),
        "invalid parameters: 3 truth values for 4 rows");
    EXPECT_EQ(error_of([&] {
                  // The cutoff 0 is in the summary, so only the probability can be at fault.
                  validate_summary_against_truth(s, truth, 0.9, std::pair{0.0, 1.5});
              }),
              "invalid parameters: probability must be in [0, 1]");
    EXPECT_EQ(error_of([&] {
                  validate_summary_against_truth(s, truth, 0.9, std::pair{2.5, 0.5});
              }),
              "invalid parameters: validate at cutoff 2.5 needs its probability above; add 2.5 to cutoffs= "
              "in simulate");
    // simulate refuses a NaN cutoff, so there is none to add.
    EXPECT_EQ(error_of([&] {
                  validate_summary_against_truth(s, truth, 0.9, std::pair{std::nan(""), 0.5});
              }),
              "invalid parameters: cutoff must not be NaN");
}

}  // namespace
}  // namespace orvanta::simulation
