/*
 * Checks the replacement of undetected parts on worked rows, then runs a table of bad inputs
 * against the exact error texts. The table also fixes which error is reported when a row has more
 * than one fault.
 */
#include "orvanta/coda/detection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/coda/error.hpp"

namespace orvanta::coda {
namespace {

using V = std::vector<double>;

// Turns the outcome into text: the exception's message, or "no error", which matches no expected
// entry and so fails a case that does not throw.
std::string message(const V& x, const V& limits, double fraction) {
    try {
        replace_below_detection_limits(x, limits, fraction);
    } catch (const CodaError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CodaDetection, ReplacesAndKeepsTotalAndRatios) {
    // One replacement of 0.65 leaves 9.35 of the total of 10 for the two detected parts, 4.675
    // each.
    const V r = replace_below_detection_limits(V{0, 5, 5}, V{1, 1, 1}, 0.65);
    EXPECT_DOUBLE_EQ(r[0], 0.65);
    EXPECT_DOUBLE_EQ(r[1], 4.675);
    EXPECT_DOUBLE_EQ(r[2], 4.675);
    // A part equal to its limit is detected: the row comes back unchanged.
    EXPECT_EQ(replace_below_detection_limits(V{1, 9}, V{1, 1}, 0.5), (V{1, 9}));
    // Negative zero counts as zero, so it is below a positive limit.
    EXPECT_DOUBLE_EQ(replace_below_detection_limits(V{-0.0, 2}, V{1, 0}, 0.5)[0], 0.5);
}

TEST(CodaDetection, ErrorsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string fraction_msg = "invalid parameters: fraction must be in (0, 1) and limits non-negative";
    const std::string parts_msg = "invalid composition: parts must be non-negative and finite";
    const std::string exceed_msg = "invalid composition: the replacements would exceed the row total";
    // The second case has a negative part and a zero fraction too, yet the count mismatch is
    // reported. In the later cases the sums fail: {0.1, 0.1} would need replacements of 1 from a
    // total of 0.2, and a limit of 20 gives 10 against a total of 2.
    const struct {
        V x, limits;
        double fraction;
        std::string expected;
    } cases[] = {
        {{1, 2}, {1}, 0.5, "invalid parameters: 1 detection limits for 2 parts"},
        {{-1, 2}, {1}, 0.0, "invalid parameters: 1 detection limits for 2 parts"},
        {{1, 2}, {1, 1}, 0.0, fraction_msg},
        {{1, 2}, {1, 1}, 1.0, fraction_msg},
        {{1, 2}, {1, 1}, nan, fraction_msg},
        {{1, 2}, {-1, 1}, 0.5, fraction_msg},
        {{1, 2}, {nan, 1}, 0.5, fraction_msg},
        {{-1, 2}, {1, 1}, 0.5, parts_msg},
        {{nan, 2}, {1, 1}, 0.5, parts_msg},
        {{inf, 2}, {1, 1}, 0.5, parts_msg},
        {{0, 0}, {1, 1}, 0.5, exceed_msg},
        {{0.1, 0.1}, {1, 1}, 0.5, exceed_msg},
        {{}, {}, 0.5, exceed_msg},
        {{0, 5}, {inf, 1}, 0.5, exceed_msg},
        {{1, 1}, {20, 0}, 0.5, exceed_msg},
    };
    for (const auto& c : cases) EXPECT_EQ(message(c.x, c.limits, c.fraction), c.expected);
}

}  // namespace
}  // namespace orvanta::coda
