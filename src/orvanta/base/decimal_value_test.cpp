#include "orvanta/base/decimal_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

namespace orvanta {
namespace {

// digits / 10^places as text, with the point and any leading zeros it needs.
std::string decimal_text(std::uint64_t digits, unsigned places) {
    std::string s = std::to_string(digits);
    if (places == 0) return s;
    if (s.size() <= places) s.insert(0, places + 1 - s.size(), '0');
    s.insert(s.size() - places, ".");
    return s;
}

double reference(const std::string& s) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    return v;
}

// Either the exact parser's bits or no answer; returns whether there was one.
bool expect_reference(std::uint64_t digits, unsigned places) {
    const std::string s = decimal_text(digits, places);
    double got = 0;
    if (!decimal_value(digits, places, got)) return false;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(reference(s))) << s;
    return true;
}

TEST(DecimalValue, EveryDigitCountAndPlacesAsTheExactParser) {
    std::mt19937_64 rng(5);
    std::uint64_t undecided = 0, total = 0;
    for (int count = 1; count <= 19; ++count) {
        std::uint64_t low = 1;
        for (int k = 1; k < count; ++k) low *= 10;
        const std::uint64_t high = count == 19 ? 9999999999999999999u : low * 10 - 1;
        for (unsigned places = 0; places <= 22; ++places) {
            // The ends of the range, then random digits.
            for (std::uint64_t d : {low, high, low + 1, high - 1}) total += 1, undecided += !expect_reference(d, places);
            for (int i = 0; i < 20000; ++i) {
                ++total;
                undecided += !expect_reference(low + rng() % (high - low + 1), places);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
    // Only values within the table's excess of a midpoint go unanswered: exact midpoints, a few
    // random 17-digit values with one place among them.
    EXPECT_LT(undecided, total / 1000);
}

TEST(DecimalValue, MidpointsAndTheirNeighbours) {
    // m * 5^f / 10^f = m / 2^f: with m of more than 53 bits, the kept bits then a one then zeros, it is
    // a midpoint between two doubles, which must be left to the exact parser; one unit either side
    // is not.
    std::mt19937_64 rng(9);
    int answered_midpoints = 0;
    for (unsigned f = 1; f <= 4; ++f) {
        std::uint64_t p5 = 1;
        for (unsigned k = 0; k < f; ++k) p5 *= 5;
        const std::uint64_t max_m = 9999999999999999999u / p5;
        for (int i = 0; i < 20000; ++i) {
            std::uint64_t m = (std::uint64_t{1} << 53) + rng() % (max_m - (std::uint64_t{1} << 53));
            const int drop = std::bit_width(m) - 53;
            m = (m >> drop << drop) | (std::uint64_t{1} << (drop - 1));
            if (m > max_m) continue;
            answered_midpoints += expect_reference(m * p5, f);
            expect_reference(m * p5 - 1, f);
            expect_reference(m * p5 + 1, f);
        }
    }
    EXPECT_EQ(answered_midpoints, 0);
    // Near powers of two, where the significand carries into the exponent.
    for (unsigned places = 1; places <= 22; ++places)
        for (std::uint64_t d : {9007199254740991u, 9007199254740993u, 18014398509481983u, 18014398509481985u,
                                9223372036854775807u, 9223372036854775809u, 18446744073709551615u})
            expect_reference(d, places);
}

}  // namespace
}  // namespace orvanta
