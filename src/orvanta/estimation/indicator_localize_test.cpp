/*
 * Checks how panel distributions are shared out among the selective blocks inside each panel. The
 * first test takes the helpers one at a time with results small enough to work out by hand: band
 * means, discretisation counts, block points and the variance factor. The second runs the whole
 * localisation on seeded random samples and compares it with a separate prediction at the panel
 * centroids. Its main rule is that the grades of a panel's blocks average to the panel's own mean,
 * whatever the variance factor.
 */
#include "orvanta/estimation/indicator_localize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "orvanta/core/test_util.hpp"
#include "orvanta/estimation/indicator_localize.hpp"
#include "orvanta/estimation/indicator_run.hpp"
#include "orvanta/estimation/test_support.hpp"

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

using core::BlockGrid;
using core::BlockModel;
using core::testing::rows_only;
using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kIndicatorLocalizeNaN = std::numeric_limits<double>::quiet_NaN();

// The table gets one row per cell, so count {8, 8, 4} asks for 256 rows.
BlockModel regular(core::Vec3 origin, core::Vec3 size, std::array<std::uint64_t, 3> count,
                   core::Vec3 rotation = {0, 0, 0}) {
    BlockGrid g;
    g.origin = origin, g.size = size, g.count = count, g.rotation = rotation;
    return BlockModel::new_regular(g, rows_only(static_cast<std::int64_t>(count[0] * count[1] * count[2])));
}

TEST(IndicatorLocalization, BandsCountsAndVarianceFactor) {
    MultipleIndicator m;
    m.thresholds = {0.5};
    m.variograms = {Variogram(0, {Structure{Model::of(ModelKind::Spherical), 1, 30}})};
    m.interpolation = Interpolation::Linear;
    const std::vector<double> data{0, 1};
    // Half of the data lies on each side of 0.5 and the classes are linear, so with a panel cdf of
    // 0.5 at 0.5 the distribution is uniform on [0, 1]. Quarter i then has mean (i + 0.5) / 4,
    // which gives 0.125 for the first, and a single band has the overall mean 0.5.
    const auto g = build_global_distribution(data, std::nullopt, m.thresholds, m);
    const auto bands = panel_band_means(m, g, std::vector<double>{0.5}, 4);
    const std::vector<double> want{0.125, 0.375, 0.625, 0.875};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(bands[i], want[i], 1e-15);
    EXPECT_NEAR(panel_band_means(m, g, std::vector<double>{0.5}, 1)[0], 0.5, 1e-15);

    // A 20 m side over 5 m blocks spans 4 blocks and gets 12 points, 3 per block; the 10 m side
    // spans 2 and gets 8, 4 per block. With one layer the vertical count drops to 1.
    EXPECT_EQ(panel_discretization_counts({20, 20, 10}, {5, 5, 5}, false), (std::array<std::uint64_t, 3>{12, 12, 8}));
    EXPECT_EQ(panel_discretization_counts({20, 20, 10}, {5, 5, 5}, true), (std::array<std::uint64_t, 3>{12, 12, 1}));
    // Sides that are not whole multiples still get whole counts: 7 / 5 = 1.4 gives 4 points and
    // 12.5 / 5 = 2.5 gives 12.
    EXPECT_EQ(panel_discretization_counts({7, 12.5, 5}, {5, 5, 5}, false), (std::array<std::uint64_t, 3>{4, 12, 4}));
    // Points sit at the centres of equal cells: two cells of 5 along a side of 10 are centred at
    // -2.5 and 2.5.
    EXPECT_EQ(block_points({2, 1, 1}, {0, 0, 0}, {10, 4, 2}), (std::vector<Point3>{{-2.5, 0, 0}, {2.5, 0, 0}}));

    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 2, 2});
    const BlockModel smus = regular({0, 0, 0}, {5, 5, 5}, {8, 8, 4});
    // A pure nugget adds nothing to either block covariance but still counts in C(0), so the
    // factor is 0 / 1. With no nugget either, the denominator is 0 and the call has to throw.
    EXPECT_EQ(variance_factor_from_variogram(Variogram(1, {}), panels, smus), 0);
    EXPECT_EQ(error_of([&] { variance_factor_from_variogram(Variogram(0, {}), panels, smus); }),
              "invalid parameters: the variogram has no variance within a panel");
    const double f = variance_factor_from_variogram(m.variograms[0], panels, smus);
    EXPECT_GT(f, 0);
    EXPECT_LT(f, 1);
    // A longer range leaves more of the variance within a panel to the selective blocks.
    const Variogram longer(0, {Structure{Model::of(ModelKind::Spherical), 1, 300}});
    EXPECT_GT(variance_factor_from_variogram(longer, panels, smus), f);
    // Rotation turns both blocks alike; an isotropic model gives the same factor.
    const BlockModel turned_p = regular({0, 0, 0}, {20, 20, 10}, {2, 2, 2}, {40, 10, 0});
    const BlockModel turned_s = regular({0, 0, 0}, {5, 5, 5}, {8, 8, 4}, {40, 10, 0});
    EXPECT_NEAR(variance_factor_from_variogram(m.variograms[0], turned_p, turned_s), f, 1e-12);
}

TEST(IndicatorLocalization, BlocksAverageToThePanelMean) {
    std::mt19937_64 rng(9);
    // Values run from exp(0) = 1 to about exp(3) = 20 and rise with x, so the panels get different
    // means.
    std::uniform_real_distribution<double> u(0, 40);
    SampleRecords s(120);
    for (auto& r : s) r.x = u(rng), r.y = u(rng), r.z = u(rng) / 8, r.value = std::exp(r.x / 20 + u(rng) / 40);
    MultipleIndicator m;
    m.thresholds = {1.5, 2.5, 4.0};
    m.variograms = {Variogram(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 30}})};
    m.interpolation = Interpolation::Linear;
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 5}, {3, 2, 1});  // the third column lies beyond the data
    // The blocks span 8 × 5 = 40 in x and the panels 3 × 20 = 60, so the third panel column holds
    // no block. Each of the other 2 × 2 panels holds 4 × 4 = 16 blocks.
    const BlockModel smus = regular({0, 0, 0}, {5, 5, 5}, {8, 8, 1});
    std::vector<std::optional<double>> ranking(64);
    // The sine gives ranks without ties and in no simple order along the block index.
    for (std::size_t b = 0; b < 64; ++b) ranking[b] = std::sin(static_cast<double>(b));
    Search near;
    near.radius = 15, near.min_samples = 4, near.max_samples = 16;
    const std::vector<Search> passes{near};
    EXPECT_EQ(error_of([&] { localize_multiple_indicator(m, s, std::nullopt, passes, panels, smus, ranking, 1.5, std::nullopt); }),
              "invalid parameters: the variance factor must be in [0, 1]");
    EXPECT_EQ(error_of([&] {
                  localize_multiple_indicator(m, s, std::nullopt, passes, panels, smus, ranking,
                                              kIndicatorLocalizeNaN, std::nullopt);
              }),
              "invalid parameters: the variance factor must be in [0, 1]");
    // Only the last rank is NaN, so the check has to look at the whole ranking. NaN is an error
    // here, unlike an empty optional.
    auto bad = ranking;
    bad[63] = kIndicatorLocalizeNaN;
    EXPECT_EQ(error_of([&] { localize_multiple_indicator(m, s, std::nullopt, passes, panels, smus, bad, 0.5, std::nullopt); }),
              "invalid parameters: ranking must not be NaN");

    // The centroid vector is a temporary viewed through a span; it lives until the end of this
    // full expression, after the prediction has returned.
    const auto panel_means = predict_multiple_indicator(m, s, std::nullopt, [&] {
        std::vector<Point3> c;
        for (const auto& p : panels.centroids()) c.push_back({p[0], p[1], p[2]});
        return c;
    }(), std::nullopt, passes, nullptr, {}, {}).mean;
    const auto membership = transforms::nest_in_panels(panels, smus);
    // The two ends and a middle value: 0 collapses the bands onto the panel mean, 1 leaves them as
    // they are, and 0.4 scales their distances from the mean by sqrt(0.4), about 0.63.
    for (double f : {0.0, 0.4, 1.0}) {
        const auto grades =
            localize_multiple_indicator(m, s, std::nullopt, passes, panels, smus, ranking, f, std::nullopt);
        std::vector<double> sum(6, 0);
        std::vector<int> count(6, 0);
        for (std::size_t b = 0; b < 64; ++b) {
            ASSERT_TRUE(membership[b]);
            const std::uint64_t p = *membership[b];
            // A panel without an estimate must leave its blocks empty, not fill them with NaN.
            if (std::isnan(panel_means[p])) {
                EXPECT_FALSE(grades[b]);
                continue;
            }
            ASSERT_TRUE(grades[b]);
            if (f == 0) {
                EXPECT_NEAR(*grades[b], panel_means[p], 1e-12);
            }
            sum[p] += *grades[b];
            ++count[p];
        }
        int estimated = 0;
        for (std::size_t p = 0; p < 6; ++p)
            if (count[p] > 0) {
                ++estimated;
                // The bands are equally probable, so their deviations from the mean sum to zero
                // and scaling them keeps the average.
                EXPECT_NEAR(sum[p] / count[p], panel_means[p], 1e-12);
            }
        EXPECT_EQ(estimated, 4);
        // Within a panel the higher rank gets the higher grade.
        if (f > 0)
            for (std::size_t a = 0; a < 64; ++a)
                for (std::size_t b = 0; b < 64; ++b)
                    if (grades[a] && grades[b] && membership[a] == membership[b] && *ranking[a] < *ranking[b]) {
                        // Equal grades are allowed, since neighbouring bands may share a mean.
                        EXPECT_LE(*grades[a], *grades[b]);
                    }
    }
}

}  // namespace
}  // namespace orvanta::estimation
