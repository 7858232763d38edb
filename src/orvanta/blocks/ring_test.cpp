/*
 * Checks the inside test and the distances on a unit square and on awkward rings: a repeated
 * closing vertex, overlapping lobes, a single segment and a zero-length edge. It also pins down
 * which borders count as inside and what NaN input gives.
 */
#include "orvanta/blocks/ring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

const Ring kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

TEST(Ring, InsideTestsAndDistances) {
    // Repeating the first vertex adds a zero-length edge, which must change no result.
    const Ring repeated{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    for (const Ring& r : {kSquare, repeated}) {
        EXPECT_TRUE(ring_contains(r, 0.5, 0.5));
        EXPECT_FALSE(ring_contains(r, 2, 0.5));
        EXPECT_EQ(ring_distance(0.5, 0.5, r), 0.5);
        EXPECT_EQ(signed_ring_distance(0.5, 0.5, r), -0.5);
        EXPECT_EQ(signed_ring_distance(2, 0.5, r), 1.0);
        EXPECT_EQ(ring_distance(2, 3, r), std::sqrt(5.0));  // to a corner
    }
    // Left and bottom edges are inside, right and top outside.
    EXPECT_TRUE(ring_contains(kSquare, 0, 0.5));
    EXPECT_TRUE(ring_contains(kSquare, 0.5, 0));
    EXPECT_TRUE(ring_contains(kSquare, 0, 0));
    // On the right edge x < 1 fails, so no crossing is counted; along the top, no edge passes the
    // half-open test on y.
    EXPECT_FALSE(ring_contains(kSquare, 1, 0.5));
    EXPECT_FALSE(ring_contains(kSquare, 0.5, 1));
    // A figure eight whose lobes overlap: the doubly covered middle is outside.
    const Ring overlap{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, -1}, {3, -1}, {3, 2}, {0, 2}};
    EXPECT_TRUE(ring_contains(overlap, 0.5, 0.5));
    // The ray from (1.5, 0.5) meets the edges at x = 2 and x = 3, an even count.
    EXPECT_FALSE(ring_contains(overlap, 1.5, 0.5));
}

TEST(Ring, ShortRingsAndNaN) {
    const Ring segment{{0, 0}, {2, 0}};
    EXPECT_FALSE(ring_contains(segment, 1, 0));
    // Two vertices enclose nothing, so the signed distance stays positive.
    EXPECT_EQ(signed_ring_distance(1, -3, segment), 3.0);
    EXPECT_EQ(signed_ring_distance(1, 0, segment), 0.0);
    try {
        ring_distance(0, 0, Ring{{0, 0}});
        // Reached only if no exception was thrown.
        FAIL();
    } catch (const BlocksError& e) {
        EXPECT_STREQ(e.what(), "Invalid mesh: polygon needs \u2265 2 vertices");
    }
    // The height of 9 must have no effect, and the NaN point must come out as outside at infinite
    // distance.
    const Vec3 pts[] = {{0.5, 0.5, 9}, {std::nan(""), 0.5, 0}};
    EXPECT_EQ(collect_points_in_ring(pts, kSquare), (std::vector<bool>{true, false}));
    EXPECT_EQ(collect_polygon_distances(pts, kSquare, true),
              (std::vector<double>{-0.5, std::numeric_limits<double>::infinity()}));
    // A zero-length edge gives the distance to its vertex.
    EXPECT_EQ(ring_distance(-3, -4, Ring{{0, 0}, {0, 0}}), 5.0);
}

}  // namespace
}  // namespace orvanta::blocks
