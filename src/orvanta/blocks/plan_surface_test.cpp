/*
 * Tests the plan surface and the two measurements made against it. Most inputs lie on a known
 * plane, so the expected values follow by hand. The rest reach the error messages and the fallback
 * for points with too few neighbours.
 */
#include "orvanta/blocks/plan_surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

TEST(PlanSurface, SquareAndFailures) {
    const auto m = build_plan_surface(std::vector<Vec3>{{0, 0, 1}, {1, 0, 2}, {1, 1, 3}, {0, 1, 5}});
    EXPECT_EQ(m.vertices().size(), 4u);
    EXPECT_EQ(m.triangles().size(), 2u);
    auto error = [](std::vector<Vec3> pts) -> std::string {
        try {
            build_plan_surface(pts);
        } catch (const BlocksError& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string flat = "Invalid mesh: a surface needs three points not on one line in plan";
    // Both sets differ in elevation but not usefully in plan: the first lies on one line, the
    // second on one position.
    EXPECT_EQ(error({{0, 0, 0}, {1, 1, 5}, {2, 2, 1}}), flat);
    EXPECT_EQ(error({{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}), flat);
    EXPECT_EQ(error({{0, 0, 0}, {1, 0, NAN}, {0, 1, 0}}), "Invalid mesh: points must be finite");
}

TEST(PlanSurface, ResidualsOnAPlaneAreZeroExceptWhereTheFitCannotBeExact) {
    // The fixed seed repeats the same points on each run with a given standard library.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 100);
    std::vector<Vec3> pts;
    for (int i = 0; i < 300; ++i) {
        const double x = u(rng), y = u(rng);
        pts.push_back({x, y, 2 * x + 3 * y + 1});
    }
    // A repeat of the first position: left out of the triangulation, measured against the surface.
    pts.push_back({pts[0][0], pts[0][1], pts[0][2] + 4});
    const auto r = plan_surface_residuals(pts);
    ASSERT_EQ(r.size(), pts.size());
    // The last point is left out here because it sits 4 above the plane.
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) EXPECT_NEAR(r[i], 0.0, 1e-9) << i;
    EXPECT_NEAR(r.back(), 4.0, 1e-9);
    // A hull point with only two neighbours gets their inverse-distance mean.
    const auto tri = plan_surface_residuals(std::vector<Vec3>{{0, 0, 0}, {2, 0, 4}, {0, 1, 10}});
    // The squared distances are 4 and 1, so the estimate is (1 + 10) / 1.25 = 8.8 and the residual
    // -8.8.
    EXPECT_NEAR(tri[0], 0.0 - (4.0 / 4 + 10.0 / 1) / (1.0 / 4 + 1.0), 1e-12);
}

TEST(PlanSurface, VerticalDistance) {
    // All four corners satisfy z = x, so either diagonal gives the same surface, and at x = 5 the
    // point at 8 is 3 above it.
    const auto m = build_plan_surface(std::vector<Vec3>{{0, 0, 0}, {10, 0, 10}, {10, 10, 10}, {0, 10, 0}});
    const auto d = vertical_distance_to_surface(m, std::vector<Vec3>{{5, 5, 8}, {20, 5, 0}, {NAN, 1, 1}});
    EXPECT_NEAR(d[0], 3.0, 1e-12);
    EXPECT_TRUE(std::isnan(d[1]));
    EXPECT_TRUE(std::isnan(d[2]));
}

}  // namespace
}  // namespace orvanta::blocks
