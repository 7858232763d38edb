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
#include "orvanta/blocks/hull_builder.hpp"
#include "orvanta/blocks/hull_detail.hpp"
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

// Beside the long edge of a long thin face a point's distance is that from the edge: the weights of the
// face's corners lose it to cancellation (this point, 2.7e-14 from the edge, measured 3.7e-9 away, twice
// the tolerance of a unit cloud, so it was kept as a flat vertex).
TEST(ConvexHull, DistanceToALongThinFaceKeepsItsAccuracy) {
    using hull_detail::distance_bound;
    const Vec3 a{0.00015517953996169176, 1.0000000000000904, 1.0000000000000466};
    const Vec3 b{0.99978747699701742, 1.0000000000000233, 1.0000000000000284};
    const Vec3 c{1.0000000000000586, 1.0000000000000462, 0.99991237275682976};
    const Vec3 p{0.5062318767511433, 1.000000000000069, 1.000000000000061};
    EXPECT_NEAR(distance_bound(p, a, b, c), 2.6812992925400108e-14, 1e-13);
    // Faces 1 long and 1e-2 to 1e-6 wide, turned, with points on the line of the long edge (within
    // rounding of it) and off the face's plane by a known height.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const double width : {1e-2, 1e-4, 1e-6})
        for (int trial = 0; trial < 200; ++trial) {
            const Vec3 q0 = turned({0, 0, 0}), q1 = turned({1, 0, 0}), q2 = turned({u(rng), width, 0});
            const double t = u(rng), up = trial % 2 ? 1e-9 : 0.0;
            const Vec3 on = turned({t, 0, up});
            const double d = distance_bound(on, q0, q1, q2);
            EXPECT_NEAR(d, up, 1e-13) << width << " " << t;
            EXPECT_NEAR(distance_bound(on, q1, q2, q0), d, 1e-13);
            EXPECT_NEAR(distance_bound(on, q2, q0, q1), d, 1e-13);
        }
}

// The plane tests of the build decide a point's side from the face's normal in two parts, without the
// exact test where they can: on long thin faces (where a normal of rounded products errs by far more
// than its size), turned, at the origin and at survey coordinates, with points near the plane and on the
// face's own lines, every side they decide is the exact one, and the compensated test decides nearly all.
TEST(ConvexHull, PlaneTestsOfLongThinFacesAgreeWithTheExactSign) {
    using namespace hull_detail;
    std::mt19937_64 rng(83);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int decided = 0, tried = 0;
    for (const Vec3 at : {Vec3{0, 0, 0}, Vec3{500000.0, 7000000.0, 300.0}})
        for (const double width : {1e-3, 1e-5, 1e-7})
            for (int trial = 0; trial < 300; ++trial) {
                const auto place = [&](const Vec3& q) {
                    const Vec3 t = turned(q);
                    return Vec3{t[0] + at[0], t[1] + at[1], t[2] + at[2]};
                };
                const Vec3 a = place({0, 0, 0}), b = place({1000, u(rng) * width, 0}),
                           c = place({1000 * u(rng), width, 0});
                const AccurateNormal r = accurate_normal(a, b, c);
                const double up = trial % 3 == 0 ? 0.0 : (u(rng) - 0.5) * std::ldexp(1.0, -30 - trial % 20);
                Vec3 q = place({1000 * u(rng), width * u(rng), up});
                if (trial % 5 == 0)  // on the line of a long edge, as the rounding puts it
                    for (int k = 0; k < 3; ++k) q[k] = a[k] + (b[k] - a[k]) * 0.5;
                const double o = orient3d(a.data(), b.data(), c.data(), q.data());
                const int exact = (o < 0) - (o > 0);
                double value;
                const double bound = rounded_height(r.n[0], r.n[1], r.n[2], r.spread, a, q, value);
                if (std::fabs(value) > bound) {
                    EXPECT_EQ(exact, value > 0 ? 1 : -1) << width << " " << trial;
                }
                const int refined = refined_height_sign(r.n, r.low, r.low_err, a, q);
                if (refined != 0) {
                    EXPECT_EQ(refined, exact) << width << " " << trial;
                }
                tried += exact != 0, decided += refined != 0;
            }
    EXPECT_GE(decided, tried * 9 / 10);
}

// A face in a plane of constant x, y or z (a side of a box that is not turned) tells a point's side
// from its offset along the axis: always the exact sign, for points on the plane, a few units of the last
// place off it and far off, faces of every shape from square to needle, at the origin, at survey
// coordinates and at the ends of the range, with the rounded and the accurate normal alike.
TEST(ConvexHull, PlaneTestsOfFacesAlongAnAxisAgreeWithTheExactSign) {
    using namespace hull_detail;
    std::mt19937_64 rng(84);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int told = 0, tried = 0;
    for (const double scale : {1.0, 0x1p-1000, 0x1p+900})
        for (const Vec3 at : {Vec3{0, 0, 0}, Vec3{500000.0, 7000000.0, 300.0}})
            for (int trial = 0; trial < 600; ++trial) {
                const int axis = trial % 3, i = (axis + 1) % 3, j = (axis + 2) % 3;
                const double thin = std::ldexp(1.0, -(trial % 40));
                Vec3 a{}, b{}, c{}, q{};
                a[i] = u(rng), a[j] = u(rng), b[i] = u(rng), b[j] = u(rng);
                c[i] = b[i] + (a[i] - b[i]) * 0.5 + u(rng) * thin, c[j] = b[j] + (a[j] - b[j]) * 0.5 + u(rng) * thin;
                a[axis] = b[axis] = c[axis] = 0.25;
                q[i] = 2 * u(rng), q[j] = 2 * u(rng), q[axis] = 0.25;
                for (Vec3* v : {&a, &b, &c, &q})
                    for (int k = 0; k < 3; ++k) (*v)[k] = ((*v)[k] + at[k]) * scale;
                const int off = trial % 7 - 3;  // ulps off the plane, or far off
                if (trial % 11 == 0) q[axis] += scale * (u(rng) > 0 ? 1 : -1);
                else
                    for (int k = 0; k < std::abs(off); ++k) q[axis] = std::nextafter(q[axis], off > 0 ? HUGE_VAL : -HUGE_VAL);
                const double o = orient3d(a.data(), b.data(), c.data(), q.data());
                const int exact = (o < 0) - (o > 0);
                const RoundedNormal r = rounded_normal(a, b, c);
                const AccurateNormal f = accurate_normal(a, b, c);
                for (const auto& [n, spread] : {std::pair{r.n, r.spread}, std::pair{f.n, f.spread}}) {
                    const int side = axis_plane_side(a, b, c, n, spread, q);
                    if (side != kSideUntold) {
                        EXPECT_EQ(side, exact) << scale << " " << trial;
                    }
                    // The hull works on clouds brought near unit size; at the ends of the range the
                    // products under- or overflow and the test must only not be wrong.
                    if (scale == 1.0) ++tried, told += side != kSideUntold;
                }
            }
    EXPECT_GE(told, tried * 9 / 10);
}

// A point beside a long edge of a long thin face, within the face's plane, is as far from the face as
// from that edge: the corners' weights, which lose the point's side to cancellation, must not place
// it inside and measure it by its height over the plane (which was 0 here, up to hundreds of tolerances
// short). Too far only keeps a vertex, but not by more than rounding here.
TEST(ConvexHull, DistanceBesideALongThinFaceIsFromItsEdge) {
    using hull_detail::distance_bound;
    struct Row {
        double length, width;
        Vec3 shift;
    };
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const Row& row : {Row{1, 1e-8, {0, 0, 0}}, Row{1, 1e-10, {0, 0, 0}}, Row{1000, 1e-8, {5e5, 7e6, 300}}}) {
        const double len = row.length, tau = 1e-9 * len;
        const auto at = [&](const Vec3& q) {
            const Vec3 t = turned({q[0] * len, q[1] * len, q[2] * len});
            return Vec3{t[0] + row.shift[0], t[1] + row.shift[1], t[2] + row.shift[2]};
        };
        // Rounding of the placed corners and point, and a thousandth of the tolerance.
        const double room =
            1e-3 * tau + 1e-15 * std::max({len, std::fabs(row.shift[0]), std::fabs(row.shift[1])});
        for (int trial = 0; trial < 300; ++trial) {
            // The apex over the long edge (a, b), or beyond one of its ends so that a-c is the longest.
            const double apex = trial % 3 == 0 ? -0.2 * u(rng) : trial % 3 == 1 ? u(rng) : 1 + 0.2 * u(rng);
            const Vec3 a = at({0, 0, 0}), b = at({1, 0, 0}), c = at({apex, row.width, 0});
            const double along = std::clamp(u(rng), 0.0, 1.0), off = std::pow(10.0, -8 + 4 * u(rng));
            const double up = trial % 2 ? 0.0 : 1e-10 * (u(rng) - 0.5);
            const Vec3 p = at({along, -off, up});
            const double truth = len * std::hypot(off, up);
            for (const double d : {distance_bound(p, a, b, c), distance_bound(p, b, c, a),
                                   distance_bound(p, c, a, b)}) {
                EXPECT_GE(d, truth - room) << len << " " << row.width << " " << apex << " " << along << " " << off;
                EXPECT_LE(d, truth + 10 * tau) << len << " " << row.width << " " << apex << " " << along;
            }
        }
    }
}

// Over the middle of a face 1e-9 to 1e-7 as wide as it is long (a rod's side, a rim's band) a point's
// bound is its height: the weights of the corners, solved from dot products whose cancellation grows as
// the square of the face's thinness, once put the foot off the face and measured such a point from an
// edge, up to 18 tolerances for one 0.3 tolerances away, so that the build took it back.
TEST(ConvexHull, DistanceOverTheMiddleOfAThinFaceIsItsHeight) {
    using hull_detail::distance_bound;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const Vec3 shift : {Vec3{0, 0, 0}, Vec3{5e5, 7e6, 300}})
        for (const double width : {1e-9, 1e-8, 1e-7})
            for (int trial = 0; trial < 200; ++trial) {
                const double len = 1000, tau = 1e-9 * len;
                const auto at = [&](const Vec3& q) {
                    const Vec3 t = turned({q[0] * len, q[1] * len, q[2] * len});
                    return Vec3{t[0] + shift[0], t[1] + shift[1], t[2] + shift[2]};
                };
                const double apex = 0.25 + 0.5 * u(rng), along = 0.3 + 0.4 * u(rng);
                const Vec3 a = at({0, 0, 0}), b = at({1, 0, 0}), c = at({apex, width, 0});
                // Well inside the face: a third of its width at `along` from the long edge.
                const double side = along < apex ? along / apex : (1 - along) / (1 - apex);
                const double up = (0.1 + 0.4 * u(rng)) * tau;
                const Vec3 p = at({along, width * side / 3, up / len});
                for (const double d : {distance_bound(p, a, b, c), distance_bound(p, b, c, a), distance_bound(p, c, a, b)}) {
                    // Placing the corners and the point rounds them by up to a thousandth of tau.
                    EXPECT_GE(d, up - 0.01 * tau) << width << " " << trial << " " << shift[0];
                    EXPECT_LE(d, up + 0.05 * tau) << width << " " << trial << " " << shift[0];
                }
            }
}

// The final check on a hand-made cloud: a unit cube with a ridge of points across its top, bowed up by
// `rise` in the middle. Each ridge point lies within a fifth of the tolerance of the segment of its two
// neighbours, so each alone could go; all of them carried (as the simplification would remove them
// together) leave the middle 5 tolerances out. The build takes back what it cannot prove within tau,
// and takes nothing back where everything is.
TEST(ConvexHull, CarriedVerticesBeyondTheToleranceAreTakenBack) {
    using hull_detail::HullBuilder;
    using hull_detail::HullCorners;
    std::vector<Vec3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    const double tau = 1e-9 * std::sqrt(3.0);
    for (const double rise : {5 * tau, 0.5 * tau}) {
        SCOPED_TRACE(rise / tau);
        std::vector<Vec3> cloud = pts;
        for (int i = 1; i < 10; ++i) {
            const double x = i / 10.0;
            cloud.push_back({x, 0.5, 1 + rise * (1 - 4 * (x - 0.5) * (x - 0.5))});
        }
        std::vector<std::uint8_t> role(cloud.size(), HullBuilder::kTake);
        std::fill(role.begin() + 8, role.end(), HullBuilder::kCarried);
        const std::vector<HullCorners> faces = HullBuilder(cloud, tau).build({0, 7, 1, 2}, role);
        std::vector<std::uint8_t> vertex(cloud.size(), 0);
        for (const HullCorners& fc : faces)
            for (std::uint32_t k : fc) vertex[k] = 1;
        const auto taken = std::count(vertex.begin() + 8, vertex.end(), 1);
        // Every ridge point within tau of the hull: by height over every face (the hull is a cube with
        // at most a low roof), worked from the exact determinant.
        double worst = 0;
        for (const HullCorners& fc : faces) {
            const Vec3 &a = cloud[fc[0]], &b = cloud[fc[1]], &c = cloud[fc[2]];
            const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const double area2 = norm({e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]});
            for (std::size_t k = 8; k < cloud.size(); ++k)
                worst = std::max(worst, -orient3d(a.data(), b.data(), c.data(), cloud[k].data()) / area2);
        }
        EXPECT_LE(worst, tau);
        EXPECT_EQ(taken > 0, rise > tau);
        // The whole hull of the cloud holds it alike.
        expect_hull_of(cloud, build_convex_hull(cloud));
    }
}


// A face a few hundred orders of magnitude smaller than its cloud, near the origin (a cloud not far
// enough from unit size to be scaled): its normal's products round in the subnormal range and lose there
// far more than their relative rounding, times the reach of a far point. A side the rounded tests decide
// is the exact one all the same.
TEST(ConvexHull, PlaneTestsOfTinyFacesOfALargeCloudAgreeWithTheExactSign) {
    using namespace hull_detail;
    std::mt19937_64 rng(537);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int wrong = 0, tried = 0;
    for (const int tiny : {-560, -537, -520})
        for (const int big : {0, 100, 199})
            for (int trial = 0; trial < 500; ++trial) {
                const auto at = [&](int power) {
                    return Vec3{std::ldexp(u(rng), power), std::ldexp(u(rng), power), std::ldexp(u(rng), power)};
                };
                const Vec3 a = at(tiny), b = at(tiny), c = at(tiny), q = at(big);
                const double o = orient3d(a.data(), b.data(), c.data(), q.data());
                const int exact = (o < 0) - (o > 0);
                double value;
                const RoundedNormal rn = rounded_normal(a, b, c);
                double bound = rounded_height(rn.n[0], rn.n[1], rn.n[2], rn.spread, a, q, value);
                wrong += std::fabs(value) > bound && exact != (value > 0 ? 1 : -1);
                const AccurateNormal r = accurate_normal(a, b, c);
                bound = rounded_height(r.n[0], r.n[1], r.n[2], r.spread, a, q, value);
                wrong += std::fabs(value) > bound && exact != (value > 0 ? 1 : -1);
                const int refined = refined_height_sign(r.n, r.low, r.low_err, a, q);
                wrong += refined != 0 && refined != exact;
                ++tried;
            }
    EXPECT_EQ(wrong, 0) << "of " << tried;
}

}  // namespace
}  // namespace orvanta::blocks::hull_testing
