/*
 * Checks build_outline through ring counts, plan areas and error texts. One helper turns a thrown
 * BlocksError into its message; the other reduces a ring to a signed area, so one number covers
 * both its extent and its direction. The cases go from a plain hull to a concave ring, then to
 * buffers, and end with bad inputs.
 */
#include "orvanta/blocks/outline.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

// Only BlocksError is caught, so an exception of another type escapes and fails the test. The
// returned "no error" matches none of the expected messages.
std::string outline_error(std::span<const Vec3> pts, std::optional<double> max_edge, double buffer = 0.0) {
    try {
        build_outline(pts, max_edge, buffer, std::nullopt);
    } catch (const BlocksError& e) {
        EXPECT_EQ(e.kind(), BlocksError::Kind::Outline);
        return e.what();
    }
    return "no error";
}

// Shoelace sum over the edges, with the modulo closing the ring from its last vertex to its first.
// The result is positive for a counter-clockwise ring and negative for a clockwise one.
double plan_area(const std::vector<Vec3>& ring) {
    double a = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Vec3& p = ring[i];
        const Vec3& q = ring[(i + 1) % ring.size()];
        a += p[0] * q[1] - p[1] * q[0];
    }
    return a / 2;
}

// Points on a 1-spaced grid filling a C: the 10 x 10 square without its right middle (x > 3, 3 < y < 7).
std::vector<Vec3> c_shape() {
    std::vector<Vec3> pts;
    for (int x = 0; x <= 10; ++x)
        for (int y = 0; y <= 10; ++y)
            if (!(x > 3 && y > 3 && y < 7)) pts.push_back({double(x), double(y), 2.0 + 0.1 * x});
    return pts;
}

TEST(Outline, SquareGivesOneCounterClockwiseRingAtTheMeanElevation) {
    // The fifth point lies inside the square, so it must add no vertex. The five elevations sum to
    // 15, which gives the mean of 3.
    const std::vector<Vec3> sq{{0, 0, 1}, {4, 0, 2}, {4, 4, 3}, {0, 4, 6}, {1, 2, 3}};
    const auto rings = build_outline(sq, std::nullopt, 0.0, std::nullopt);
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 4u);
    EXPECT_NEAR(plan_area(rings[0]), 16.0, 1e-12);
    for (const Vec3& p : rings[0]) EXPECT_NEAR(p[2], 3.0, 1e-12);
    // The tilted frame (90, 0) is the plan frame up to rounding.
    const auto tilted = build_outline(sq, std::nullopt, 0.0, std::array<double, 2>{90.0, 0.0});
    EXPECT_NEAR(std::fabs(plan_area(tilted[0])), 16.0, 1e-9);
}

TEST(Outline, ConcaveRingFollowsTheInsideOfTheC) {
    const auto pts = c_shape();
    // An edge limit of 100 is longer than the square's diagonal of about 14.1, so nothing is
    // opened and the hull's full area remains.
    const auto convex = build_outline(pts, 100.0, 0.0, std::nullopt);
    EXPECT_NEAR(plan_area(convex[0]), 100.0, 1e-9);
    // The limit of 1.5 lies above the cell diagonal of about 1.41 and below the 4 units between
    // the two arms, so the filled cells stay and the mouth opens.
    const auto concave = build_outline(pts, 1.5, 0.0, std::nullopt);
    ASSERT_EQ(concave.size(), 1u);
    // The mouth (x in (3, 10], y in (3, 7)) is opened: 100 minus the 7 x 2 cells between y = 4 and 6,
    // give or take the diagonal cells at its edges.
    EXPECT_LT(plan_area(concave[0]), 100.0 - 7 * 2 + 1e-9);
    // The lower bound takes away the whole mouth, 7 wide and 4 high, so the area has to fall
    // between 72 and 86.
    EXPECT_GT(plan_area(concave[0]), 100.0 - 7 * 4 - 1e-9);
    EXPECT_GT(plan_area(concave[0]), 0.0);
}

TEST(Outline, BufferGrowsAndShrinks) {
    const std::vector<Vec3> sq{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    const auto grown = build_outline(sq, std::nullopt, 2.0, std::nullopt);
    ASSERT_EQ(grown.size(), 1u);
    // The sides add 4 * 10 * 2 = 80 and the four rounded corners together a circle of radius 2,
    // about 12.57. The tolerance leaves room for arcs drawn as short segments.
    EXPECT_NEAR(std::fabs(plan_area(grown[0])), 100 + 4 * 10 * 2 + M_PI * 4, 0.05);
    const auto shrunk = build_outline(sq, std::nullopt, -2.0, std::nullopt);
    // Each side moves in by 2, which leaves a 6 x 6 square.
    EXPECT_NEAR(std::fabs(plan_area(shrunk[0])), 36.0, 1e-9);
}

TEST(Outline, FailuresInTheirOrder) {
    const std::vector<Vec3> line{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
    const std::vector<Vec3> sq{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    EXPECT_EQ(outline_error(line, std::nullopt), "an outline needs three points not on one line");
    // These points are also on one line, so the message shows that max_edge is checked before the
    // shape. The NAN point further down, given with a max_edge of 0, shows that finiteness comes
    // earlier still.
    EXPECT_EQ(outline_error(line, 0.0), "max_edge must be positive");
    EXPECT_EQ(outline_error(line, -1.0), "max_edge must be positive");
    EXPECT_EQ(outline_error(line, std::nan("")), "max_edge must be positive");
    EXPECT_EQ(outline_error(std::vector<Vec3>{{0, 0, NAN}}, 0.0), "points and buffer must be finite");
    EXPECT_EQ(outline_error(sq, std::nullopt, INFINITY), "points and buffer must be finite");
    EXPECT_EQ(outline_error(sq, std::nullopt, -50.0), "a buffer of -50 erases the outline");
    // The square is 10 wide, so an inward offset of more than 5 leaves nothing.
    EXPECT_EQ(outline_error(sq, std::nullopt, -5.5), "a buffer of -5.5 erases the outline");
    EXPECT_EQ(outline_error({}, std::nullopt), "an outline needs three points not on one line");
}

}  // namespace
}  // namespace orvanta::blocks
