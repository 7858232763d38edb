#include "orvanta/blocks/surface_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Mesh;

TEST(SurfaceGrid, OneTriangle) {
    const SurfaceGrid g(Mesh::make({{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}, {{0, 1, 2}}));
    EXPECT_EQ(g.buckets_per_axis(), 1u);
    EXPECT_DOUBLE_EQ(*g.elevation_at(0.25, 0.25), 1.0 + 0.25 + 0.5);
    EXPECT_FALSE(g.elevation_at(0.75, 0.75));
    EXPECT_FALSE(g.elevation_at(2, 2));
    EXPECT_FALSE(g.elevation_at(std::nan(""), 0.5));
    EXPECT_DOUBLE_EQ(*g.elevation_at(1, 0), 2.0);  // on max x
    EXPECT_DOUBLE_EQ(*g.elevation_at(0.5 + 1e-13, 0.5), 2.5 + 1e-13);  // just past the edge still counts
}

TEST(SurfaceGrid, HighestSheetVerticalWallsAndFlatAxis) {
    // Two sheets over the unit square at z = 1 and z = 5, plus a vertical wall.
    const Mesh m = Mesh::make({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {0, 0, 9}},
                              {{0, 1, 2}, {3, 4, 5}, {0, 1, 6}});
    const SurfaceGrid g(m);
    EXPECT_EQ(g.triangle_count(), 2u);
    EXPECT_EQ(*g.elevation_at(0.2, 0.2), 5.0);
    const SurfaceGrid walls(Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 2}}));
    EXPECT_FALSE(walls.elevation_at(0.5, 0));
    EXPECT_THROW(SurfaceGrid(Mesh::make({{0, 0, 0}}, {})), BlocksError);
}

TEST(SurfaceGrid, MatchesAPlaneOverAGrid) {
    // A tilted plane over a 30 x 20 lattice, triangulated two ways per cell; every query inside
    // answers the plane.
    std::vector<core::Vec3> v;
    std::vector<core::Triangle> t;
    const int nx = 30, ny = 20;
    auto plane = [](double x, double y) { return 3.0 + 0.5 * x - 0.25 * y; };
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) v.push_back({double(i), double(j), plane(i, j)});
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const auto a = static_cast<std::uint32_t>(j * (nx + 1) + i), b = a + 1, c = a + nx + 1, d = c + 1;
            t.push_back({a, b, d});
            t.push_back({a, d, c});
        }
    const SurfaceGrid g(Mesh::make(v, t));
    EXPECT_EQ(g.buckets_per_axis(), 35u);  // ceil(sqrt(1200))
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> ux(0, nx), uy(0, ny);
    for (int k = 0; k < 2000; ++k) {
        const double x = ux(rng), y = uy(rng);
        const auto z = g.elevation_at(x, y);
        ASSERT_TRUE(z.has_value());
        EXPECT_NEAR(*z, plane(x, y), 1e-12);
    }
    EXPECT_NEAR(*g.elevation_at(nx, ny), plane(nx, ny), 1e-12);
}

TEST(SurfaceGrid, FanKeepsTheGridBoundedAndTheElevations) {
    // A cone drawn as one fan from its apex: every triangle's plan box spans a large share of the
    // plan, so the full grid would list each in hundreds of buckets.
    const std::uint32_t n = 6000;
    std::vector<Vec3> v{{0, 0, 1}};
    for (std::uint32_t k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        v.push_back({std::cos(a), std::sin(a), 0});
    }
    std::vector<core::Triangle> t;
    for (std::uint32_t k = 0; k < n; ++k) t.push_back({0, 1 + k, 1 + (k + 1) % n});
    const SurfaceGrid g(Mesh::make(v, t));
    EXPECT_LT(g.buckets_per_axis(), 78u);  // ceil(sqrt(6000)) a side
    // Inside the rim polygon the cone's elevation is 1 - r up to the chords' sag.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < 2000; ++k) {
        const double x = u(rng), y = u(rng), r = std::hypot(x, y);
        if (r > 0.999) continue;
        const auto z = g.elevation_at(x, y);
        ASSERT_TRUE(z) << k;
        EXPECT_NEAR(*z, 1 - r, 1e-6) << k;
    }
}

}  // namespace
}  // namespace orvanta::blocks
