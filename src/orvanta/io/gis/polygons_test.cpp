/*
 * Checks ring assembly on small squares and triples of points whose depths and areas can be worked
 * out by hand. Most cases go through assemble, which wraps owned rings in spans, and then test
 * ring counts, direction and leading vertices; the point test and the area sum are also called
 * directly.
 */
#include "orvanta/io/gis/polygons.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace orvanta::io {
namespace {

using Ring = std::vector<Vec3>;

Ring square(double x0, double y0, double size, bool ccw = true, double z = 0.0) {
    Ring r{{x0, y0, z}, {x0 + size, y0, z}, {x0 + size, y0 + size, z}, {x0, y0 + size, z}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

std::vector<Polygon> assemble(const std::vector<Ring>& rings) {
    std::vector<std::span<const Vec3>> parts(rings.begin(), rings.end());
    return assemble_polygons(parts);
}

// The repeated last vertex is dropped before the area is taken. A zero area fails for both
// directions, so collinear rings are compared vertex by vertex instead.
bool closed_with_orientation(const Ring& r, bool ccw) {
    if (r.size() < 2 || r.front() != r.back()) return false;
    const double s = twice_signed_area(std::span<const Vec3>(r).first(r.size() - 1));
    return ccw ? s > 0 : s < 0;
}

TEST(PolygonAssembly, OrientsAndClosesRings) {
    const auto one = assemble({square(0, 0, 10, false)});
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].size(), 1u);
    EXPECT_EQ(one[0][0].size(), 5u);
    EXPECT_TRUE(closed_with_orientation(one[0][0], true));
    // Reversal turns the list end for end: the former last vertex leads.
    EXPECT_EQ(one[0][0][0], square(0, 0, 10, false).back());

    const auto holed = assemble({square(0, 0, 10), square(2, 2, 2)});
    ASSERT_EQ(holed.size(), 1u);
    ASSERT_EQ(holed[0].size(), 2u);
    EXPECT_TRUE(closed_with_orientation(holed[0][0], true));
    EXPECT_TRUE(closed_with_orientation(holed[0][1], false));
}

TEST(PolygonAssembly, NestingDecidesExteriorsAndHoles) {
    // A > B > C > D: [A, B] and [C, D]; D is C's hole, not A's.
    const auto nested = assemble({square(0, 0, 100), square(10, 10, 80), square(20, 20, 60), square(30, 30, 40)});
    // The depths are 0, 1, 2 and 3. D's first vertex (30, 30) lies in A too, but 3 is not 0 + 1,
    // so A does not take it.
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0].size(), 2u);
    EXPECT_EQ(nested[0][1][0][0], 10.0);
    ASSERT_EQ(nested[1].size(), 2u);
    EXPECT_EQ(nested[1][0][0][0], 20.0);
    EXPECT_EQ(nested[1][1][0][0], 30.0);

    const auto disjoint = assemble({square(0, 0, 1), square(5, 5, 1)});
    ASSERT_EQ(disjoint.size(), 2u);
    EXPECT_EQ(disjoint[0][0][0][0], 0.0);
    EXPECT_EQ(disjoint[1][0][0][0], 5.0);
}

TEST(PolygonAssembly, OverlappingRingsAreKeptAsExteriors) {
    // Each first vertex lies inside the other square: both have depth 1 and no exterior holds them.
    const Ring a{{1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}};
    // The starting corners matter: if `a` began at (0, 0) it would have depth 0, and `b`, starting
    // inside it, would become its hole.
    const Ring b{{0.5, 0.5, 0}, {1.5, 0.5, 0}, {1.5, 1.5, 0}, {0.5, 1.5, 0}};
    std::vector<std::span<const Vec3>> parts{a, b};
    EXPECT_EQ(ring_depths(parts), (std::vector<std::uint64_t>{1, 1}));
    const auto out = assemble({a, b});
    ASSERT_EQ(out.size(), 2u);
    for (const Polygon& p : out) {
        ASSERT_EQ(p.size(), 1u);
        EXPECT_TRUE(closed_with_orientation(p[0], true));
    }
}

TEST(PolygonAssembly, DegenerateRingsAndHeights) {
    const Ring line{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
    // The cross products are all 0, so the area is not positive: the line is reversed as an
    // exterior, but keeps its order as a hole in the square below.
    const auto alone = assemble({line});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0][0], (Ring{{2, 2, 0}, {1, 1, 0}, {0, 0, 0}, {2, 2, 0}}));
    const auto hole = assemble({square(-5, -5, 20), line});
    ASSERT_EQ(hole[0].size(), 2u);
    EXPECT_EQ(hole[0][1], (Ring{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 0, 0}}));

    const auto high = assemble({square(0, 0, 1, false, 100.0)});
    for (const Vec3& v : high[0][0]) EXPECT_EQ(v[2], 100.0);
    // The area sum starts from -0.0: an empty ring gives negative zero.
    EXPECT_TRUE(std::signbit(twice_signed_area({})));
}

TEST(PointInRing, EvenOddCrossings) {
    const Ring r = square(0, 0, 10);
    // At y = 5 only the two vertical sides span the point. The side at x = 10 lies to its right
    // and the one at x = 0 does not: one crossing, so inside. From x = 15 there are none.
    EXPECT_TRUE(point_in_ring(r, 5, 5));
    EXPECT_FALSE(point_in_ring(r, 15, 5));
    EXPECT_FALSE(point_in_ring({}, 0, 0));
    // The single vertex is joined to itself, an edge with equal heights that can never be crossed.
    const Ring one{{1, 1, 0}};
    EXPECT_FALSE(point_in_ring(one, 0, 0));
}

}  // namespace
}  // namespace orvanta::io
