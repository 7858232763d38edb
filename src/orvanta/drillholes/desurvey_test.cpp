/*
 * Checks desurveying against paths worked out by hand, then the lookup of positions along a path
 * and the splitting of a hole into runs inside and outside a solid. The desurvey cases mostly go
 * through the hole helper, which feeds a single collar to desurvey_collar. The position cases
 * build their stations directly, so they do not depend on the survey formulas.
 */
#include "orvanta/drillholes/desurvey.hpp"

#include <cmath>
#include <numbers>
#include <tuple>

#include <gtest/gtest.h>

#include "orvanta/drillholes/error.hpp"
#include "orvanta/drillholes/position.hpp"

namespace orvanta::drillholes {
namespace {

using M = DesurveyMethod;
constexpr M kAll[] = {M::MinimumCurvature, M::Tangential, M::BalancedTangential};

// The collar sits at 10, 20, 100, so expected coordinates are offsets from there. An empty survey
// leaves the hole out of the map. A NaN deepest end adds no entry, and infinity sets the flag in
// place of a finite depth.
std::vector<Station> hole(std::vector<SurveyStation> s, M m, double deepest = NAN) {
    const Collar c{"H", 10, 20, 100};
    SurveyMap sm;
    if (!s.empty()) sm["H"] = std::move(s);
    DeepestEndMap dm;
    if (deepest == INFINITY)
        dm["H"].infinite = true;
    else if (!std::isnan(deepest))
        dm["H"].finite = deepest;
    return desurvey_collar(c, sm, dm, m);
}

TEST(Desurvey, NoSurveyIsVerticalToDeepestEnd) {
    for (M m : kAll) {
        EXPECT_EQ(hole({}, m).size(), 1u);
        const auto st = hole({}, m, 50);
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[1].depth, 50);
        EXPECT_EQ(st[1].x, 10);
        EXPECT_EQ(st[1].y, 20);
        // The collar's 100 less 50 of vertical hole.
        EXPECT_EQ(st[1].z, 50);
    }
}

TEST(Desurvey, SurveyAtZeroOnlyGivesCollarThenExtendsAlongItsDirection) {
    EXPECT_EQ(hole({{"H", 0, 90, 90}}, M::MinimumCurvature).size(), 1u);
    // The one reading points east and level, so the extension adds 30 to x, from 10 to 40, and
    // leaves z at 100.
    const auto st = hole({{"H", 0, 90, 90}}, M::MinimumCurvature, 30);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_NEAR(st[1].x, 40, 1e-12);
    EXPECT_NEAR(st[1].z, 100, 1e-12);
}

TEST(Desurvey, HorizontalEastStation) {
    // The single reading at 100 also sets the direction from the collar down to it, so even the
    // tangential method goes 100 east.
    const auto st = hole({{"H", 100, 90, 90}}, M::Tangential);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_NEAR(st[1].x, 110, 1e-12);
    EXPECT_NEAR(st[1].y, 20, 1e-12);
    EXPECT_NEAR(st[1].z, 100, 1e-12);
}

TEST(Desurvey, NinetyDegreeDoglegPerMethod) {
    // Offset along each axis for a quarter circle of arc length 100, which has radius 200 / pi,
    // about 63.66.
    const double k = 200 / std::numbers::pi;
    struct Case {
        M m;
        double dy, dz;
    } cases[] = {{M::Tangential, 0, -100}, {M::BalancedTangential, 50, -50}, {M::MinimumCurvature, k, -k}};
    // The hole turns from straight down to level over 100. Tangential follows the upper direction
    // alone, balanced tangential goes 50 along each, and minimum curvature follows the arc.
    for (const auto& c : cases) {
        const auto st = hole({{"H", 100, 0, 90}, {"H", 0, 0, 0}}, c.m);  // out of order on purpose
        ASSERT_EQ(st.size(), 2u);
        EXPECT_NEAR(st[1].y - 20, c.dy, 1e-9) << static_cast<int>(c.m);
        EXPECT_NEAR(st[1].z - 100, c.dz, 1e-9) << static_cast<int>(c.m);
        EXPECT_NEAR(st[1].x, 10, 1e-12);
    }
}

TEST(Desurvey, SameDirectionIsStraightUnderEveryMethod) {
    std::vector<Station> first;
    for (M m : kAll) {
        const auto st = hole({{"H", 0, 30, 20}, {"H", 100, 30, 20}}, m);
        // Holds the minimum curvature result, the first in kAll, as the yardstick for the others.
        // With no bend its ratio factor is 1.
        if (first.empty()) first = st;
        ASSERT_EQ(st.size(), 2u);
        EXPECT_NEAR(st[1].x, first[1].x, 1e-12);
        EXPECT_NEAR(st[1].z, first[1].z, 1e-12);
    }
}

TEST(Desurvey, EqualDepthsAddOneStationAndNegativeDepthAddsNone) {
    // The first of the equal rows ends the segment above, the last begins the one below.
    const auto st = hole({{"H", 50, 0, 0}, {"H", 50, 90, 90}, {"H", 100, 90, 90}}, M::Tangential);
    // The collar, one station for both rows at 50, and one at 100. The last segment runs 50 level
    // along x, from 10 to 60.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_NEAR(st[1].z, 50, 1e-12);
    EXPECT_NEAR(st[2].x, 60, 1e-12);
    // The row at -10 lies above the collar's depth and adds no station, yet the next segment
    // starts from it and is 30 long.
    const auto neg = hole({{"H", -10, 0, 0}, {"H", 20, 0, 0}}, M::Tangential);
    ASSERT_EQ(neg.size(), 2u);
    EXPECT_NEAR(neg[1].z, 70, 1e-12);  // measured from -10
}

TEST(Desurvey, NanSurveyDepthIsDropped) {
    const auto st = hole({{"H", NAN, 90, 90}, {"H", 10, 0, 0}}, M::MinimumCurvature);
    ASSERT_EQ(st.size(), 2u);
    // The path is vertical, so the level direction of the row without a depth has left no mark.
    EXPECT_NEAR(st[1].z, 90, 1e-12);
}

TEST(Desurvey, Errors) {
    const Collar c{"A", 0, 0, 0};
    try {
        // Calls desurvey_hole directly, because desurvey_collar would supply a reading for an
        // empty survey.
        desurvey_hole(c, {}, M::Tangential);
        FAIL();
    } catch (const DrillholeError& e) {
        EXPECT_STREQ(e.what(), "Invalid survey station: At least one survey station required");
    }
    // The wrong hole id is in the second row, and the message must name that row's depth and hole.
    const SurveyStation s[] = {{"A", 5, 0, 0}, {"B", 12.5, 0, 0}};
    try {
        desurvey_hole(c, s, M::Tangential);
        FAIL();
    } catch (const DrillholeError& e) {
        EXPECT_STREQ(e.what(), "Invalid survey station: Station 12.5 belongs to hole B, expected A");
    }
    EXPECT_STREQ(DrillholeError::overlapping_intervals('l', 3, 4).what(), "Intervals 3 and 4 of table l overlap");
    EXPECT_EQ(desurvey_method_from_name("tangential"), M::Tangential);
    EXPECT_FALSE(desurvey_method_from_name("Tangential"));
}

TEST(Position, InterpolatesAndExtrapolates) {
    const std::vector<Station> st{{0, 0, 0, 0}, {10, 10, 0, -10}, {20, 10, 10, -20}};
    using P = std::array<double, 3>;
    // Above the first station the first segment is carried on backwards: half its length of 10
    // gives -5 in x and 5 in z.
    EXPECT_EQ(position_at_depth(st, -5), (P{-5, 0, 5}));
    EXPECT_EQ(position_at_depth(st, 10), (P{10, 0, -10}));
    // Half a segment past the last station, along the last segment: y goes from 10 to 15 and z
    // from -20 to -25.
    EXPECT_EQ(position_at_depth(st, 25), (P{10, 15, -25}));
    EXPECT_EQ(position_at_depth(st, 20), (P{10, 10, -20}));
    EXPECT_TRUE(std::isnan(position_at_depth(st, NAN)[0]));
    EXPECT_TRUE(std::isnan(position_at_depth({}, 1)[2]));
    // A single station has no direction to follow, so depth 7 gives the station's own position.
    EXPECT_EQ(position_at_depth(std::span(st).first(1), 7), (P{0, 0, 0}));
}

// A vertical hole from z = 0 and a box between z = -4.3 and z = -7.1.
bool in_box(const std::array<double, 3>& p) { return p[2] <= -4.3 && p[2] >= -7.1 && std::abs(p[0]) < 1; }

TEST(Position, SolidRunsAgainstABox) {
    const std::vector<Station> st{{0, 0, 0, 0}, {10, 0, 0, -10}};
    // Samples every 1 and narrows each change of side to within 0.01.
    const auto runs = solid_runs_along_hole(st, 1, 0.01, in_box);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].inside);
    EXPECT_TRUE(runs[1].inside);
    // The reported depth lies at or past the true border, by no more than the tolerance. The same
    // holds for the exit at 7.1.
    EXPECT_GE(runs[0].to, 4.3);
    EXPECT_LE(runs[0].to, 4.31);
    EXPECT_GE(runs[1].to, 7.1);
    EXPECT_LE(runs[1].to, 7.11);
    EXPECT_EQ(runs[2].to, 10);
    // A crossing in and out between two samples leaves no trace.
    EXPECT_EQ(solid_runs_along_hole(st, 0, 0.01, in_box).size(), 1u);
    // Tolerances that can never be met still end.
    for (double tol : {0.0, -1.0, std::nan("")}) {
        const auto r = solid_runs_along_hole(st, 1, tol, in_box);
        ASSERT_EQ(r.size(), 3u);
        // Zero and negative tolerances narrow the border down to rounding error. With NaN the test
        // allows a whole sampling step.
        EXPECT_NEAR(r[0].to, 4.3, std::isnan(tol) ? 1.0 : 1e-12);
    }
    // Sample depths: repeated steps below the end, then the end; a step of zero or less samples the
    // ends only, and a hole shorter than 1 takes a step of 1.
    for (const auto& [len, step, want] : std::vector<std::tuple<double, double, std::vector<double>>>{
             {10, 3, {0, 3, 6, 9, 10}}, {10, 0, {0, 10}}, {10, -2, {0, 10}}, {0.5, 0, {0, 0.5}}}) {
        const std::vector<Station> hole{{0, 0, 0, 0}, {len, 0, 0, -len}};
        std::vector<double> seen;
        // The hole is vertical from 0, so -z is the depth sampled. Answering false throughout
        // leaves no border to narrow, and seen holds just the regular samples.
        const auto r = solid_runs_along_hole(hole, step, 0.01, [&](const std::array<double, 3>& p) {
            seen.push_back(-p[2]);
            return false;
        });
        EXPECT_EQ(seen, want);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].to, len);
    }
    // A path of one station still gives one run, which ends at that station's depth.
    const auto one = solid_runs_along_hole(std::span(st).first(1), 1, 0.01, in_box);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].to, 0);
}

}  // namespace
}  // namespace orvanta::drillholes
