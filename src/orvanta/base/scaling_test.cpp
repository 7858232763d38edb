#include "orvanta/base/scaling.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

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

}  // namespace
}  // namespace orvanta
