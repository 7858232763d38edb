#include "orvanta/base/scaling.hpp"

#include "orvanta/base/error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>

namespace orvanta {
namespace {

TEST(PowerOfTwoScale, EveryBitAsLdexp) {
    constexpr double kMin = std::numeric_limits<double>::denorm_min();
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kTiny = std::numeric_limits<double>::min();
    // Values that round when scaled into the subnormals, at either end of the range, signed zeros,
    // infinities; exponents from sets of subnormals to sets near the top of the range.
    const double values[] = {0.0,          -0.0,         1.0,          -1.5,       3.0000000000000004,
                             kMin,         3 * kMin,     -7 * kMin,    kTiny,      kTiny * 1.75,
                             kMax,         -kMax,        0.1,          12345.678,  0x1.fffffffffffffp-1000,
                             std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity()};
    for (const int e : {-1073, -1070, -1050, -1024, -1023, -1022, -1000, -52, -1, 0, 1, 60, 1000, 1022, 1023, 1024})
        for (const double x : values) {
            const PowerOfTwoScale scale(e);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(scale(x)), std::bit_cast<std::uint64_t>(std::ldexp(x, -e)))
                << "x " << x << " e " << e;
        }
}

// Mantissas that are not powers of two round differently under a second rounding: every shift,
// those that land in the subnormals above all, on random doubles below 2^e (as scale_exponent bounds
// them) and on random bit patterns.
TEST(PowerOfTwoScale, EveryBitAsLdexpOnRandomMantissasAtEveryShift) {
    std::mt19937_64 rng(88);
    for (int e = -1074; e <= 1074; ++e) {
        const PowerOfTwoScale scale(e);
        for (int k = 0; k < 400; ++k) {
            double x = std::bit_cast<double>(rng());
            if (k % 2 == 0) {
                const double mantissa = 1.0 + static_cast<double>(rng() >> 12) * 0x1p-52;
                x = std::ldexp(mantissa, e - 1 - static_cast<int>(rng() % 64));
                if (rng() & 1) x = -x;
            }
            if (std::isnan(x)) continue;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scale(x)), std::bit_cast<std::uint64_t>(std::ldexp(x, -e)))
                << "x " << std::hexfloat << x << " e " << e;
        }
    }
}

// Outside this range a factor is 0 or infinite: 2^-1075 is 0, so the largest double would scale to 0
// where ldexp gives 2^-51.
TEST(PowerOfTwoScale, RefusesExponentsWhereAFactorLeavesTheRange) {
    EXPECT_THROW(PowerOfTwoScale{1075}, InternalFault);
    EXPECT_THROW(PowerOfTwoScale{-2047}, InternalFault);
    EXPECT_NO_THROW(PowerOfTwoScale{1074});
    EXPECT_NO_THROW(PowerOfTwoScale{-2046});
}

}  // namespace
}  // namespace orvanta
