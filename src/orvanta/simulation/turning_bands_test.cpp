#include "orvanta/simulation/turning_bands.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using variogram::Model;
using variogram::ModelKind;
using variogram::Point3;
using variogram::Structure;
using variogram::Variogram;

const std::array<double, 6> kBox{0, 0, 0, 100, 100, 10};

TEST(TurningBands, BandStepAndMemoryRefusals) {
    const Variogram v = testing::unit_spherical(100);
    struct Case {
        std::optional<double> step;
        const char* shown;
    };
    const Case cases[] = {{0.0, "0"}, {-1.0, "-1"}, {std::nan(""), "NaN"}};
    for (const Case& c : cases) {
        TurningBandsParams p;
        p.step = c.step;
        EXPECT_EQ(error_of([&] { build_band_model(kBox, v, p, 1); }),
                  std::string("invalid parameters: the band step is ") + c.shown +
                      "; give a positive step or structures of positive range");
    }
    const Variogram zero_range(0.0, {Structure{Model::of(ModelKind::Spherical), 1.0, 0.0}});
    EXPECT_EQ(error_of([&] { build_band_model(kBox, zero_range, TurningBandsParams{}, 1); }),
              "invalid parameters: the band step is 0; give a positive step or structures of positive range");
    TurningBandsParams fine;
    fine.step = 0.001;
    EXPECT_EQ(
        error_of([&] {
            build_band_model({0, 0, 0, 1e5, 0, 0}, v, fine, 1);
        }),
        "invalid parameters: turning bands with a step of 0.001 over this box need about 240.8 GB for 1 "
        "realizations of 300 bands, above 8 GB; give a larger step, fewer bands or realizations, or a "
        "smaller "
        "box");
}

TEST(TurningBands, SphericalLinesHaveBandWidth51) {
    const Variogram v = testing::unit_spherical(100);
    const BandModel m = build_band_model(kBox, v, TurningBandsParams{}, 1);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_EQ(m.lines[0].step, 2.0);
    std::size_t widest = 0;
    for (const auto& row : m.lines[0].factor) widest = std::max(widest, row.size());
    EXPECT_EQ(widest, 51u);
    const Variogram unit = Variogram::single_structure(Model::of(ModelKind::Spherical), 1.0, 100);
    EXPECT_EQ(line_covariance(unit, 2.0, 51), 0.0);
    EXPECT_NE(line_covariance(unit, 2.0, 50), 0.0);
    EXPECT_EQ(line_covariance(unit, 2.0, 0), 1.0);
    // C1(h) = 1 - 3h/a + 2(h/a)^3 for the spherical model.
    EXPECT_NEAR(line_covariance(unit, 2.0, 10), 1 - 0.6 + 2 * 0.008, 1e-6);
}

TEST(TurningBands, DegenerateBoxesNuggetAndBandCount) {
    // Everything at one point: two line points per band, finite values.
    const Variogram v = testing::unit_spherical(10);
    const BandModel one = build_band_model({5, 5, 5, 5, 5, 5}, v, TurningBandsParams{}, 1);
    EXPECT_EQ(one.lines[0].factor.size(), 2u);
    Rng g(1);
    const BandSet s = draw_band_set(one, 0, g);  // no bands behaves as one
    EXPECT_EQ(s.directions.size(), 1u);
    const Point3 p{5, 5, 5};
    EXPECT_TRUE(std::isfinite(project_band_set(s, std::span(&p, 1))[0]));
    // A box of nothing (all its bounds infinite) has no diagonal: no line points, and drawing is a fault.
    const BandModel none = build_band_model(bounding_box_of_points({}), v, TurningBandsParams{}, 1);
    ASSERT_EQ(none.lines.size(), 1u);
    EXPECT_TRUE(none.lines[0].factor.empty());
    Rng n(1);
    EXPECT_THROW(draw_band_set(none, 1, n), InternalFault);

    // A pure nugget: hashed normals of the coordinates, -0.0 the same as 0.0.
    const Variogram nug(1.0, {});
    const BandModel nm = build_band_model(kBox, nug, TurningBandsParams{}, 1);
    EXPECT_TRUE(nm.lines.empty());
    EXPECT_EQ(nm.nugget_fraction, 1.0);
    Rng h(2);
    const BandSet ns = draw_band_set(nm, 10, h);
    EXPECT_NE(ns.nugget_seed, 0u);
    const std::vector<Point3> pts{{0.0, 1, 2}, {-0.0, 1, 2}, {0.5, 1, 2}};
    const auto z = project_band_set(ns, pts);
    EXPECT_EQ(z[0], z[1]);
    EXPECT_NE(z[0], z[2]);
}

TEST(TurningBands, FieldsHaveTheModelsCovariance) {
    // 600 realizations of pairs of points at lags 0, 5, 15 and 40 of a nested model with a nugget.
    const Variogram v(0.2, {Structure{Model::of(ModelKind::Spherical), 0.5, 30},
                            Structure{Model::of(ModelKind::Exponential), 0.3, 20}});
    const BandModel m = build_band_model({0, 0, 0, 60, 60, 0}, v, TurningBandsParams{}, 600);
    const std::vector<Point3> pts{{10, 10, 0}, {15, 10, 0}, {10, 25, 0}, {50, 10, 0}, {10, 10, 0}};
    const auto seeds = turning_bands_seeds(7, 0, 600);
    std::vector<double> s(5, 0.0), s2(5, 0.0);
    for (std::uint64_t seed : seeds) {
        Rng g(seed);
        const auto z = project_band_set(draw_band_set(m, 100, g), pts);
        for (int k = 0; k < 5; ++k) s[k] += z[0] * z[k], s2[k] += z[k];
    }
    const double lags[5] = {0, 5, 15, 40, 0};
    for (int k = 0; k < 5; ++k) {
        const double want = k == 0 || k == 4 ? 1.0 : v.covariance_at_lag(lags[k]) / v.total_sill();
        EXPECT_NEAR(s[k] / 600, want, 0.15) << k;
        EXPECT_NEAR(s2[k] / 600, 0.0, 0.15) << k;
    }
    // The same coordinates share their nugget: a repeated point has the same value.
    Rng a(seeds[3]);
    const auto z = project_band_set(draw_band_set(m, 100, a), pts);
    EXPECT_EQ(z[0], z[4]);
    EXPECT_EQ(turning_bands_seeds(7, 3, 4)[0], seeds[3]);
}

TEST(TurningBands, ShortLagsKeepTheModelsVariogram) {
    // Semivariance along a line of unit spacing at lags 1 and 3 of a spherical of range 15 (default
    // step): smoothing between line points would leave it about a fifth short at lag 1.
    const Variogram v(0.0, {Structure{Model::of(ModelKind::Spherical), 1.0, 15}});
    const BandModel m = build_band_model({0, 0, 0, 120, 0, 0}, v, TurningBandsParams{}, 300);
    std::vector<Point3> pts;
    for (int i = 0; i <= 120; ++i) pts.push_back({double(i), 0, 0});
    double g1 = 0, g3 = 0;
    std::size_t n1 = 0, n3 = 0;
    for (std::uint64_t seed : turning_bands_seeds(3, 0, 300)) {
        Rng g(seed);
        const auto z = project_band_set(draw_band_set(m, 300, g), pts);
        for (std::size_t i = 0; i + 1 < z.size(); ++i, ++n1) g1 += 0.5 * (z[i + 1] - z[i]) * (z[i + 1] - z[i]);
        for (std::size_t i = 0; i + 3 < z.size(); ++i, ++n3) g3 += 0.5 * (z[i + 3] - z[i]) * (z[i + 3] - z[i]);
    }
    EXPECT_NEAR(g1 / n1, v.gamma_at_lag(1.0), 0.05 * v.gamma_at_lag(1.0));
    EXPECT_NEAR(g3 / n3, v.gamma_at_lag(3.0), 0.05 * v.gamma_at_lag(3.0));
}

TEST(TurningBands, ProjectionSumsEachPointsBandsInBandOrder) {
    // Three bands along x whose line values make the sum depend on its order: line point k holds
    // 2k + 1, 1e16 and -1e16, and (2k + 1) + 1e16 is a tie that rounds to even, while adding the two
    // large values first keeps 2k + 1. Point i sits on line point i; the last three are a NaN, a far
    // point (the last line point) and a negative one (the first).
    constexpr std::size_t kPoints = 1300, kLine = kPoints + 2;
    BandSet s;
    s.rotation = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    s.directions.assign(3, Point3{1, 0, 0});
    s.origins.assign(3, 0.0);
    BandLines lines{1.0, 1.0, {{}, std::vector<double>(kLine, 1e16), std::vector<double>(kLine, -1e16)}};
    for (std::size_t k = 0; k < kLine; ++k) lines.values[0].push_back(2.0 * k + 1);
    s.structures.push_back(lines);
    std::vector<Point3> pts;
    for (std::size_t i = 0; i < kPoints; ++i) pts.push_back({i + 0.2, 0, 0});
    pts[kPoints - 3] = {std::nan(""), 0, 0};
    pts[kPoints - 2] = {1e300, 0, 0};
    pts[kPoints - 1] = {-5, 0, 0};
    const auto want = [&](std::size_t i) {
        const std::size_t k = i == kPoints - 2 ? kLine - 1 : i < kPoints - 3 ? i : 0;
        return (((2.0 * k + 1) + 1e16) + -1e16) * (1.0 / std::sqrt(3.0));
    };
    ASSERT_NE(want(1), 3.0 / std::sqrt(3.0));  // the fixture is order-sensitive

    const auto z = project_band_set(s, pts);
    ASSERT_EQ(z.size(), kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) ASSERT_EQ(z[i], want(i)) << i;
    // Blocks cut elsewhere (one thread, a shifted span, single points) give the same bits.
    std::vector<double> one;
    tbb::task_arena(1).execute([&] { one = project_band_set(s, pts); });
    EXPECT_EQ(one, z);
    const auto shifted = project_band_set(s, std::span(pts).subspan(1));
    EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), z.begin() + 1));
    for (std::size_t i : {255, 256, 1023, 1024, 1297}) {
        EXPECT_EQ(project_band_set(s, std::span(pts).subspan(i, 1))[0], z[i]) << i;
    }
    EXPECT_TRUE(project_band_set(s, std::span<const Point3>{}).empty());
}

}  // namespace
}  // namespace orvanta::simulation
