/*
 * Checks the map and volume calculations on seeded synthetic fields and on small cases worked out
 * by hand. Error tests compare whole messages, which also fixes the order in which bad parameters
 * are reported. Other tests compare the direction table with a direct pair loop, recover a known
 * ellipsoid from its exact ranges, and require equal results on one and on eight threads.
 */
#include "orvanta/variogram/maps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "orvanta/variogram/error.hpp"
#include "orvanta/variogram/test_support.hpp"

namespace orvanta::variogram {
namespace {

// Returns the message of the VariogramError thrown by f, or a marker text if nothing is thrown, so
// that a missing error shows up as a readable mismatch. Other exception types pass through and
// fail the test.
std::string maps_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VariogramError& e) {
        return e.what();
    }
    return "<no error>";
}

struct Field {
    std::vector<Point3> pts;
    std::vector<double> vals;
};

// A smooth field, longer-ranged east-west than north-south and shortest vertically.
Field smooth_field(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(0, 100);
    std::normal_distribution<double> z;
    Field f;
    for (int i = 0; i < n; ++i) {
        // Braced initialisers are evaluated left to right, so the three draws always fill x, y and
        // z in that order. The field is 100 wide in plan and 50 high.
        Point3 p{u(gen), u(gen), u(gen) * 0.5};
        f.pts.push_back(p);
        f.vals.push_back(std::sin(p[0] / 12) + std::sin(p[1] / 6) + std::sin(p[2] / 3) + 0.1 * z(gen));
    }
    return f;
}

// Gives 40 / 4 = 10 lag classes and 36 angles, 5 degrees apart. Tests copy it and change one
// setting at a time.
MapParameters map_params() {
    return MapParameters{Model::of(ModelKind::Spherical), 40, 4, 22.5, 36, Weighting::Count,
                         VariogramEstimator::Matheron};
}

TEST(VariogramMap, ChecksInOrder) {
    Field f = smooth_field(50, 1);
    std::array<double, 3> e{1, 0, 0}, n{0, 1, 0};
    auto run = [&](MapParameters p, std::array<double, 3> u, std::array<double, 3> v) {
        return maps_error_of([&] { compute_variogram_map(f.pts, f.vals, u, v, p); });
    };
    MapParameters p = map_params();
    p.angle_steps = 0;
    EXPECT_EQ(run(p, e, n), "invalid parameters: angle_steps must be positive");
    // NaN stands for values that slip through a check written as a plain out-of-range comparison.
    for (double tol : {0.0, 90.5, std::nan("")}) {
        p = map_params();
        p.tolerance = tol;
        EXPECT_EQ(run(p, e, n), "invalid parameters: tolerance must be in (0, 90] degrees");
    }
    EXPECT_EQ(run(map_params(), {0, 0, 0}, n), "invalid parameters: plane basis vector u is degenerate");
    // The second vector is only a multiple of the first, so nothing is left of it once the part
    // along u is removed.
    EXPECT_EQ(run(map_params(), e, {2, 0, 0}),
              "invalid parameters: plane basis vectors u and v are parallel");
    p = map_params();
    p.estimator = VariogramEstimator::Covariance;
    std::vector<double> flat(f.vals.size(), 2.0);
    EXPECT_EQ(maps_error_of([&] { compute_variogram_map(f.pts, flat, e, n, p); }),
              "insufficient data: values are constant");
    p = map_params();
    // 1e6 / 4 = 250000 classes, which must be refused before the table is allocated.
    p.max_lag = 1e6;
    EXPECT_EQ(run(p, e, n),
              "invalid parameters: max_lag / lag_width gives 250000 lag classes; the direction table allows "
              "at most 256");
    p = map_params();
    // A request for 2^40 angles has to end in an error message and not in an attempt to allocate
    // the rows.
    p.angle_steps = std::uint64_t{1} << 40;
    EXPECT_EQ(run(p, e, n), "invalid parameters: angle_steps must not exceed 1048576");
}

TEST(VariogramMap, AnglesRowsAndThreads) {
    Field f = smooth_field(400, 2);
    auto make = [&](std::array<double, 3> v) {
        return compute_variogram_map(f.pts, f.vals, {1, 0, 0}, v, map_params());
    };
    VariogramMapGrid g = make({0, 1, 0});
    ASSERT_EQ(g.angles.size(), 36u);
    // Step 18 of 36 over half a turn is a quarter turn, which is north here because u points east.
    EXPECT_NEAR(g.angles[18], M_PI / 2, 1e-15);
    ASSERT_EQ(g.lags.size(), 10u);
    // The last class centre is (9 + 0.5) · 4 = 38, and 36 angles with 10 classes make the 360
    // gammas checked next.
    EXPECT_EQ(g.lags[9], 38.0);
    EXPECT_EQ(g.gammas.size(), 360u);
    // Both vectors span the same plane with u and leave exactly (0, 1, 0) after orthogonalisation,
    // so the grids must match bit for bit. The comparison would also fail on a NaN gamma, since
    // NaN never equals itself.
    EXPECT_EQ(make({1, 1, 0}), make({0, 1, 0}));
    // East-west continuity is longer than north-south.
    ASSERT_TRUE(g.ranges[0] && g.ranges[18]);
    EXPECT_GT(*g.ranges[0], *g.ranges[18]);
    auto one = testing::in_arena(1, [&] { return make({0, 1, 0}); });
    auto eight = testing::in_arena(8, [&] { return make({0, 1, 0}); });
    // Exact equality is intended: the fixed stripes make the order of additions independent of the
    // number of threads.
    EXPECT_EQ(one, eight);
}

TEST(VariogramMap, DirectionTableMatchesThePairLoop) {
    Field f = smooth_field(300, 3);
    DirectionBins bins = bin_pairs_by_direction(f.pts, f.vals, 30, 3);
    auto [var, scale] = prepare_estimator(f.vals, VariogramEstimator::Matheron, false);
    // A cosine of -1 accepts every cell, so the table must give back the plain omnidirectional
    // variogram. Counts have to agree exactly, gammas only to 1e-12, because the two loops add in
    // different orders.
    DirectionRead all = read_direction(bins, {0, 0, -1}, -1.0, VariogramEstimator::Matheron, var, 1.0);
    ExperimentalVariogram ev = collect_empirical_variogram_pairs(Locations::at_points(f.pts), f.vals, {30, 3},
                                                                 VariogramEstimator::Matheron, {}, false);
    ASSERT_EQ(ev.counts, all.counts);
    for (std::size_t k = 0; k < all.gammas.size(); ++k) EXPECT_NEAR(all.gammas[k], ev.gammas[k], 1e-12);
    // Two samples only: a class no pair reaches reads 0 with count 0.
    std::vector<Point3> two{{0, 0, 0}, {0, 5, 0}};
    std::vector<double> tv{1, 3};
    DirectionBins b2 = bin_pairs_by_direction(two, tv, 30, 3);
    DirectionRead north =
        read_direction(b2, {0, 1, 0}, std::cos(10 * M_PI / 180), VariogramEstimator::Matheron, 1, 1);
    // The distance 5 divided by the width 3 is 1.67, which is class 1, and the gamma there is (3 -
    // 1)² / 2 = 2.
    EXPECT_EQ(north.counts[1], 1u);
    EXPECT_EQ(north.gammas[1], 2.0);
    EXPECT_EQ(north.gammas[0], 0.0);
    EXPECT_EQ(north.counts[0], 0u);
    DirectionRead south =
        read_direction(b2, {0, -1, 0}, std::cos(10 * M_PI / 180), VariogramEstimator::Matheron, 1, 1);
    // Reading the opposite direction finds the same pair.
    EXPECT_EQ(south.counts, north.counts);
    // One class with a single pair is below both minimums, three classes and thirty pairs.
    EXPECT_FALSE(direction_fit_input(std::vector<double>{1, 2, 3}, north.gammas, north.counts));
}

TEST(VariogramVolume, HelpersOnHandCases) {
    auto d = half_sphere_directions(9);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_NEAR(d[0][2], -0.5 / 9, 1e-15);
    for (const auto& v : d) EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1, 1e-12);
    ExperimentalVariogram in;
    in.lags = {1, 2, 3};
    in.gammas = {0.4, 0.8, 1.2};
    in.counts = {10, 10, 10};
    // 0.7 lies three quarters of the way from 0.4 at lag 1 to 0.8 at lag 2.
    EXPECT_NEAR(*half_sill_lag(in, 0.2, 0.7), 1.75, 1e-15);
    // No gamma reaches 5, so there is no crossing to report.
    EXPECT_FALSE(half_sill_lag(in, 0.2, 5.0));
    // Exact ranges of an ellipsoid (major 60 along azimuth 40, dip 20; semi 30; minor 10) come back.
    Matrix3 ax = anisotropy_rotation_matrix(40, 20, 30);
    auto dirs = half_sphere_directions(40);
    std::vector<std::optional<double>> ranges;
    for (const auto& v : dirs) {
        double a = 0, b = 0, c = 0;
        for (int k = 0; k < 3; ++k) a += ax[0][k] * v[k], b += ax[1][k] * v[k], c += ax[2][k] * v[k];
        // The distance from the centre to the ellipsoid's surface along a unit vector with
        // components a, b and c on the axes; 3600, 900 and 100 are the squares of 60, 30 and 10.
        ranges.push_back(1 / std::sqrt(a * a / 3600 + b * b / 900 + c * c / 100));
    }
    EllipsoidFit e = fit_range_ellipsoid(dirs, ranges);
    EXPECT_NEAR(e.azimuth, 40, 1e-8);
    EXPECT_NEAR(e.dip, 20, 1e-8);
    EXPECT_NEAR(e.rake, 30, 1e-8);
    EXPECT_NEAR(e.major, 60, 1e-8);
    EXPECT_NEAR(e.semi, 30, 1e-8);
    EXPECT_NEAR(e.minor, 10, 1e-8);
    // Leaves 8 ranges for 40 directions. The fit stops at the shorter list, one short of the 9
    // rows it needs.
    ranges.resize(8);
    EXPECT_EQ(
        maps_error_of([&] { fit_range_ellipsoid(dirs, ranges); }),
        "insufficient data: only 8 directions had enough pairs for a range; widen tolerance or max_lag");
}

TEST(VariogramVolume, CubeAndAxes) {
    Field f = smooth_field(500, 4);
    VolumeParameters p{Model::of(ModelKind::Spherical), 30, 5, 25, 30, Weighting::Count,
                       VariogramEstimator::Matheron};
    for (std::uint64_t m : {8u}) {
        VolumeParameters q = p;
        q.directions = m;
        EXPECT_EQ(maps_error_of([&] { compute_variogram_volume(f.pts, f.vals, q); }),
                  "invalid parameters: directions must be at least 9");
    }
    // Just above the cube's limit, and far beyond what the direction table takes.
    for (double max_lag : {130.0, 5e6}) {
        VolumeParameters wide = p;
        wide.max_lag = max_lag;
        EXPECT_EQ(maps_error_of([&] { compute_variogram_volume(f.pts, f.vals, wide); }),
                  "invalid parameters: max_lag / lag_width must not exceed 25");
    }
    // With one sample and a width that is also too large, the sample count has to be reported
    // first.
    VolumeParameters wide_short = p;
    wide_short.max_lag = 5e6;
    EXPECT_EQ(maps_error_of([&] {
                  compute_variogram_volume(std::span(f.pts).first(1), std::span(f.vals).first(1), wide_short);
              }),
              "insufficient data: at least 2 samples required");
    auto run = [&] { return compute_variogram_volume(f.pts, f.vals, p); };
    VariogramVolumeGrid g = run();
    EXPECT_EQ(g.lags, (std::vector<double>{-30, -25, -20, -15, -10, -5, 0, 5, 10, 15, 20, 25, 30}));
    const std::size_t V = 13, cells = V * V * V;
    ASSERT_EQ(g.gammas.size(), cells);
    for (std::size_t c = 0; c < cells; ++c) {
        // Cell cells - 1 - c holds the opposite lag vector, and each pair is entered in both.
        // Empty cells read NaN here, unlike the empty classes of a direction read, which are 0.
        EXPECT_EQ(g.counts[c], g.counts[cells - 1 - c]);
        if (g.counts[c] == 0)
            EXPECT_TRUE(std::isnan(g.gammas[c]));
        else
            EXPECT_NEAR(g.gammas[c], g.gammas[cells - 1 - c], 1e-12);
    }
    EXPECT_GE(g.ranges[0], g.ranges[1]);
    EXPECT_GE(g.ranges[1], g.ranges[2]);
    // The rake is folded into half a turn and the major axis points down, which sets the limits on
    // these angles.
    EXPECT_GE(g.rotation[2], 0);
    EXPECT_LT(g.rotation[2], 180);
    EXPECT_GE(g.rotation[1], 0);
    EXPECT_LE(g.rotation[1], 90);
    // The sampled directions all lie strictly below the horizontal, so a dip of 0 cannot occur.
    for (const auto& d : g.directions) EXPECT_GT(d[1], 0);
    // The reported ranges keep the ellipsoid's proportions through each direction's range.
    Matrix3 ax = anisotropy_rotation_matrix(g.rotation[0], g.rotation[1], g.rotation[2]);
    auto dirs = half_sphere_directions(30);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!g.direction_ranges[i]) continue;
        double a = 0, b = 0, c = 0;
        for (int k = 0; k < 3; ++k)
            a += ax[0][k] * dirs[i][k], b += ax[1][k] * dirs[i][k], c += ax[2][k] * dirs[i][k];
        const double radius =
            1 / std::sqrt(a * a / (g.ranges[0] * g.ranges[0]) + b * b / (g.ranges[1] * g.ranges[1]) +
                          c * c / (g.ranges[2] * g.ranges[2]));
        // Averaging logarithms lets a direction twice too long cancel one twice too short. The
        // bound of 0.25 on the mean allows an overall factor of about 1.28 either way.
        num += std::log(*g.direction_ranges[i] / radius);
        den += 1;
    }
    EXPECT_LT(std::fabs(num / den), 0.25);
    auto one = testing::in_arena(1, run), eight = testing::in_arena(8, run);
    EXPECT_EQ(one.counts, eight.counts);
    EXPECT_EQ(one.ranges, eight.ranges);
    EXPECT_EQ(one.direction_ranges, eight.direction_ranges);
    // Two samples whose offset rounds to the centre add 2 to its count (and leave nothing to fit).
    std::vector<Point3> close{{0, 0, 0}, {1, 1, 1}};
    std::vector<double> cv{1, 2};
    // An offset of 1 over a width of 5 is 0.2, which rounds to 0 on each axis. The cube is filled
    // without trouble, and the error comes from the omnidirectional fit, which has only one pair
    // to work with.
    EXPECT_EQ(maps_error_of([&] { compute_variogram_volume(close, cv, p); }),
              "model fitting failed: too few pairs to fit a structure");
}

}  // namespace
}  // namespace orvanta::variogram
