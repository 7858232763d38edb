/*
 * Checks the prefixes and the number text of the summary column names, including values whose
 * usual printed form would carry an exponent.
 */
#include "orvanta/estimation/summary_names.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta::estimation {
namespace {

using Names = std::vector<std::string>;

TEST(SummaryNames, ShortestDecimalWithoutExponent) {
    const std::vector<double> t{0.5, 1.0, 2.25};
    EXPECT_EQ(p_above_column_names(t), (Names{"p_above_0.5", "p_above_1", "p_above_2.25"}));
    EXPECT_EQ(cdf_column_names(std::vector<double>{1.0, 2.5}), (Names{"cdf_1", "cdf_2.5"}));
    EXPECT_EQ(mean_above_column_names(std::vector<double>{0.25}), (Names{"mean_above_0.25"}));
    // Covers the edges of the number text: a signed zero, a tiny and a huge value written out in
    // full, and NaN.
    const std::vector<double> odd{0.5, -0.0, 1e-7, 1e20, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(quantile_column_names(odd),
              (Names{"q0.5", "q-0", "q0.0000001", "q100000000000000000000", "qNaN"}));
    EXPECT_TRUE(cdf_column_names({}).empty());
}

}  // namespace
}  // namespace orvanta::estimation
