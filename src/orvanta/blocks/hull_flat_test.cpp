#include "orvanta/blocks/hull.hpp"

#include <gtest/gtest.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/core/predicates.hpp"
#include "orvanta/blocks/hull_test_clouds.hpp"

namespace orvanta::blocks::hull_testing {
namespace {

// Points within the tolerance of a box's edges or faces are not vertices, whether or not the box is
// turned: every vertex left more than the tolerance outside the hull of the others.
TEST(ConvexHull, PointsOnTheEdgesAndFacesOfABoxAreNotVertices) {
    for (const bool edges : {true, false})
        for (const std::size_t n : {std::size_t{100000}, std::size_t{300000}})
            for (const bool turn : {false, true}) {
                if (!edges && n > 100000) continue;
                std::vector<Vec3> pts = noisy_box(n, n + edges, edges);
                if (turn)
                    for (Vec3& p : pts) p = turned(p);
                const core::Mesh m = build_convex_hull(pts);
                EXPECT_EQ(m.vertices().size(), 8u) << edges << " " << n << " " << turn;
                EXPECT_EQ(m.triangles().size(), 12u);
                expect_hull_of(pts, m, n / 50000);
            }
}

TEST(ConvexHull, FlatVerticesOfALargeHullAreRemoved) {
    const std::vector<Vec3> pts = dome_on_box(7);
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_GT(m.vertices().size(), 10000u);
    std::size_t low = 0;
    for (const Vec3& v : m.vertices()) low += v[2] <= 1;
    EXPECT_EQ(low, 8u);
    expect_hull_of(pts, m, 97);
}

}  // namespace
}  // namespace orvanta::blocks::hull_testing
