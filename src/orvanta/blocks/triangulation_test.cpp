#include "orvanta/blocks/triangulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "orvanta/core/predicates.hpp"

namespace orvanta::blocks {

using core::incircle;
using core::orient2d;

namespace {

std::uint32_t nxt(std::uint32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
std::uint32_t prv(std::uint32_t h) { return nxt(nxt(h)); }

// Twins pair up, every triangle is counter-clockwise and no unconstrained interior edge fails the
// empty-circle test (locally Delaunay everywhere means Delaunay for the whole).
void check_structure(const std::vector<double>& xy, const std::vector<std::uint32_t>& tri,
                     const std::vector<std::uint32_t>& twin, const std::vector<std::uint8_t>* constrained) {
    ASSERT_EQ(tri.size(), twin.size());
    ASSERT_EQ(tri.size() % 3, 0u);
    auto pt = [&](std::uint32_t v) { return &xy[2 * v]; };
    for (std::uint32_t t = 0; t < tri.size() / 3; ++t)
        ASSERT_GT(orient2d(pt(tri[3 * t]), pt(tri[3 * t + 1]), pt(tri[3 * t + 2])), 0) << t;
    for (std::uint32_t h = 0; h < twin.size(); ++h) {
        const std::uint32_t g = twin[h];
        if (g == kNoHalfEdge) continue;
        ASSERT_EQ(twin[g], h);
        ASSERT_EQ(tri[g], tri[nxt(h)]);
        ASSERT_EQ(tri[nxt(g)], tri[h]);
        if (constrained && (*constrained)[h]) {
            ASSERT_TRUE((*constrained)[g]);
            continue;
        }
        const std::uint32_t t = h / 3;
        ASSERT_LE(incircle(pt(tri[3 * t]), pt(tri[3 * t + 1]), pt(tri[3 * t + 2]), pt(tri[prv(g)])), 0) << h;
    }
}

TEST(Delaunay, RandomAndCocircularPointsGiveEmptyCirclesAndAConvexHull) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> d(-100, 100);
    std::vector<double> xy;
    for (int i = 0; i < 3000; ++i) {
        xy.push_back(d(gen));
        xy.push_back(d(gen));
    }
    // A grid: many co-circular quadruples and collinear hull points.
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) {
            xy.push_back(200 + i);
            xy.push_back(j);
        }
    const std::size_t n = xy.size() / 2;
    const Delaunay dt = delaunay(xy);
    ASSERT_FALSE(dt.failure);
    check_structure(xy, dt.triangles, dt.halfedges, nullptr);
    // Euler: 2n - 2 - h triangles for n distinct points, h of them on the hull (collinear ones too).
    EXPECT_EQ(dt.triangles.size() / 3, 2 * n - 2 - dt.hull.size());
    std::size_t open = 0;
    for (auto g : dt.halfedges) open += g == kNoHalfEdge;
    EXPECT_EQ(open, dt.hull.size());
    for (std::size_t i = 0; i < dt.hull.size(); ++i) {
        const double* a = &xy[2 * dt.hull[i]];
        const double* b = &xy[2 * dt.hull[(i + 1) % dt.hull.size()]];
        for (std::size_t k = 0; k < n; k += 7) ASSERT_GE(orient2d(a, b, &xy[2 * k]), 0);
    }
}

TEST(Delaunay, RepeatsLeftOutLinesGiveNothingAndRefusedCoordinatesAreNamed) {
    const std::vector<double> square{0, 0, 1, 0, 1, 1, 0, 1, 1, 0};
    const Delaunay dt = delaunay(square);
    EXPECT_EQ(dt.triangles.size(), 6u);
    for (auto v : dt.triangles) EXPECT_NE(v, 4u);  // the repeat of point 1
    EXPECT_EQ(dt.hull.size(), 4u);

    const Delaunay line = delaunay(std::vector<double>{0, 0, 1, 1, 2, 2, 3, 3});
    EXPECT_TRUE(line.triangles.empty());
    EXPECT_FALSE(line.failure);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<std::vector<double>, const char*> cases[] = {
        {{0, 0, 1, 0, 1e-50, 1}, "TooSmall"},
        {{0, 0, 1, 0, 1, 1e61}, "TooLarge"},
        {{0, 0, nan, 1e61, 1, 1}, "NAN"},      // u is looked at before v
        {{0, 0, 1e-50, 1e61, 1, 1}, "TooSmall"},
    };
    for (const auto& [pts, name] : cases) {
        const Delaunay bad = delaunay(pts);
        ASSERT_TRUE(bad.failure) << name;
        EXPECT_STREQ(failure_name(*bad.failure), name);
        EXPECT_TRUE(bad.triangles.empty());
    }
    EXPECT_FALSE(check_coordinate(0.0));
    EXPECT_FALSE(check_coordinate(-0.0));
    EXPECT_FALSE(check_coordinate(0x1p-142));
    EXPECT_FALSE(check_coordinate(0x1p201));
}

struct Cdt {
    ConstrainedDelaunay cdt;
    std::vector<double> xy;
    TriangulationFaces f;
    std::uint32_t add(double u, double v) { return cdt.insert(u, v).vertex; }
    void finish() {
        f = cdt.faces();
        xy.clear();
        for (std::uint32_t i = 0; i < cdt.vertex_count(); ++i) {
            xy.push_back(cdt.u(i));
            xy.push_back(cdt.v(i));
        }
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> constrained_edges() const {
        std::set<std::pair<std::uint32_t, std::uint32_t>> s;
        for (std::uint32_t h = 0; h < f.corners.size(); ++h)
            if (f.constrained[h]) s.insert(std::minmax(f.corners[h], f.corners[nxt(h)]));
        return s;
    }
};

TEST(ConstrainedDelaunay, ConstraintsArePresentAndTheRestStaysDelaunay) {
    // A thin diamond whose long diagonal is not a Delaunay edge until constrained.
    Cdt c;
    const auto a = c.add(0, 0), b = c.add(10, 0), top = c.add(5, 1), bottom = c.add(5, -1);
    c.cdt.add_constraint(a, b);
    c.finish();
    check_structure(c.xy, c.f.corners, c.f.twins, &c.f.constrained);
    EXPECT_EQ(c.constrained_edges(), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{a, b}}));
    (void)top, (void)bottom;

    // Random points with non-crossing constraints (a fan from one point through a vertex on the way).
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> d(0, 1);
    Cdt r;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 400; ++i) ids.push_back(r.add(d(gen), d(gen)));
    const auto centre = r.add(0.5, 0.5), mid = r.add(0.75, 0.5), end = r.add(1.0, 0.5);
    for (int i = 0; i < 40; ++i) r.cdt.add_constraint(centre, ids[i]);
    r.cdt.add_constraint(centre, end);  // passes through `mid`: two pieces
    r.finish();
    check_structure(r.xy, r.f.corners, r.f.twins, &r.f.constrained);
    const auto edges = r.constrained_edges();
    EXPECT_EQ(r.cdt.vertex_count(), 403u);
    for (int i = 0; i < 40; ++i) {
        // A fan segment may pass exactly through another point only by chance; random points do not.
        EXPECT_TRUE(edges.count(std::minmax(centre, ids[i]))) << i;
    }
    EXPECT_TRUE(edges.count(std::minmax(centre, mid)));
    EXPECT_TRUE(edges.count(std::minmax(mid, end)));
    EXPECT_EQ(edges.size(), 42u);
}

TEST(ConstrainedDelaunay, CrossingConstraintsSplitEachOther) {
    // Five horizontal and five vertical segments: 25 crossings become vertices, each segment six pieces.
    Cdt c;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> segs;
    for (int k = 1; k <= 5; ++k) {
        segs.push_back({c.add(0, k), c.add(6, k)});
        segs.push_back({c.add(k, 0), c.add(k, 6)});
    }
    for (auto [a, b] : segs) c.cdt.add_constraint(a, b);
    c.finish();
    check_structure(c.xy, c.f.corners, c.f.twins, &c.f.constrained);
    EXPECT_EQ(c.cdt.vertex_count(), 20u + 25u);
    const auto edges = c.constrained_edges();
    EXPECT_EQ(edges.size(), 60u);
    for (auto [a, b] : edges) {
        // Every piece is unit length along an axis.
        const double du = c.xy[2 * a] - c.xy[2 * b], dv = c.xy[2 * a + 1] - c.xy[2 * b + 1];
        EXPECT_EQ(std::fabs(du) + std::fabs(dv), 1.0);
        EXPECT_TRUE(du == 0 || dv == 0);
    }
    // A crossing point inserted again is the vertex the split made.
    const auto again = c.cdt.insert(3, 3);
    EXPECT_FALSE(again.created);
    EXPECT_GE(again.vertex, 20u);

    // Random crossing segments: pieces are consistent and the unconstrained part stays Delaunay.
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> d(0, 1);
    Cdt r;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rs;
    for (int i = 0; i < 30; ++i) rs.push_back({r.add(d(gen), d(gen)), r.add(d(gen), d(gen))});
    for (auto [a, b] : rs) r.cdt.add_constraint(a, b);
    r.finish();
    check_structure(r.xy, r.f.corners, r.f.twins, &r.f.constrained);
    EXPECT_GT(r.cdt.vertex_count(), 60u);
}

TEST(ConstrainedDelaunay, ManyCrossingsOnCoarseGridsStayValid) {
    // Points on small grids (many collinear and co-circular sets, some scaled by inexact factors) with
    // random constraints: rounded crossing points land next to existing vertices and edges.
    for (int seed = 0; seed < 3000; ++seed) {
        std::mt19937_64 gen(seed);
        std::uniform_int_distribution<int> d(0, 3 + seed % 8);
        Cdt c;
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < 5 + seed % 40; ++i) {
            double u = d(gen), v = d(gen);
            if (seed % 3 == 0) u *= 0.1, v *= 0.3;
            ids.push_back(c.add(u, v));
        }
        for (int i = 0; i < seed % 15; ++i) {
            const auto b = ids[gen() % ids.size()];
            const auto a = ids[gen() % ids.size()];
            c.cdt.add_constraint(a, b);
        }
        c.finish();
        SCOPED_TRACE(seed);
        check_structure(c.xy, c.f.corners, c.f.twins, &c.f.constrained);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ConstrainedDelaunay, BundlesOfNearlyCollinearCrossingConstraintsKeepEveryVertex) {
    // Four bundles of nearly parallel lines, points jittered by about 1e-12: rounded crossing points
    // land a hair from existing vertices, where a careless split would close its cavity around one.
    for (int seed = 0; seed < 400; ++seed) {
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> d(0, 1);
        Cdt c;
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < 50; ++i) {
            const double t = d(gen);
            const int k = static_cast<int>(gen() % 4);
            const double u = t + 1e-12 * d(gen);
            const double v = k * 0.1 + t * (0.3 + k * 1e-9) + 1e-13 * d(gen);
            ids.push_back(c.add(u, v));
        }
        SCOPED_TRACE(seed);
        ASSERT_NO_THROW({
            for (int i = 0; i < 40; ++i) {
                const auto a = ids[gen() % ids.size()];
                const auto b = ids[gen() % ids.size()];
                c.cdt.add_constraint(a, b);
            }
            c.finish();
        });
        check_structure(c.xy, c.f.corners, c.f.twins, &c.f.constrained);
        std::vector<bool> used(c.cdt.vertex_count());
        for (auto v : c.f.corners) used[v] = true;
        for (std::size_t v = 0; v < used.size(); ++v) ASSERT_TRUE(used[v]) << "vertex " << v << " dropped";
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace orvanta::blocks
