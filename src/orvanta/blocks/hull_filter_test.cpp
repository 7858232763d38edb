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

// Points strictly inside the hull of the extreme points are left out before the hull is begun, and
// rows are read where they lie: any stride, any byte address.
TEST(ConvexHull, OnlyPointsThatCanBeOnTheHullAreKept) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> pts(100000);
    for (auto& p : pts) p = {1000 * u(rng), 600 * u(rng), 300 * u(rng)};
    const HullCloud kept = hull_candidates({reinterpret_cast<const char*>(pts.data()), pts.size(), 24, 8, 3});
    EXPECT_LT(kept.points.size(), pts.size() / 20);
    const core::Mesh m = build_convex_hull(pts);
    expect_hull_of(pts, m);
    // Kept in input order, every vertex among them.
    std::size_t at = 0;
    for (const Vec3& p : kept.points) {
        while (at < pts.size() && pts[at] != p) ++at;
        ASSERT_LT(at++, pts.size());
    }
    for (const Vec3& v : m.vertices()) EXPECT_NE(std::find(kept.points.begin(), kept.points.end(), v), kept.points.end());
    // A table of five columns, its rows one byte off the alignment of a double, the coordinates in
    // columns 4, 2 and 0.
    std::vector<char> table(pts.size() * 40 + 1);
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (int j = 0; j < 3; ++j) std::memcpy(&table[1 + i * 40 + 32 - 16 * j], &pts[i][j], 8);
    const HullCloud odd = hull_candidates({table.data() + 1 + 32, pts.size(), 40, -16, 3});
    EXPECT_TRUE(odd.points == kept.points);
    const core::Mesh from_table = build_convex_hull(HullCloud{odd.points});
    EXPECT_TRUE(from_table.vertices() == m.vertices());
    EXPECT_TRUE(from_table.triangles() == m.triangles());
    // Two columns are a flat cloud.
    try {
        build_convex_hull(hull_candidates({reinterpret_cast<const char*>(pts.data()), pts.size(), 24, 8, 2}));
        FAIL() << "no error";
    } catch (const BlocksError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid mesh: points are collinear or coplanar");
    }
}

// A thin noisy shell and shells of lattice points, one of them cut flat at top and bottom: the extreme
// points' polytope lies far inside each, so most of their points are left out by the hull of a sample
// of them; the lattice points lie on its faces and along its edges in many places. Every point left out
// lies inside the hull (every point is tested, exactly), and the same points are kept for an exact
// translate and on one thread as on many.
TEST(ConvexHull, ShellsKeepFewPoints) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(0.99, 1.01);
    std::vector<Vec3> thin = on_sphere(150000, 31);
    // On a grid of 2^-24, so that the translate below is exact.
    for (Vec3& p : thin) {
        const double r = u(rng);
        for (double& x : p) x = std::ldexp(std::round(std::ldexp(x * r, 24)), -24);
    }
    std::vector<Vec3> lattice, cut;
    for (int i = -66; i <= 66; ++i)
        for (int j = -66; j <= 66; ++j)
            for (int k = -66; k <= 66; ++k) {
                const int r2 = i * i + j * j + k * k;
                if (r2 >= 60 * 60 && r2 <= 63 * 63) lattice.push_back({double(i), double(j), double(k)});
                if (r2 >= 62 * 62 && r2 <= 66 * 66 && std::abs(k) <= 50) cut.push_back({double(i), double(j), double(k)});
            }
    std::shuffle(lattice.begin(), lattice.end(), rng);
    std::shuffle(cut.begin(), cut.end(), rng);
    const Vec3 shift{500000.0, 7000000.0, 300.0};
    for (const auto& [name, pts] : {std::pair{"thin shell", thin}, {"lattice shell", lattice}, {"lattice shell cut flat", cut}}) {
        SCOPED_TRACE(name);
        const HullCloud kept = candidates_of(pts);
        EXPECT_LT(kept.points.size(), pts.size() / 4) << pts.size();
        const core::Mesh m = build_convex_hull(HullCloud{kept.points});
        expect_hull_of(pts, m);
        std::vector<Vec3> moved = pts;
        for (Vec3& p : moved)
            for (int a = 0; a < 3; ++a) p[a] += shift[a];
        const HullCloud far = candidates_of(moved);
        ASSERT_EQ(far.points.size(), kept.points.size());
        for (std::size_t k = 0; k < far.points.size(); ++k)
            for (int a = 0; a < 3; ++a) ASSERT_EQ(far.points[k][a], kept.points[k][a] + shift[a]);
        // Clang 14 cannot capture a structured binding in a lambda.
        const std::vector<Vec3>& cloud = pts;
        const HullCloud one = [&] {
            tbb::task_arena arena(1);
            return arena.execute([&] { return candidates_of(cloud); });
        }();
        EXPECT_TRUE(one.points == kept.points);
    }
}

}  // namespace
}  // namespace orvanta::blocks::hull_testing
