#include "orvanta/blocks/hull.hpp"

#include <gtest/gtest-spi.h>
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

TEST(ConvexHull, CubeCornersInteriorRepeatsAndFacePoints) {
    std::vector<Vec3> pts{{0.5, 0.5, 0.5}};  // interior, first
    for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    pts.push_back({1, 1, 1});          // a corner again
    pts.push_back({0.5, 0.5, 1.0});    // on a face
    pts.push_back({0.5, 1.0, 1.0});    // on an edge
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(m.vertices().size(), 8u);
    EXPECT_EQ(m.triangles().size(), 12u);
    EXPECT_NEAR(m.volume(), 1.0, 1e-15);
    expect_outward(m);
    expect_hull_of(pts, m);
    // Vertices are the used points in ascending input order: corner 0 first, not the later copy of (1,1,1).
    EXPECT_EQ(m.vertices()[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(m.vertices()[7], (Vec3{1, 1, 1}));
    // A shuffled grid through a box: of all the points on its flat faces and straight edges, only the
    // eight corners are vertices.
    std::vector<Vec3> grid;
    for (int i = 0; i <= 12; ++i)
        for (int j = 0; j <= 12; ++j)
            for (int k = 0; k <= 12; ++k) grid.push_back({i * 0.5, j * 2.0, k * 0.125});
    std::shuffle(grid.begin(), grid.end(), std::mt19937_64(3));
    const core::Mesh box = build_convex_hull(grid);
    EXPECT_EQ(box.vertices().size(), 8u);
    expect_hull_of(grid, box);
    // A point is on the hull only where it lies more than the tolerance (1e-9 of the distance from the
    // point of least x to the farthest, sqrt(3) here) above the others' hull.
    pts.push_back({0.5, 0.5, 1 + 1e-12});
    const core::Mesh within = build_convex_hull(pts);
    EXPECT_EQ(within.vertices().size(), 8u);
    pts.back()[2] = 1 + 2e-9;
    const core::Mesh raised = build_convex_hull(pts);
    EXPECT_EQ(raised.vertices().size(), 9u);
    expect_hull_of(pts, raised);
}

// The messages of the failures `check` reports, which do not fail this test.
template <class Check>
std::string failures_of(Check&& check) {
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check();
    }
    std::string all;
    for (int i = 0; i < results.size(); ++i) all += std::string(results.GetTestPartResult(i).message()) + "\n";
    return all;
}

TEST(ConvexHull, TheHullCheckFindsWhatLiesOutside) {
    // The check passes over boxes of points; what lies outside must still be found, just beyond the
    // tolerance or far away, and a vertex above a face of a dented mesh.
    const std::vector<Vec3> pts = on_sphere(4000, 21);
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(failures_of([&] { expect_hull_of(pts, m); }), "");
    const double tau = tolerance_of(pts);
    for (const double out : {3 * tau, 1e3}) {
        std::vector<Vec3> more = pts;
        const Vec3 d = more[17];
        const double r = norm(d);
        more.push_back({d[0] * (r + out) / r, d[1] * (r + out) / r, d[2] * (r + out) / r});
        const std::string failures = failures_of([&] { expect_hull_of(more, m); });
        EXPECT_NE(failures.find("points more than the tolerance above a face"), std::string::npos) << out;
        EXPECT_EQ(failures.find("vertices above a face"), std::string::npos) << out;
    }
    std::vector<Vec3> vertices = m.vertices();
    std::vector<Vec3> dented = pts;
    const Vec3 v = vertices[5];
    vertices[5] = {0.1 * v[0], 0.1 * v[1], 0.1 * v[2]};
    std::replace(dented.begin(), dented.end(), v, vertices[5]);
    const core::Mesh inward = core::Mesh::make(vertices, m.triangles());
    EXPECT_NE(failures_of([&] { expect_hull_of(dented, inward); }).find("vertices above a face"), std::string::npos);

    // A tetrahedron whose face (1, 0, 3) has a normal that loses its x part to products in the
    // subnormal range, a loss that a point's reach of 2^100 along x lifts above every fixed floor: the
    // point lies 2^80 above the plane, the tolerance 2^71. It is half the cloud, in boxes of its own.
    // (Each face starts at a wide corner, which the mesh's test of needles measures.)
    const double w = 0x1p-540, far = 0x1p100;
    const std::vector<Vec3> corners{{0x1p-520, w, 0}, {0, 0, 0}, {far, 0, 0}, {0, 0, -w}};
    const core::Mesh tiny = core::Mesh::make(corners, {{1, 0, 3}, {1, 2, 0}, {1, 3, 2}, {3, 0, 2}});
    std::vector<Vec3> cloud = corners;
    cloud.resize(16, corners[2]);
    cloud.resize(32, {-far, -0x1p65, 0});
    EXPECT_NE(failures_of([&] { expect_hull_of(cloud, tiny); }).find("points more than the tolerance above a face"),
              std::string::npos);
}

TEST(ConvexHull, TheHullCheckPassesOverNoBoxWithAPointItCounts) {
    // The count over the boxes the check does not pass over against the count over every point, the
    // heights exact: points in each face's plane as they round (each repeated, so that boxes of one point
    // lie within rounding of the plane) and scattered about it, at unit size, at survey offsets, tiny
    // faces with far points (the normal's products round in the subnormal range, and far points multiply
    // what they lose) and sizes where the heights' terms overflow.
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto expect_counts_alike = [](const std::array<Vec3, 3>& k, const std::vector<Vec3>& pts) {
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const double area2 =
            norm({e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]});
        std::vector<std::size_t> order(pts.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const BoxTree tree(pts, order);
        for (const double height : {0.0, 1e-9 * area2}) {
            const auto above = [&](const Vec3& p) {
                const double o = core::detail::orient3d_exact(k[0].data(), k[1].data(), k[2].data(), p.data());
                return height == 0 ? o < 0 : -o > height;
            };
            std::size_t all = 0;
            for (const Vec3& p : pts) all += above(p);
            EXPECT_EQ(tree.count_above(k, height, above), all) << height;
        }
    };
    struct Row {
        double size, reach;
        Vec3 at;
    };
    for (const Row& row : {Row{1, 1, {0, 0, 0}}, Row{1, 1e3, {4.5e5, 6.9e6, 1200}}, Row{0x1p-530, 0x1p90, {0, 0, 0}},
                           Row{0x1p335, 0x1p356, {0, 0, 0}}}) {
        SCOPED_TRACE(row.size);
        for (int trial = 0; trial < 100; ++trial) {
            std::array<Vec3, 3> k;
            for (Vec3& c : k)
                c = {row.at[0] + row.size * u(rng), row.at[1] + row.size * u(rng), row.at[2] + row.size * u(rng)};
            const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
            const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
            const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
            const double length = norm(n);  // 0 where its squares underflow
            std::vector<Vec3> pts;
            for (int i = 0; i < 8; ++i) {
                // In the plane, or within a thousandth of the second height, 1e-9 off it.
                const double a = row.reach / row.size * u(rng), b = row.reach / row.size * u(rng);
                const double up = i % 2 && length > 0 ? 1e-9 * (1 + 1e-3 * u(rng)) / length : 0.0;
                Vec3 q;
                for (int c = 0; c < 3; ++c) q[c] = k[0][c] + a * e1[c] + b * e2[c] + up * n[c];
                pts.insert(pts.end(), 17, q);
            }
            for (int i = 0; i < 64; ++i)
                pts.push_back(
                    {k[0][0] + row.reach * u(rng), k[0][1] + row.reach * u(rng), k[0][2] + row.reach * u(rng)});
            expect_counts_alike(k, pts);
        }
    }
    // A point above a face whose height has a term beyond the largest double, to -inf, the others within.
    const double s = 0x1p250;
    std::vector<Vec3> pts(17, Vec3{2 * s, -s, -s});
    pts.resize(34, Vec3{-0x1p521, 0x1.8p520, 0x1.8p520});
    expect_counts_alike({Vec3{2 * s, -s, -s}, Vec3{-s, 2 * s, -s}, Vec3{-s, -s, 2 * s}}, pts);
}

TEST(ConvexHull, RandomCloudIsClosedOutwardAndHoldsEveryPoint) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts(2000);
    for (auto& p : pts) p = {g(rng), g(rng), 3 * g(rng)};
    const core::Mesh m = build_convex_hull(pts);
    expect_outward(m);
    expect_hull_of(pts, m);
    EXPECT_EQ(m.vertices().size(), m.triangles().size() / 2 + 2);  // Euler for a triangulated sphere
}

TEST(ConvexHull, Failures) {
    const double nan = std::nan("");
    expect_invalid({{0, 0, nan}}, "points must be finite");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, INFINITY, 0}, {0, 0, 1}}, "points must be finite");
    expect_invalid({}, "no points");
    // A cloud handed over already gathered is checked alike.
    for (const auto& [cloud, text] : {std::pair{HullCloud{}, "no points"},
                                      std::pair{HullCloud{{{0, 0, 0}, {1, 0, 0}, {0, 1, nan}, {0, 0, 1}}}, "points must be finite"}}) {
        try {
            build_convex_hull(cloud);
            ADD_FAILURE() << "no error";
        } catch (const BlocksError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid mesh: ") + text);
        }
    }
    expect_invalid({{0, 0, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.3, 0.2, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-12}}, "points are collinear or coplanar");
    // Flat or straight within the tolerance, however many points.
    expect_invalid(slab(5000, 1, 1e-10), "points are collinear or coplanar");
    std::vector<Vec3> line = slab(5000, 2, 1e-11);
    for (auto& p : line) p = {p[0], p[0] + 1e-11 * p[1], p[2]};
    expect_invalid(line, "points are collinear or coplanar");
}

// Slabs from a thousand down to a few tolerances thick were refused, or came back with points above a
// face, where the tolerance could not tell their nearly parallel faces apart.
TEST(ConvexHull, ThinSlabsAreBuilt) {
    for (const auto& [thickness, n, seeds] :
         {std::tuple{1e-6, 10000, 5}, {1e-7, 1000, 5}, {1e-8, 1000, 3}, {5e-9, 1000, 3}}) {
        for (int seed = 0; seed < seeds; ++seed) {
            SCOPED_TRACE(::testing::Message() << thickness << " seed " << seed);
            const std::vector<Vec3> pts = slab(static_cast<std::size_t>(n), static_cast<std::uint64_t>(seed), thickness);
            expect_hull_of(pts, build_convex_hull(pts));
        }
    }
}

// Points on the two faces of a slab 1e-8 thick, turned: a face of the hull once had a point 256
// tolerances above it.
TEST(ConvexHull, TurnedThinSlabHoldsEveryPoint) {
    for (std::uint64_t seed : {3, 4, 5}) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::normal_distribution<double> g;
        // A random rotation: three normal vectors made orthonormal.
        std::array<Vec3, 3> q;
        for (auto& r : q) r = {g(rng), g(rng), g(rng)};
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < a; ++b) {
                const double c = dot(q[a], q[b]);
                for (int k = 0; k < 3; ++k) q[a][k] -= c * q[b][k];
            }
            const double len = norm(q[a]);
            for (int k = 0; k < 3; ++k) q[a][k] /= len;
        }
        std::vector<Vec3> pts(1000);
        for (auto& p : pts) {
            const Vec3 s{u(rng), u(rng), (u(rng) < 0.5 ? 0.0 : 1e-8)};
            p = {dot(q[0], s), dot(q[1], s), dot(q[2], s)};
        }
        SCOPED_TRACE(seed);
        expect_hull_of(pts, build_convex_hull(pts));
    }
}

// A point just outside a face near one of its corners gives faces with one corner far thinner than the
// mesh's test of degenerate triangles; one nearly on an edge gives a face thin at every corner, whose
// middle corner lies well within the tolerance of the surface without it.
TEST(ConvexHull, NeedlesAndFlatCornersMakeAClosedMesh) {
    // Points beside a corner are vertices only where they lie more than the tolerance (1.4e-9) out.
    for (const auto& [off, count] : {std::pair{1e-11, 4u}, std::pair{1e-8, 6u}}) {
        const std::vector<Vec3> needle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, off, off}, {1, off, 0}};
        const core::Mesh m = build_convex_hull(needle);
        EXPECT_EQ(m.vertices().size(), count);
        expect_hull_of(needle, m);
    }
    const std::vector<Vec3> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, -1e-13, 0}};
    const core::Mesh h = build_convex_hull(flat);
    EXPECT_EQ(h.vertices().size(), 4u);
    EXPECT_TRUE(h.closed());
    expect_no_repeated_corner(h);
}

// A 10 cm cloud at projected coordinates, on a grid of 2^-24 so that the translate is exact: the hull
// is the same.
TEST(ConvexHull, SmallCloudFarFromTheOriginAsAtTheOrigin) {
    std::mt19937_64 rng(10);
    std::uniform_int_distribution<int> u(0, 1677721);  // 0.1 m in steps of 2^-24
    std::vector<Vec3> near(3000), far(3000);
    const Vec3 shift{500000.0, 7000000.0, 300.0};
    for (std::size_t k = 0; k < near.size(); ++k) {
        for (int a = 0; a < 3; ++a) near[k][a] = std::ldexp(double(u(rng)), -24);
        for (int a = 0; a < 3; ++a) far[k][a] = near[k][a] + shift[a];
    }
    const core::Mesh at_origin = build_convex_hull(near), away = build_convex_hull(far);
    expect_hull_of(far, away);
    EXPECT_TRUE(away.triangles() == at_origin.triangles());
    ASSERT_EQ(away.vertices().size(), at_origin.vertices().size());
    for (std::size_t k = 0; k < away.vertices().size(); ++k)
        for (int a = 0; a < 3; ++a) ASSERT_EQ(away.vertices()[k][a], at_origin.vertices()[k][a] + shift[a]);
}

// Clouds of any size build alike: at 1e-150 and 1e150 the flatness test and the orientation tests
// once under- or overflowed, refusing the cloud as flat or losing points. A power of two keeps every
// sign, so the hull is the same triangles on the same points.
TEST(ConvexHull, TinyAndHugeCloudsAsAtUnitSize) {
    const std::vector<Vec3> unit = on_dented_body(4000, 6);
    const core::Mesh at_unit = build_convex_hull(unit);
    for (const int power : {-500, -340, 340, 500}) {
        SCOPED_TRACE(power);
        std::vector<Vec3> pts = unit;
        for (auto& p : pts)
            for (double& x : p) x = std::ldexp(x, power);
        const core::Mesh m = build_convex_hull(pts);
        ASSERT_TRUE(m.closed());
        EXPECT_TRUE(m.triangles() == at_unit.triangles());
        ASSERT_EQ(m.vertices().size(), at_unit.vertices().size());
        for (std::size_t k = 0; k < m.vertices().size(); ++k)
            for (int a = 0; a < 3; ++a) ASSERT_EQ(m.vertices()[k][a], std::ldexp(at_unit.vertices()[k][a], power));
        // Still refused when flat within the tolerance, at any size.
        std::vector<Vec3> flat = slab(2000, 7, 1e-10);
        for (auto& p : flat)
            for (double& x : p) x = std::ldexp(x, power);
        expect_invalid(flat, "points are collinear or coplanar");
    }
}

// Clouds whose points mostly lie on the hull, in random and in sweeping order, with coplanar and
// repeated points and points within the tolerance of the surface.
TEST(ConvexHull, EveryPointInsideOnManyShapes) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::pair<const char*, std::vector<Vec3>>> clouds;
    clouds.push_back({"sphere", on_sphere(8000, 3)});
    std::vector<Vec3> swept = clouds.back().second;
    std::sort(swept.begin(), swept.end(), [](const Vec3& a, const Vec3& b) { return a[2] < b[2]; });
    clouds.push_back({"sphere swept by height", swept});
    clouds.push_back({"sphere within the tolerance", on_sphere(8000, 4, 3e-9)});
    clouds.push_back({"dented body", on_dented_body(6000, 2)});
    {
        std::vector<Vec3> pts(20000);
        for (auto& p : pts) p = {u(rng) * 1e3 + 4.5e5, u(rng) * 1e3 + 6.9e6, u(rng) * 50.0 + 1200.0};
        clouds.push_back({"box far from the origin", pts});
    }
    {
        // A grid on the faces of a box and through it: coplanar points everywhere.
        std::vector<Vec3> pts;
        for (int i = 0; i <= 20; ++i)
            for (int j = 0; j <= 20; ++j)
                for (int k = 0; k <= 20; ++k) pts.push_back({i * 0.05, j * 0.1, k * 0.025});
        std::shuffle(pts.begin(), pts.end(), rng);
        clouds.push_back({"grid", pts});
    }
    {
        // Repeats of hull points, and a cylinder whose caps and side hold many coplanar points.
        std::vector<Vec3> pts = on_sphere(3000, 5);
        for (std::size_t k = 0; k < 3000; k += 3) pts.push_back(pts[k]);
        for (int k = 0; k < 4000; ++k) {
            const double a = 6.283185307179586 * (k % 200) / 200;
            pts.push_back({std::cos(a), std::sin(a), double(k / 200 % 2) * 2.0 + 0.5});
        }
        std::shuffle(pts.begin(), pts.end(), rng);
        clouds.push_back({"repeats and a cylinder", pts});
    }
    for (const auto& [name, pts] : clouds) {
        SCOPED_TRACE(name);
        expect_hull_of(pts, build_convex_hull(pts));
    }
}

// A large dented body, most of its points on the hull: every face convex against its neighbours, and a
// sample of the points inside.
TEST(ConvexHull, LargeDentedBody) {
    const std::vector<Vec3> pts = on_dented_body(200000, 1);
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(m.vertices().size(), m.triangles().size() / 2 + 2);
    expect_hull_of(pts, m, 997);
}

// A cube's corners and points within 1e-14 outside one edge, turned: faces flat at every corner keep
// being made, and their middle points dropped, round after round. Every point lies inside the hull or
// within the tolerance of its surface, its height worked from the exact determinant.
TEST(ConvexHull, PointsCrowdingAnEdgeStayWithinTheTolerance) {
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    for (int i = 0; i < 6000; ++i) pts.push_back({u(rng), -1e-14 * u(rng), -1e-14 * u(rng)});
    // A rotation from a random unit quaternion.
    double q[4] = {g(rng), g(rng), g(rng), g(rng)};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& c : q) c /= len;
    const auto [w, x, y, z] = q;
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (Vec3& p : pts) p = {dot(Vec3{r[0][0], r[0][1], r[0][2]}, p), dot(Vec3{r[1][0], r[1][1], r[1][2]}, p),
                             dot(Vec3{r[2][0], r[2][1], r[2][2]}, p)};
    const core::Mesh m = build_convex_hull(pts);
    ASSERT_TRUE(m.closed());
    expect_no_repeated_corner(m);
    double worst = 0;
    for (std::size_t t = 0; t < m.triangles().size(); ++t) {
        const auto k = m.triangle_corners(t);
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (const Vec3& p : pts) worst = std::max(worst, -orient3d(k[0].data(), k[1].data(), k[2].data(), p.data()) / norm(n));
    }
    EXPECT_LE(worst, 1e-9 * std::sqrt(3.0));
    EXPECT_EQ(m.vertices().size(), 8u);
}

// A flat bipyramid: its rim edges join faces 4e-6 rad from flat, so a point beside a rim edge lies
// within the tolerance (1.4e-6) of both rim planes out to about 0.7 m from the edge. Such a point is
// left out only where it lies within the tolerance of the edge itself.
TEST(ConvexHull, PointBesideANearlyFlatEdgeIsAVertexUnlessWithinTheToleranceOfIt) {
    const std::vector<Vec3> body{{0, 0, 0}, {1000, 0, 0}, {1000, 1000, 0}, {0, 1000, 0}, {500, 500, 1e-3}, {500, 500, -1e-3}};
    for (const auto& [out, vertex] : {std::pair{0.5, true}, {0.01, true}, {2e-6, true}, {1e-6, false}, {0.0, false}})
        for (const bool first : {false, true})
            for (const bool turn : {false, true}) {
                SCOPED_TRACE(::testing::Message() << out << " first " << first << " turned " << turn);
                std::vector<Vec3> pts = body;
                const Vec3 side{300, -out, 0};
                pts.insert(first ? pts.begin() : pts.end(), side);
                if (turn)
                    for (Vec3& p : pts) {
                        p = turned(p);
                        p = {p[0] + 500000.0, p[1] + 7000000.0, p[2] + 300.0};
                    }
                const core::Mesh m = build_convex_hull(pts);
                EXPECT_EQ(m.vertices().size(), vertex ? 7u : 6u);
                const Vec3 at = pts[first ? 0 : pts.size() - 1];
                EXPECT_EQ(std::count(m.vertices().begin(), m.vertices().end(), at), vertex ? 1 : 0);
                expect_hull_of(pts, m);
            }
}

// Points along a unit cube's 12 edges, none at a corner, pushed out by up to 1e-13 across the edge, on a
// grid of 2^-50 so that a translate is exact: each corner is cut by a triangle of the three edges' last
// points, 24 vertices in all. Many points lie within rounding of a segment between two vertices and of
// the faces beside it; the hull is the same for a translate and on one thread.
TEST(ConvexHull, EdgesOfACubeWithoutItsCorners) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0), push(0.0, 1e-13);
    std::vector<Vec3> pts(30000);
    for (Vec3& p : pts) {
        const int axis = static_cast<int>(rng() % 3);
        for (int a = 0; a < 3; ++a) {
            const bool high = rng() & 1;
            p[a] = a == axis ? u(rng) : (high ? 1 + push(rng) : -push(rng));
            p[a] = std::ldexp(std::round(std::ldexp(p[a], 50)), -50);
        }
    }
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(m.vertices().size(), 24u);
    EXPECT_EQ(m.triangles().size(), 44u);
    expect_hull_of(pts, m);
    const Vec3 shift{3.0, -2.0, 1.0};
    std::vector<Vec3> moved = pts;
    for (Vec3& p : moved)
        for (int a = 0; a < 3; ++a) p[a] += shift[a];
    const core::Mesh far = build_convex_hull(moved);
    ASSERT_EQ(far.vertices().size(), m.vertices().size());
    for (std::size_t k = 0; k < m.vertices().size(); ++k)
        for (int a = 0; a < 3; ++a) EXPECT_EQ(far.vertices()[k][a], m.vertices()[k][a] + shift[a]);
    EXPECT_TRUE(far.triangles() == m.triangles());
    const core::Mesh one = [&] {
        tbb::task_arena arena(1);
        return arena.execute([&] { return build_convex_hull(pts); });
    }();
    EXPECT_TRUE(one.vertices() == m.vertices());
    EXPECT_TRUE(one.triangles() == m.triangles());
}

// The same hull, vertex for vertex and face for face, on one thread and on many.
TEST(ConvexHull, SameOnAnyNumberOfThreads) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Vec3> box(300000);
    for (auto& p : box) p = {u(rng), u(rng), u(rng)};
    std::vector<Vec3> tube = noisy_box(200000, 15, true);
    for (Vec3& p : tube) p = turned(p);
    for (const std::vector<Vec3>& pts : {box, on_sphere(100000, 13), on_dented_body(100000, 14), tube,
                                         noisy_box(100000, 16, false), dome_on_box(17)}) {
        core::Mesh one = [&] {
            tbb::task_arena arena(1);
            return arena.execute([&] { return build_convex_hull(pts); });
        }();
        const core::Mesh many = build_convex_hull(pts);
        EXPECT_TRUE(one.vertices() == many.vertices());
        EXPECT_TRUE(one.triangles() == many.triangles());
    }
}

// Apexes over a rim of many points, taken after it: each sees most of the rim, and the points its faces
// held are placed on its new faces by their turn about an axis. A rim of points on a circle of radius
// 2^20 in opposite pairs, rounded to whole numbers, apexes 1/4 above and below its centre, and points
// exactly on the faces, on the planes through the axis and a rim point (inside and outside), on the
// axis, repeated, and three tolerances above the faces, in several orders: every point within the
// tolerance, exactly.
TEST(ConvexHull, ApexesOverARimWithPointsOnTheirFacesAndAxis) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> angle(0, 3.141592653589793);
    std::uniform_int_distribution<int> sixteenth(1, 15);
    std::vector<Vec3> rim;
    for (int i = 0; i < 600; ++i) {
        const double a = angle(rng), x = std::round(std::cos(a) * 0x1p20), y = std::round(std::sin(a) * 0x1p20);
        rim.push_back({x, y, 0}), rim.push_back({-x, -y, 0});
    }
    std::sort(rim.begin(), rim.end(), [](const Vec3& a, const Vec3& b) { return std::atan2(a[1], a[0]) < std::atan2(b[1], b[0]); });
    const Vec3 top{0, 0, 0.25}, bottom{0, 0, -0.25};
    const double tau = 1e-9 * 0x1p21;
    std::vector<Vec3> pts = rim;
    pts.push_back(top), pts.push_back(bottom), pts.push_back(top);
    for (std::size_t i = 0; i < rim.size(); ++i) {
        const Vec3& a = rim[i];
        const Vec3& b = rim[(i + 1) % rim.size()];
        for (const Vec3& apex : {top, bottom}) {
            const double t = sixteenth(rng) / 32.0, w = sixteenth(rng) / 32.0;
            // On a face, on the plane through the axis and a rim point, and on the axis.
            pts.push_back({a[0] * t + b[0] * w, a[1] * t + b[1] * w, apex[2] * (1 - t - w)});
            pts.push_back({a[0] * t, a[1] * t, apex[2] * (1 - t) * w});
            pts.push_back({0, 0, apex[2] * t});
            // Outside, on the plane through the axis and a rim point.
            pts.push_back({a[0] * t, a[1] * t, apex[2] * (1 - t) * (17.0 / 16)});
            // Three tolerances above the face, from its middle.
            const Vec3 mid{(a[0] + b[0]) / 3, (a[1] + b[1]) / 3, apex[2] / 3};
            const Vec3 u{a[0] - apex[0], a[1] - apex[1], a[2] - apex[2]}, v{b[0] - apex[0], b[1] - apex[1], b[2] - apex[2]};
            const Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            const double lift = (dot(n, mid) > 0 ? 3 : -3) * tau / norm(n);
            pts.push_back({mid[0] + n[0] * lift, mid[1] + n[1] * lift, mid[2] + n[2] * lift});
        }
    }
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(::testing::Message() << "order " << order);
        if (order == 1) std::shuffle(pts.begin(), pts.end(), rng);
        if (order == 2) std::sort(pts.begin(), pts.end());
        expect_hull_of(pts, build_convex_hull(pts));
    }
}

// A ring of points about the apex of a flat cone, a little below it and beside it, each above a long run
// of the apex's faces (a third of them): the run is walked only in part and the faces before the least
// found are tried in turn. Every point within the tolerance, exactly, in two orders.
TEST(ConvexHull, RingBesideAFlatConesApexAboveLongRunsOfItsFaces) {
    std::mt19937_64 rng(88);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    const double radius = 500, height = 1e-4, ring = 5;
    std::vector<Vec3> pts;
    for (int i = 0; i < 3000; ++i) {
        const double a = angle(rng);
        pts.push_back({radius * std::cos(a), radius * std::sin(a), 0});
    }
    pts.push_back({0, 0, height}), pts.push_back({0, 0, -height});
    for (int i = 0; i < 600; ++i) {
        const double a = angle(rng);
        pts.push_back({ring * std::cos(a), ring * std::sin(a), height - ring * height / radius / 2});
    }
    expect_hull_of(pts, build_convex_hull(pts));
    std::reverse(pts.begin(), pts.end());
    expect_hull_of(pts, build_convex_hull(pts));
}

// A 1000 m square with an apex 5 tolerances high and one point 2.5 m beyond an edge, turned by 5 degrees
// about z, y and x in turn: every point is a vertex, the far one above all (it was left out, 1.8e6
// tolerances outside, where points near a plane were judged there rather than measured).
TEST(ConvexHull, TurnedSquareKeepsAPointBeyondAnEdge) {
    const double r = 5 * 3.141592653589793 / 180, c = std::cos(r), s = std::sin(r);
    const auto turn = [&](const Vec3& p) {
        const Vec3 z{c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
        const Vec3 y{c * z[0] + s * z[2], z[1], -s * z[0] + c * z[2]};
        return Vec3{y[0], c * y[1] - s * y[2], s * y[1] + c * y[2]};
    };
    for (const bool turned : {false, true}) {
        std::vector<Vec3> pts{{0, 0, 0}, {1000, 0, 0}, {1000, 1000, 0}, {0, 1000, 0}, {440, 926, 7.5e-6}, {10, 1002.5, 0}};
        if (turned)
            for (Vec3& p : pts) p = turn(p);
        const core::Mesh m = build_convex_hull(pts);
        EXPECT_EQ(m.vertices().size(), 6u) << turned;
        expect_hull_of(pts, m);
    }
}

}  // namespace
}  // namespace orvanta::blocks::hull_testing
