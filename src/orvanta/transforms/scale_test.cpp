/*
 * Checks block averaging and block splitting on cases small enough to work by hand: which block a
 * sample on a face or below the origin joins, the order of the output, and the refusals. The
 * limits on refinement are tested at the exact byte where they start to bite.
 */
#include "orvanta/transforms/scale.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;

TEST(Upscale, BlocksFacesAndOrder) {
    std::vector<Point3> xyz = {{5, 5, 0}, {-5, 5, 0}, {10, 0, 0}, {12, 3, 9.99}};
    std::vector<double> v = {1, 2, 3, 5};
    auto b = upscale_samples(xyz, v, {10, 10, 10}, {0, 0, 0});
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].x, -5.0);  // below the origin: index −1
    EXPECT_EQ(b[0].z, 5.0);
    EXPECT_EQ(b[1].x, 5.0);
    // x = 10 lies on a face and belongs to the block above it, shared with (12, 3, 9.99).
    EXPECT_EQ(b[2].x, 15.0);
    EXPECT_EQ(b[2].count, 2u);
    // The mean of values 3 and 5.
    EXPECT_EQ(b[2].mean, 4.0);
    EXPECT_TRUE(upscale_samples({}, {}, {1, 1, 1}, {0, 0, 0}).empty());
    // NaN fails the "> 0" test and so shares the message of zero and negative sizes.
    for (Point3 bad : {Point3{0, 1, 1}, Point3{1, -1, 1}, Point3{1, 1, NAN}})
        expect_error([&] { upscale_samples(xyz, v, bad, {0, 0, 0}); }, "invalid parameters: block_size must be > 0");
    expect_error([&] { upscale_samples(xyz, std::vector<double>{1}, {1, 1, 1}, {0, 0, 0}); },
                 "invalid parameters: length mismatch");
    // Non-finite centres still come out, in a fixed order.
    auto inf = upscale_samples(xyz, v, {10, 10, 10}, {INFINITY, 0, 0});
    EXPECT_FALSE(inf.empty());
}

TEST(Downscale, CellsAndLimits) {
    auto one = downscale_block({1, 2, 3}, {4, 4, 4}, 7.5, {1, 1, 1}, 1 << 20);
    // Without refinement the single cell keeps the centre of its block.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 1.0);
    EXPECT_EQ(one[0].value, 7.5);
    auto two = downscale_block({0, 0, 0}, {10, 4, 4}, 1.0, {2, 1, 1}, 1 << 20);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].x, -2.5);
    EXPECT_EQ(two[1].x, 2.5);
    auto order = downscale_block({0, 0, 0}, {2, 2, 2}, 0.0, {2, 2, 2}, 1 << 20);
    // Two cells of width 1 per axis have centres ±0.5; the second cell differs from the first only
    // in z.
    EXPECT_EQ(order[1].z, 0.5);  // z fastest
    EXPECT_EQ(order[1].x, -0.5);
    expect_error([&] { downscale_block({0, 0, 0}, {1, 1, 1}, 0, {1, 0, 1}, 1 << 20); },
                 "invalid parameters: refine must be ≥ 1 per axis");
    // The count 2^81 does not fit in 64 bits, so it must be refused even under the largest
    // possible byte limit.
    expect_error([&] { downscale_block({0, 0, 0}, {1, 1, 1}, 0, {1ull << 40, 1ull << 40, 2}, ~0ull); },
                 "invalid parameters: refine 1099511627776 × 1099511627776 × 2 makes more cells than the "
                 "18446744073709551615 bytes allowed can hold");
    // 4 * 4 * 2 cells of 32 bytes fill the limit exactly; one byte less is refused.
    EXPECT_NO_THROW(downscale_block({0, 0, 0}, {1, 1, 1}, 0, {4, 4, 2}, 32 * 32));
    EXPECT_THROW(downscale_block({0, 0, 0}, {1, 1, 1}, 0, {4, 4, 2}, 32 * 32 - 1), TransformError);
}

}  // namespace
}  // namespace orvanta::transforms
