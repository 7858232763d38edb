#include "orvanta/simulation/error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/realizations.hpp"

namespace orvanta::simulation {
namespace {

TEST(SimulationError, DisplayTexts) {
    EXPECT_STREQ(SimulationError::insufficient_data("no conditioning data").what(),
                 "insufficient data: no conditioning data");
    EXPECT_STREQ(SimulationError::invalid_parameters("one weight per datum").what(),
                 "invalid parameters: one weight per datum");
    EXPECT_STREQ(SimulationError::estimation("singular matrix").what(),
                 "estimation error during simulation: singular matrix");
    EXPECT_STREQ(SimulationError::transform("insufficient data: x").what(),
                 "transform error: insufficient data: x");
    // A file error keeps its own text and class, with no prefix.
    const Error inner("bad magic bytes", ErrorClass::FileError);
    const SimulationError f = SimulationError::file(inner);
    EXPECT_STREQ(f.what(), "bad magic bytes");
    EXPECT_EQ(f.kind(), SimulationError::Kind::File);
    EXPECT_EQ(f.error_class(), ErrorClass::FileError);
}

TEST(SaturatingCasts, NaNAndRangeEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        std::uint64_t u;
        std::int64_t i;
    };
    const Case cases[] = {{std::nan(""), 0, 0},
                          {-3.5, 0, -3},
                          {2.9, 2, 2},
                          {1e30, UINT64_MAX, INT64_MAX},
                          {inf, UINT64_MAX, INT64_MAX},
                          {-inf, 0, INT64_MIN},
                          {18446744073709551616.0, UINT64_MAX, INT64_MAX},
                          {-9223372036854775808.0, 0, INT64_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_u64(c.v), c.u) << c.v;
        EXPECT_EQ(saturating_i64(c.v), c.i) << c.v;
    }
}

TEST(Draws, IntervalDrawStaysBelowItsEnd) {
    random::Rng g(11), h(11);
    for (int i = 0; i < 2000; ++i) {
        const double v = g.uniform_narrowing(-2.0, 3.0);
        ASSERT_GE(v, -2.0);
        ASSERT_LT(v, 3.0);
    }
    // A span of one unit in the last place rounds up to b about half the time; narrowing ends every loop.
    const double b = std::nextafter(1.0, 2.0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(h.uniform_narrowing(1.0, b), 1.0);
    // An empty or unbounded interval draws nothing.
    random::Rng a(5), c(5);
    EXPECT_TRUE(std::isnan(a.uniform_narrowing(1.0, 1.0)));
    EXPECT_TRUE(std::isnan(a.uniform_narrowing(0.0, std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(a.uniform_narrowing(std::nan(""), 1.0)));
    EXPECT_EQ(a.next_u32(), c.next_u32());
    // The value is a + (b - a)·(f - 1) with f built from the top 52 bits of one 64-bit draw.
    random::Rng d(9), e(9);
    const double u = e.unit52();
    EXPECT_EQ(d.uniform_narrowing(10.0, 14.0), 10.0 + 4.0 * u);
}

TEST(Draws, ZigguratTailStartAndOneNodeShuffle) {
    EXPECT_EQ(random::ziggurat_layers()[1], 3.6541528853610088);
    // A path of one node consumes nothing: the first normal draw is the stream's first.
    Rng a(realization_seed(4, 2)), b(realization_seed(4, 2));
    std::uint32_t one[1] = {0};
    shuffle_indices(one, a);
    EXPECT_EQ(standard_normal_ziggurat(a, 0, 1), b.standard_normal());
    EXPECT_EQ(standard_normal_ziggurat(a, 5, 2), 5 + 2 * b.standard_normal());
}

TEST(Draws, PathShuffleTakesThirtyTwoBitWords) {
    // Fisher–Yates from the end, each position drawn by the widening multiply on one 32-bit output,
    // rejected while the low half is above the zone; written out here against the shared shuffle.
    Rng a(11), b(11);
    std::vector<std::uint32_t> got(50), want(50);
    for (std::uint32_t i = 0; i < 50; ++i) got[i] = want[i] = i;
    shuffle_indices(got, a);
    for (std::uint32_t i = 50; i >= 2; --i) {
        const std::uint32_t zone = (i << std::countl_zero(i)) - 1u;
        std::uint64_t m = 0;
        do m = std::uint64_t{b.next_u32()} * i;
        while (static_cast<std::uint32_t>(m) > zone);
        std::swap(want[i - 1], want[m >> 32]);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(Realizations, InIndexOrderAndStoppedByAFailure) {
    const auto seeds = run_realizations(3, 9, 5, [](std::uint64_t k, std::uint64_t seed) {
        return std::pair{k, seed};
    });
    ASSERT_EQ(seeds.size(), 6u);
    for (std::uint64_t k = 3; k < 9; ++k) EXPECT_EQ(seeds[k - 3], (std::pair{k, realization_seed(5, k)}));
    try {
        run_realizations(0, 50, 5, [](std::uint64_t k, std::uint64_t) -> int {
            if (k == 7) throw SimulationError::invalid_parameters("one weight per datum");
            return 0;
        });
        FAIL() << "no error";
    } catch (const SimulationError& e) {
        EXPECT_STREQ(e.what(), "invalid parameters: one weight per datum");
    }
}

}  // namespace
}  // namespace orvanta::simulation
