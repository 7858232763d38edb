/*
 * Tests hole planning: the geometry of vertical and inclined holes, the order and names of nodes,
 * rounding, collars placed on a surface, and the refusal of bad parameters. Expected positions
 * follow from round spacings and angles, and small tolerances absorb the error of the sines and
 * cosines.
 */
#include "orvanta/drillholes/plan.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {
namespace {

using Targets = std::vector<std::array<double, 3>>;

// Offsets stay 0, so the grid origin falls on the smallest projected target coordinates.
PlanParams params(double spacing = 25, double dip = 90, double azimuth = 0, double rotation = 0) {
    PlanParams p;
    p.spacing_along = p.spacing_across = spacing;
    p.dip = dip;
    p.azimuth = azimuth;
    p.rotation = rotation;
    return p;
}

TEST(PlanHoles, VerticalHoleThroughTwoTargets) {
    const Targets t{{0, 0, 0}, {0, 0, -100}};
    // Both targets lie on one vertical line, so they share a node and give one hole.
    const auto holes = plan_holes(t, 0, -100, params());
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].name, "P0001");
    EXPECT_DOUBLE_EQ(holes[0].stations[1].depth, 100);
    EXPECT_NEAR(holes[0].stations[1].x, 0, 1e-12);
    EXPECT_NEAR(holes[0].stations[1].z, -100, 1e-12);
}

TEST(PlanHoles, InclinedHoleCollarsUpDipAndEndsAtTheTarget) {
    const Targets t{{0, 0, -100}};
    // At a dip of 45 towards the east the hole moves 100 east while it drops 100, so its collar
    // lies 100 west of the target.
    const auto holes = plan_holes(t, 0, -100, params(25, 45, 90));
    ASSERT_EQ(holes.size(), 1u);
    const auto& [c, e] = holes[0].stations;
    EXPECT_NEAR(c.x, -100, 1e-9);
    EXPECT_NEAR(c.y, 0, 1e-9);
    // Compared exactly, because without a surface the collar takes the top elevation unchanged.
    EXPECT_EQ(c.z, 0);
    EXPECT_NEAR(e.depth, 100 / std::sin(45 * 0.017453292519943295), 1e-9);
    EXPECT_NEAR(e.x, 0, 1e-9);
    EXPECT_NEAR(e.z, -100, 1e-9);
}

TEST(PlanHoles, NodesRunAcrossMajorAndNameCounterSkipsEmptyNodes) {
    // Rotation 0: along is north, across east. Column x=0 first (south to north), then x=25.
    const Targets t{{25, 0, -10}, {0, 25, -10}, {0, 0, -10}, {1, 1, -10}};
    const auto holes = plan_holes(t, 0, -10, params());
    ASSERT_EQ(holes.size(), 3u);
    EXPECT_EQ(holes[0].name, "P0001");
    EXPECT_NEAR(holes[0].stations[0].x, 0, 1e-12);
    EXPECT_NEAR(holes[0].stations[0].y, 0, 1e-12);
    EXPECT_NEAR(holes[1].stations[0].y, 25, 1e-12);
    EXPECT_NEAR(holes[2].stations[0].x, 25, 1e-12);
    // Rotation 90: along is east and across south, so the northern node comes first.
    const auto turned = plan_holes(Targets{{0, 0, -10}, {0, -25, -10}}, 0, -10, params(25, 90, 0, 90));
    ASSERT_EQ(turned.size(), 2u);
    EXPECT_NEAR(turned[0].stations[0].y, 0, 1e-9);
    EXPECT_NEAR(turned[1].stations[0].y, -25, 1e-9);
}

TEST(PlanHoles, HalfSpacingOffsetRoundsAwayFromZero) {
    PlanParams p = params(10);
    p.offset_along = 5;  // the target sits at -0.5 spacing: node -1, 5 south of it
    const auto holes = plan_holes(Targets{{0, 0, -1}}, 0, -1, p);
    ASSERT_EQ(holes.size(), 1u);
    // Node -1 lies at -1 x 10 + 5 = -5 on the north axis.
    EXPECT_NEAR(holes[0].stations[0].y, -5, 1e-12);
}

TEST(PlanHoles, SurfaceSlidesCollarsAndOffSurfaceNodesStayAtTop) {
    // The surface ends at x = 50, so the node at x = 100 finds no elevation and keeps the top.
    const SurfaceLookup flat = [](double x, double) -> std::optional<double> {
        if (x > 50) return std::nullopt;
        return 20.0;
    };
    const auto vertical = plan_holes(Targets{{0, 0, -10}, {100, 0, -10}}, 0, -10, params(), flat);
    ASSERT_EQ(vertical.size(), 2u);
    EXPECT_EQ(vertical[0].stations[0].z, 20);
    // From the surface at 20 down to the bottom at -10.
    EXPECT_DOUBLE_EQ(vertical[0].stations[1].depth, 30);
    EXPECT_EQ(vertical[1].stations[0].z, 0);
    const auto inclined = plan_holes(Targets{{0, 0, -10}}, 0, -10, params(25, 45, 90), flat);
    ASSERT_EQ(inclined.size(), 1u);
    // The collar moves back along the azimuth by 20 cot 45 from the node at (-10, 0).
    EXPECT_NEAR(inclined[0].stations[0].x, -30, 1e-9);
    EXPECT_EQ(inclined[0].stations[0].z, 20);
}

TEST(PlanHoles, NoLengthNoHole) {
    // Top and bottom are equal, so the length is 0 and the node is dropped.
    EXPECT_TRUE(plan_holes(Targets{{100, 200, 50}}, 50, 50, params()).empty());
}

TEST(PlanHoles, RefusesBadParametersInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Targets ok{{0, 0, 0}};
    struct Case {
        PlanParams p;
        Targets t;
        const char* text;
    };
    PlanParams bad_offset = params();
    bad_offset.offset_across = inf;
    PlanParams across0 = params();
    across0.spacing_across = 0;
    // Spacing is tested before dip, and dip before the finite values. The case with spacing -1 and
    // dip 0 breaks two rules and must report the spacing.
    const Case cases[] = {
        {params(0), ok, "Invalid collar data: spacing must be positive"},
        {params(-1, 0), ok, "Invalid collar data: spacing must be positive"},
        {params(nan), ok, "Invalid collar data: spacing must be positive"},
        {params(inf), ok, "Invalid collar data: spacing must be positive"},
        {across0, ok, "Invalid collar data: spacing must be positive"},
        {params(25, 0), ok, "Invalid collar data: dip must be in (0, 90]"},
        {params(25, 95), ok, "Invalid collar data: dip must be in (0, 90]"},
        {params(25, nan), ok, "Invalid collar data: dip must be in (0, 90]"},
        {bad_offset, ok, "Invalid collar data: targets, angles and offset must be finite"},
        {params(25, 90, inf), ok, "Invalid collar data: targets, angles and offset must be finite"},
        {params(), Targets{{inf, 0, 0}}, "Invalid collar data: targets, angles and offset must be finite"},
    };
    for (const Case& c : cases) {
        try {
            plan_holes(c.t, 0, -1, c.p);
            // Reached when plan_holes returns normally, which is a failure for these cases.
            ADD_FAILURE() << c.text;
        } catch (const DrillholeError& e) {
            EXPECT_EQ(e.kind(), DrillholeError::Kind::InvalidCollar);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The lone target sits on the grid origin, so its index is 0 / 5e-324 = 0 and the division
    // cannot overflow.
    EXPECT_EQ(plan_holes(ok, 0, -1, params(5e-324)).size(), 1u);  // a subnormal spacing passes
}

}  // namespace
}  // namespace orvanta::drillholes
