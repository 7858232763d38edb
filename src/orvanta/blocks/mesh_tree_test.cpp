#include "orvanta/blocks/mesh_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/test_meshes.hpp"

namespace orvanta::blocks {
namespace {

using testing::box_mesh;
using testing::uv_sphere;
using core::Mesh;

Mesh strip(std::uint32_t n, double dy = 1.0) {
    // n separate unit triangles along x, each raised by dy in y extent.
    std::vector<Vec3> v;
    std::vector<core::Triangle> t;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto b = static_cast<std::uint32_t>(v.size());
        v.push_back({2.0 * i, 0, 0});
        v.push_back({2.0 * i + 1, 0, 0});
        v.push_back({2.0 * i, dy, 0});
        t.push_back({b, b + 1, b + 2});
    }
    return Mesh::make(v, t);
}

TEST(MeshDistanceTree, PointTriangleRegions) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    struct Case {
        Vec3 p;
        double d2;
    } cases[] = {
        {{0.2, 0.2, 0.0}, 0.0},    // on the face
        {{0.2, 0.2, 3.0}, 9.0},    // above the face
        {{-1, -1, 0}, 2.0},        // corner a
        {{2, -1, 0}, 2.0},         // corner b
        {{-1, 2, 0}, 2.0},         // corner c
        {{0.5, -2, 0}, 4.0},       // edge ab, in the plane: not the plane distance
        {{-3, 0.5, 4}, 25.0},      // edge ac
        {{1, 1, 0}, 0.5},          // edge bc
    };
    for (const auto& k : cases)
        EXPECT_NEAR(point_triangle_distance_squared(k.p, a, b, c), k.d2, 1e-15) << k.p[0] << "," << k.p[1];
}

TEST(MeshDistanceTree, BoxesIgnoreNaN) {
    const double nan = std::nan("");
    const auto boxes = triangle_bounding_boxes({{Vec3{nan, 1, 2}, Vec3{nan, 3, -1}, Vec3{nan, 2, 0}}});
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(boxes[0], (Box{inf, 1, -1, -inf, 3, 2}));
}

TEST(MeshDistanceTree, ShapeOfTheTree) {
    EXPECT_EQ(MeshDistanceTree(strip(4)).nodes().size(), 1u);
    const MeshDistanceTree five(strip(5));
    ASSERT_EQ(five.nodes().size(), 3u);
    EXPECT_EQ(five.nodes()[0].count, 0u);
    EXPECT_EQ(five.nodes()[1].count, 2u);
    EXPECT_EQ(five.nodes()[2].count, 3u);
    // Split along x (the long axis): the lower half holds the two leftmost triangles.
    std::vector<std::uint32_t> lower(five.permutation().begin(), five.permutation().begin() + 2);
    std::sort(lower.begin(), lower.end());
    EXPECT_EQ(lower, (std::vector<std::uint32_t>{0, 1}));
}

TEST(MeshDistanceTree, SplitAxisAndTies) {
    // Cube: equal extents, so the first split is along z; the lower half is the bottom faces and,
    // of the side faces whose keys tie, those with the lower numbers.
    const Mesh cube = box_mesh({0, 0, 0}, {1, 1, 1});
    const MeshDistanceTree tree(cube);
    std::vector<std::uint32_t> lower(tree.permutation().begin(), tree.permutation().begin() + 6);
    std::sort(lower.begin(), lower.end());
    EXPECT_EQ(lower, (std::vector<std::uint32_t>{0, 1, 4, 5, 6, 7}));

    // ex = ey > ez: split along y.
    std::vector<Vec3> v;
    std::vector<core::Triangle> t;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto b = static_cast<std::uint32_t>(v.size());
        const double s = i;
        v.push_back({s, 4 - s, 0});
        v.push_back({s + 1, 4 - s, 0});
        v.push_back({s, 5 - s, 0});
        t.push_back({b, b + 1, b + 2});
    }
    const MeshDistanceTree diag(Mesh::make(v, t));
    EXPECT_EQ(diag.nodes()[1].box[0], 3.0);  // lowest in y are the last two triangles, rightmost in x
}

TEST(MeshDistanceTree, ExactAgainstEveryTriangle) {
    const Mesh sphere = uv_sphere({10, -5, 3}, 4.0, 24, 48);
    const MeshDistanceTree tree(sphere);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-20, 20);
    for (int k = 0; k < 400; ++k) {
        Vec3 p{u(rng), u(rng), u(rng)};
        if (k == 0) p = {1e6, -1e6, 1e6};
        if (k == 1) p = sphere.vertices()[5];
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < sphere.triangles().size(); ++i) {
            const auto c = sphere.triangle_corners(i);
            best = std::min(best, point_triangle_distance_squared(p, c[0], c[1], c[2]));
        }
        EXPECT_EQ(tree.distance(p), std::sqrt(best)) << k;
    }
    EXPECT_EQ(tree.distance(sphere.vertices()[5]), 0.0);
}

TEST(MeshDistanceTree, Failures) {
    try {
        MeshDistanceTree tree(Mesh::make({{0, 0, 0}}, {}));
        FAIL();
    } catch (const BlocksError& e) {
        EXPECT_STREQ(e.what(), "Invalid mesh: mesh has no triangles");
    }
    const MeshDistanceTree tree(strip(3));
    EXPECT_EQ(tree.distance({std::nan(""), 0, 0}), std::numeric_limits<double>::infinity());
    // A degenerate triangle is kept and does not spoil the others.
    const MeshDistanceTree degenerate(Mesh::make({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 3}}));
    EXPECT_DOUBLE_EQ(degenerate.distance({0.25, 0.25, 2}), 2.0);
}

}  // namespace
}  // namespace orvanta::blocks
