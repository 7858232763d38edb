/*
 * Checks the binned uncertainty summary and the threshold walk against small curves whose bins and
 * medians can be worked out by hand. The summary is run with each way of choosing bins: automatic,
 * a count and explicit edges. Refused input goes through one helper that compares the full
 * message. The shared constants are only read, so the tests do not depend on their order.
 */
#include "orvanta/eda/spacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kSpacingNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSpacingInf = std::numeric_limits<double>::infinity();

// Callers give the message without its common prefix, which is added here. A call that returns
// normally is recorded as a failure instead of passing unnoticed.
template <class F>
void spacing_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

const std::vector<double> kS{10, 20, 30, 40}, kU{0.1, 0.2, 0.3, 0.4}, kSpacingMedian{0.5};

TEST(UncertaintyBySpacing, TwoBinsAndMinCount) {
    // The range 10 to 40 is cut at 25, giving {10, 20} and {30, 40}. The threshold 0.25 falls
    // between their uncertainties, hence shares of 1 and 0. The count is spelled as std::uint64_t
    // because a plain int does not convert to the variant.
    const auto rows = uncertainty_by_spacing(kS, kU, std::uint64_t{2}, kSpacingMedian, 0.25, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].spacing, 15.0);
    EXPECT_EQ(rows[0].n, 2u);
    EXPECT_NEAR(rows[0].quantiles[0], 0.15, 1e-12);
    EXPECT_EQ(rows[0].share, 1.0);
    EXPECT_EQ(rows[1].spacing, 35.0);
    EXPECT_NEAR(rows[1].quantiles[0], 0.35, 1e-12);
    EXPECT_EQ(rows[1].share, 0.0);
    // Both bins hold two rows, so asking for three gives an empty result, not an error.
    EXPECT_TRUE(uncertainty_by_spacing(kS, kU, std::uint64_t{2}, kSpacingMedian, 0.25, 3).empty());
}

TEST(UncertaintyBySpacing, EqualSpacingsRunningMaximumAndEdges) {
    // Equal spacings make the quartiles coincide, so the automatic choice falls back to a single
    // bin over 50 to 51.
    const std::vector<double> s{50, 50, 50}, u{1, 2, kSpacingInf};
    const auto one = uncertainty_by_spacing(s, u, AutoBins{}, kSpacingMedian, 0.25, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].n, 2u);  // the infinite uncertainty is dropped
    // A falling median is raised to the previous row's; the dropped middle bin does not count.
    const std::vector<double> s2{1, 2, 5, 8, 9}, u2{5, 5, 0, 1, 1};
    const auto rows = uncertainty_by_spacing(s2, u2, std::vector<double>{0, 3, 6, 9}, kSpacingMedian, 0, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].quantiles[0], 5.0);
    EXPECT_EQ(rows[1].n, 2u);  // 9 sits on the last edge and stays in the last bin
}

TEST(UncertaintyBySpacing, Errors) {
    // The arguments are copied into the returned callable, since the temporaries passed to run are
    // gone by the time the helper calls it.
    const auto run = [](std::vector<double> s, std::vector<double> u, SpacingBins b, std::vector<double> p,
                        double t) { return [=] { uncertainty_by_spacing(s, u, b, p, t, 1); }; };
    spacing_expect_invalid(run({1}, {}, AutoBins{}, {0.5}, 0), "expected 1 uncertainty values, got 0");
    spacing_expect_invalid(run({1}, {1}, AutoBins{}, {0.5}, kSpacingNaN), "threshold must be finite");
    // With no rows and a bad probability at once, the probability is what gets reported: this pins
    // the order of the checks.
    spacing_expect_invalid(run({}, {}, AutoBins{}, {2}, 0), "probabilities must be in [0, 1]");
    spacing_expect_invalid(run({kSpacingNaN}, {1}, AutoBins{}, {0.5}, 0),
                           "no finite spacing and uncertainty pairs");
    spacing_expect_invalid(run({1}, {1}, std::uint64_t{0}, {0.5}, 0), "bins must be positive");
    // The count is refused before its edges are built, so the test allocates nothing large.
    spacing_expect_invalid(run({1}, {1}, std::uint64_t{1} << 40, {0.5}, 0), "bins must be at most 100000000");
    for (const auto& e :
         {std::vector<double>{0, 10, 10}, std::vector<double>{0}, std::vector<double>{0, kSpacingInf}})
        spacing_expect_invalid(run({1}, {1}, e, {0.5}, 0),
                               "edges must be at least 2 finite increasing values");
}

TEST(SpacingAtThreshold, Walk) {
    const std::vector<double> s{10, 20, 30}, v{0.1, 0.2, 0.3};
    EXPECT_EQ(spacing_at_threshold(s, v, 0.25), std::make_pair(false, 25.0));
    // The first value, 0.1, is already above 0.05, so there is no earlier point to interpolate
    // from.
    EXPECT_TRUE(std::isnan(spacing_at_threshold(s, v, 0.05).second));
    // Reaching the threshold exactly is not rising above it, so the flag is true and the last
    // spacing comes back.
    EXPECT_EQ(spacing_at_threshold(s, v, 0.3), std::make_pair(true, 30.0));
    EXPECT_EQ(spacing_at_threshold(s, v, kSpacingNaN), std::make_pair(true, 30.0));
    // The crossing lies between 20 and 30, but the value at 20 already equals the threshold, so
    // the interpolated share is 0.
    EXPECT_EQ(spacing_at_threshold(s, v, 0.2).second, 20.0);
    // One spacing against three values: only the first point is walked, and its spacing is NaN.
    const auto none = spacing_at_threshold(std::vector<double>{kSpacingNaN}, v, 0.2);
    EXPECT_FALSE(none.first);
    EXPECT_TRUE(std::isnan(none.second));
}

}  // namespace
}  // namespace orvanta::eda
