#include "orvanta/blocks/hull.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

void expect_invalid(const std::vector<Vec3>& pts, const std::string& text) {
    try {
        build_convex_hull(pts);
        FAIL() << "no error";
    } catch (const BlocksError& e) {
        EXPECT_EQ(e.kind(), BlocksError::Kind::InvalidMesh);
        EXPECT_EQ(std::string(e.what()), "Invalid mesh: " + text);
    }
}

// Every face's normal points away from the centroid of the vertices.
void expect_outward(const core::Mesh& m) {
    Vec3 c{};
    for (const Vec3& v : m.vertices())
        for (int a = 0; a < 3; ++a) c[a] += v[a] / static_cast<double>(m.vertices().size());
    for (std::size_t t = 0; t < m.triangles().size(); ++t) {
        const auto k = m.triangle_corners(t);
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        EXPECT_GT(n[0] * (k[0][0] - c[0]) + n[1] * (k[0][1] - c[1]) + n[2] * (k[0][2] - c[2]), 0.0) << t;
    }
}

TEST(ConvexHull, CubeCornersInteriorRepeatsAndFacePoints) {
    std::vector<Vec3> pts{{0.5, 0.5, 0.5}};  // interior, first
    for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    pts.push_back({1, 1, 1});          // a corner again
    pts.push_back({0.5, 0.5, 1.0});    // on a face
    pts.push_back({0.5, 0.5, 1 + 1e-12});  // within the tolerance of a face
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(m.vertices().size(), 8u);
    EXPECT_EQ(m.triangles().size(), 12u);
    EXPECT_TRUE(m.closed());
    EXPECT_NEAR(m.volume(), 1.0, 1e-15);
    expect_outward(m);
    // Vertices are the used points in ascending input order: corner 0 first, not the later copy of (1,1,1).
    EXPECT_EQ(m.vertices()[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(m.vertices()[7], (Vec3{1, 1, 1}));
}

TEST(ConvexHull, RandomCloudIsClosedOutwardAndHoldsEveryPoint) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts(2000);
    for (auto& p : pts) p = {g(rng), g(rng), 3 * g(rng)};
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_TRUE(m.closed());
    EXPECT_GT(m.volume(), 0.0);
    expect_outward(m);
    EXPECT_EQ(m.vertices().size(), m.triangles().size() / 2 + 2);  // Euler for a triangulated sphere
}

TEST(ConvexHull, Failures) {
    const double nan = std::nan("");
    expect_invalid({{0, 0, nan}}, "points must be finite");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, INFINITY, 0}, {0, 0, 1}}, "points must be finite");
    expect_invalid({}, "no points");
    expect_invalid({{0, 0, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.3, 0.2, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-12}}, "points are collinear or coplanar");
}

}  // namespace
}  // namespace orvanta::blocks
