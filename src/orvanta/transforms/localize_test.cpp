/*
 * Checks localisation from the geometry upwards: nesting rules, rank assignment, error reporting
 * across parallel panels, then the uniform-conditioning bands and the full path from panels to
 * blocks. Band grades are compared with a slow numerical integration that shares neither the
 * quantile function nor the tail integrals with the tested code. Failures are compared as exact
 * message texts through error_of, where an empty string means that nothing was thrown.
 */
#include "orvanta/transforms/localize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "orvanta/core/test_util.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/hermite.hpp"
#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/test_support.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

namespace orvanta::transforms {
namespace {

using core::BlockGrid;
using core::BlockModel;
using core::testing::rows_only;

// Only TransformError is turned into text; another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransformError& e) {
        return e.what();
    }
    return "";
}

BlockModel regular(core::Vec3 origin, core::Vec3 size, std::array<std::uint64_t, 3> count,
                   core::Vec3 rotation = {0, 0, 0}) {
    BlockGrid g;
    g.origin = origin, g.size = size, g.count = count, g.rotation = rotation;
    // The table gets one row per grid cell, so row counts in the tests follow from count: {4, 2,
    // 1} gives 8 rows.
    return BlockModel::new_regular(g, rows_only(static_cast<std::int64_t>(count[0] * count[1] * count[2])));
}

TEST(Localize, NestingChecks) {
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 2, 1}, {30, 0, 0});
    const char* nest = "invalid parameters: selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned";
    struct Case {
        BlockModel smus;
        std::string message;
    };
    // The two rotation cases sit on either side of the 1e-9 tolerance: 1e-8 is refused and 1e-10
    // accepted.
    const Case cases[] = {
        {regular({0, 0, 0}, {8, 5, 5}, {5, 8, 2}, {30, 0, 0}), nest},  // ratio 2.5
        {regular({0, 0, 0}, {40, 5, 5}, {1, 8, 2}, {30, 0, 0}), nest},  // larger than the panels
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30 + 1e-8, 0, 0}),
         "invalid parameters: selective blocks must share the panels' rotation"},
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30 + 1e-10, 0, 0}), ""},
        {regular({0, 0, 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { nest_in_panels(panels, c.smus); }), c.message);
    // Half a selective block off along the panels' first axis (turned by 30 degrees).
    const double r = 30 * std::acos(-1.0) / 180;
    // The shift measures 2.5 along the turned axis, or 0.5 of a block of size 5; that rounds to 1
    // and misses it by 0.5, far beyond the tolerance.
    const BlockModel off = regular({2.5 * std::cos(r), -2.5 * std::sin(r), 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0});
    EXPECT_EQ(error_of([&] { nest_in_panels(panels, off); }), nest);
    // A whole block off is aligned; blocks beyond the panels have no panel.
    const BlockModel shifted = regular({5 * std::cos(r), -5 * std::sin(r), 0}, {5, 5, 5}, {8, 8, 2}, {30, 0, 0});
    const auto m = nest_in_panels(panels, shifted);
    EXPECT_EQ(m[0], std::optional<std::uint64_t>(0));
    EXPECT_FALSE(m[7]);  // the eighth block along x reaches beyond the second panel
}

TEST(Localize, AssignByRank) {
    // Covers both tie rules: -0.0 sorts before 0.0, so block 1 precedes block 0, while the equal
    // ranks of blocks 2 and 3 keep their row order.
    const std::vector<std::optional<double>> ranks{0.0, -0.0, 2.0, 2.0, std::nullopt};
    const std::vector<std::uint64_t> blocks{0, 1, 2, 3};
    const auto got = assign_by_rank(blocks, ranks, std::vector<double>{10, 20, 30, 40});
    EXPECT_EQ(got, (BlockGrades{{1, 10}, {0, 20}, {2, 30}, {3, 40}}));
    // The null at row 4 is not in blocks, so it plays no part until with_null names it below.
    EXPECT_TRUE(assign_by_rank(blocks, ranks, std::nullopt).empty());
    EXPECT_EQ(error_of([&] { assign_by_rank(blocks, ranks, std::vector<double>{1}); }),
              "invalid parameters: band means must number the panel's blocks");
    const std::vector<std::uint64_t> with_null{0, 4};
    EXPECT_EQ(error_of([&] { assign_by_rank(with_null, ranks, std::vector<double>{1, 2}); }),
              "invalid parameters: a null rank in an estimated panel");
}

TEST(Localize, FirstFailingPanelReportsItsOwnError) {
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 1, 1});
    const BlockModel smus = regular({0, 0, 0}, {10, 10, 10}, {4, 2, 1});
    const std::vector<std::optional<double>> ranking(8, 1.0);
    // A local type that only this test knows shows that the original exception is rethrown, not
    // wrapped in a TransformError.
    struct Other : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Both panels fail, possibly at the same time, and panel 0 must win even if panel 1 fails
    // first.
    const PanelOperation fails = [](std::uint64_t panel, std::span<const std::uint64_t>) -> BlockGrades {
        if (panel == 0) throw Other("panel 0");
        throw TransformError::invalid_parameters("panel 1");
    };
    try {
        localize_by_ranking(panels, smus, ranking, fails);
        ADD_FAILURE() << "no error";
    } catch (const Other& e) {
        EXPECT_STREQ(e.what(), "panel 0");
    }
    // Seven ranks for eight blocks are refused before a panel step runs; otherwise Other would
    // escape from error_of.
    const std::vector<std::optional<double>> short_ranking(7, 1.0);
    EXPECT_EQ(error_of([&] { localize_by_ranking(panels, smus, short_ranking, fails); }),
              "invalid parameters: ranking needs one value per selective block");
    // Each panel's blocks, ascending, get the grades its step gives them.
    const PanelOperation first = [](std::uint64_t panel, std::span<const std::uint64_t> blocks) {
        // The grid is four blocks wide with x fastest, so the lists start at row 0 for panel 0 and
        // at row 2 for panel 1. Row 1 is given no grade and must stay null.
        return BlockGrades{{blocks.front(), static_cast<double>(panel)}};
    };
    const auto got = localize_by_ranking(panels, smus, ranking, first);
    EXPECT_EQ(got[0], std::optional<double>(0));
    EXPECT_EQ(got[2], std::optional<double>(1));
    EXPECT_FALSE(got[1]);
}

HermiteAnamorphosis uc_point_anamorphosis() {
    return block_anamorphosis(HermiteAnamorphosis{{2.0, -1.2, 0.3, -0.1, 0.05}, 0, 0, 0, 0}, 1.0);
}

// The normal quantile by bisection of the distribution function, exact to rounding.
double quantile_by_bisection(double p) {
    // The normal probability outside ±12 is far below rounding error. The cap of 200 halvings ends
    // the loop where neighbouring doubles lie more than 1e-15 apart, as they do near 10.
    double lo = -12.0, hi = 12.0;
    for (int k = 0; k < 200 && hi - lo > 1e-15; ++k) {
        const double mid = 0.5 * (lo + hi);
        (standard_normal_cdf(mid) < p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// n times the mean of Σ d_k H_k(u) over the band between the i-th and (i+1)-th n-quantiles of U, by
// Simpson's rule on the density (independent of the closed-form tail integrals and of the quantile
// function the bands use).
double band_grade_by_quadrature(const std::vector<double>& d, std::size_t i, std::size_t n) {
    const double lo = i == 0 ? -12.0 : quantile_by_bisection(static_cast<double>(i) / n);
    const double hi = i + 1 == n ? 12.0 : quantile_by_bisection(static_cast<double>(i + 1) / n);
    // Simpson's rule needs an even number of intervals; the weights run 1, 4, 2, 4, ..., 4, 1.
    const int steps = 20000;
    const double h = (hi - lo) / steps;
    double sum = 0;
    for (int s = 0; s <= steps; ++s) {
        const double u = lo + s * h;
        const std::vector<double> hk = normalized_hermite_polynomials(u, d.size() - 1);
        double z = 0;
        for (std::size_t k = 0; k < d.size(); ++k) z += d[k] * hk[k];
        const double w = (s == 0 || s == steps) ? 1 : (s % 2 ? 4 : 2);
        sum += w * z * std::exp(-u * u / 2) / std::sqrt(2 * std::acos(-1.0));
    }
    // h / 3 completes Simpson's rule, and n divides by the band's probability 1/n to turn the
    // integral into a mean.
    return static_cast<double>(n) * sum * h / 3;
}

TEST(LocalizeUniformConditioning, BandGrades) {
    const UniformConditioning fixed = new_uniform_conditioning(uc_point_anamorphosis(), 0.85, 0.6);
    const std::vector<double> d = uc_conditional_expansion(fixed, 2.1, std::nullopt).d;
    // One band uses the two infinite edges alone, four bands put an edge exactly on the median,
    // and seven have none there.
    for (std::size_t n : {1u, 4u, 7u}) {
        const std::vector<double> g = panel_localized_grades(fixed, 2.1, std::nullopt, n);
        ASSERT_EQ(g.size(), n);
        double mean = 0;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(g[i], band_grade_by_quadrature(d, i, n), 1e-9) << n << " " << i;
            if (i > 0) {
                // Strict growth matters because assign_by_rank gives value k to rank k without
                // sorting the values.
                EXPECT_LT(g[i - 1], g[i]);
            }
            mean += g[i] / static_cast<double>(n);
        }
        EXPECT_NEAR(mean, d[0], 1e-12);  // the bands average to the panel's conditional mean
    }
    // A single band has no finite edge, so no quantile is rounded and the comparison can be exact.
    EXPECT_EQ(panel_localized_grades(fixed, 2.1, std::nullopt, 1), std::vector<double>{d[0]});
    EXPECT_TRUE(panel_localized_grades(fixed, 2.1, std::nullopt, 0).empty());
    // With no bands requested the NaN grade must still be refused, which ties the check to the
    // expansion and not to the band loop.
    EXPECT_EQ(error_of([&] { panel_localized_grades(fixed, NAN, std::nullopt, 0); }),
              "invalid parameters: panel grades must be finite");
}

TEST(LocalizeUniformConditioning, PanelsToBlocks) {
    const UniformConditioning fixed = new_uniform_conditioning(uc_point_anamorphosis(), 0.85, 0.6);
    const UniformConditioning free = new_uniform_conditioning_smu(uc_point_anamorphosis(), 0.85);
    // Two panels of four selective blocks each, and a third panel holding none.
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {3, 1, 1});
    const BlockModel smus = regular({0, 0, 0}, {10, 10, 10}, {4, 2, 1});
    // Rows run x fastest: blocks 0, 1, 4, 5 lie in panel 0; 2, 3, 6, 7 in panel 1 (unestimated here,
    // so its null ranks are no error).
    const std::vector<std::optional<double>> ranking{3.0, 1.0, std::nullopt, std::nullopt, 2.0, 0.5, std::nullopt, 9.0};
    const std::vector<std::optional<double>> grades{2.1, std::nullopt, 1.0};
    // The grades must be identical on one thread and on eight, so they are compared exactly.
    for (int threads : {1, 8}) {
        const auto got = testing::in_arena(threads, [&] {
            return localize_uniform_conditioning(fixed, panels, grades, std::nullopt, smus, ranking);
        });
        const std::vector<double> g = panel_localized_grades(fixed, 2.1, std::nullopt, 4);
        // Panel 0 ranks its blocks 0, 1, 4 and 5 as 3.0, 1.0, 2.0 and 0.5; ascending that is 5, 1,
        // 4, 0, which therefore receive g[0] to g[3].
        const std::vector<std::optional<double>> want{g[3], g[1], std::nullopt, std::nullopt,
                                                      g[2], g[0], std::nullopt, std::nullopt};
        EXPECT_EQ(got, want);
    }
    struct Case {
        const UniformConditioning* model;
        std::vector<std::optional<double>> grades;
        std::optional<std::vector<std::optional<double>>> variances;
        std::string message;
    };
    // The fixed model runs without variances while the free one requires them. The last case
    // passes because its null variance belongs to the panel whose grade is null as well.
    const Case cases[] = {
        {&fixed, {2.1, 1.0}, std::nullopt, "invalid parameters: panel columns need one value per panel"},
        {&free, {2.1, std::nullopt, 1.0}, std::vector<std::optional<double>>{0.3, 0.3},
         "invalid parameters: panel columns need one value per panel"},
        {&free, {2.1, std::nullopt, 1.0}, std::vector<std::optional<double>>{0.3, std::nullopt, std::nullopt},
         "invalid parameters: an estimated panel has no estimate variance"},  // the empty third panel
        {&free, {2.1, std::nullopt, 1.0}, std::nullopt,
         "invalid parameters: without r_panel, every panel needs its estimate variance"},
        {&fixed, {2.1, std::nullopt, NAN}, std::nullopt, "invalid parameters: panel grades must be finite"},
        {&free, {2.1, std::nullopt, 1.0}, std::vector<std::optional<double>>{0.3, std::nullopt, 0.2}, ""},
    };
    for (const Case& c : cases) {
        std::optional<std::span<const std::optional<double>>> v;
        // The span borrows the vector held in cases, which outlives the call.
        if (c.variances) v = std::span<const std::optional<double>>(*c.variances);
        EXPECT_EQ(error_of([&] { localize_uniform_conditioning(*c.model, panels, c.grades, v, smus, ranking); }),
                  c.message);
    }
    // A null rank inside an estimated panel is refused.
    std::vector<std::optional<double>> holed = ranking;
    // Block 5 lies in panel 0, which has a grade, unlike the nulls already present in panel 1.
    holed[5] = std::nullopt;
    EXPECT_EQ(error_of([&] { localize_uniform_conditioning(fixed, panels, grades, std::nullopt, smus, holed); }),
              "invalid parameters: a null rank in an estimated panel");
}

}  // namespace
}  // namespace orvanta::transforms

