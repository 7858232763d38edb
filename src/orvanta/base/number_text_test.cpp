/*
 * Checks the number layouts against literal text, then checks that record text parses back to the
 * identical double and that floats are formatted from their own digits. Comparisons are exact,
 * since a single changed character or bit would alter persisted values.
 */
#include "orvanta/base/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanta {
namespace {

struct Case {
    double value;
    const char* plain;
    const char* record;
    const char* decimal;
};

TEST(NumberText, FormsAgreeWithTheirExamples) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows sit on the switching points: 1e16 is the first value that leaves the fixed layout,
    // and 0.00001 is still fixed as a record but already "1e-5" in the decimal form. 0.1 + 0.2
    // needs all 17 digits.
    const Case cases[] = {
        {100.0, "100", "100.0", "100.0"},
        {1e16, "10000000000000000", "1e+16", "1e16"},
        {2.5e20, "250000000000000000000", "2.5e+20", "2.5e20"},
        {0.00001, "0.00001", "0.00001", "1e-5"},
        {0.000001, "0.000001", "1e-6", "1e-6"},
        {1.2345e-7, "0.00000012345", "1.2345e-7", "1.2345e-7"},
        {0.0001, "0.0001", "0.0001", "0.0001"},
        {-0.0, "-0", "-0.0", "-0.0"},
        {0.0, "0", "0.0", "0.0"},
        {5.0, "5", "5.0", "5.0"},
        {0.25, "0.25", "0.25", "0.25"},
        {-12.5, "-12.5", "-12.5", "-12.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {123456.789, "123456.789", "123456.789", "123456.789"},
        {inf, "inf", "inf", "inf"},
        {-inf, "-inf", "-inf", "-inf"},
        {std::nan(""), "NaN", "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_number(c.value), c.plain) << c.value;
        EXPECT_EQ(record_number(c.value), c.record) << c.value;
        EXPECT_EQ(decimal_number(c.value), c.decimal) << c.value;
    }
}

TEST(NumberText, RecordFormReadsBackExactly) {
    // Includes the smallest subnormal and the largest finite double; 9007199254740993 is 2^53 + 1,
    // which the literal itself already rounds to an even neighbour.
    const double values[] = {1.0 / 3.0, 2.0 / 3.0 * 1e-9, 9007199254740993.0, 5e-324, 1.7976931348623157e308,
                             123.456e-3};
    for (double v : values) EXPECT_EQ(std::strtod(record_number(v).c_str(), nullptr), v) << record_number(v);
}

TEST(NumberText, Plain32BitFormUsesTheFloatsOwnShortestDigits) {
    EXPECT_EQ(plain_number_f32(0.1f), "0.1");
    EXPECT_EQ(plain_number_f32(2.0f), "2");
    EXPECT_EQ(plain_number_f32(1e-6f), "0.000001");
    EXPECT_EQ(plain_number_f32(-0.0f), "-0");
    // Floats near 7,000,000 are 0.5 apart, so 7000000.3 is stored as 7000000.5.
    EXPECT_EQ(plain_number_f32(static_cast<float>(7000000.3)), "7000000.5");
    EXPECT_EQ(plain_number_f32(std::numeric_limits<float>::infinity()), "inf");
}

}  // namespace
}  // namespace orvanta
