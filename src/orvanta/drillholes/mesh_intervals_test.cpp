/*
 * Tests the splitting of a hole into inside and outside runs, the check on step and end depth, and
 * the table built from several holes. The holes are mostly vertical ones through a cube, so a
 * depth d lies at z = -d and the expected crossings can be read off the cube's faces.
 */
#include "orvanta/drillholes/mesh_intervals.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/base/error.hpp"

namespace orvanta::drillholes {
namespace {

// The cube [-5, 5]^2 x [-15, -5].
bool in_cube(const std::array<double, 3>& p) {
    return p[0] > -5 && p[0] < 5 && p[1] > -5 && p[1] < 5 && p[2] > -15 && p[2] < -5;
}

// Stations are given as depth, x, y, z. For x within the cube the hole enters it at depth 5 and
// leaves it at depth 15.
std::vector<Station> vertical(double x, double length) { return {{0, x, 0, 0}, {length, x, 0, -length}}; }

TEST(SolidRuns, VerticalHoleThroughACubeAlternatesAndTiles) {
    const auto runs = solid_runs_along_hole(vertical(0, 20), 1.0, 0.01, in_cube);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].inside);
    EXPECT_TRUE(runs[1].inside);
    EXPECT_FALSE(runs[2].inside);
    EXPECT_EQ(runs[0].from, 0);
    EXPECT_EQ(runs[1].from, runs[0].to);
    EXPECT_EQ(runs[2].from, runs[1].to);
    EXPECT_EQ(runs[2].to, 20);
    // A boundary is the upper end of the bisected bracket, so it lies at or just past the
    // crossing. Depth 5 itself is outside, and the bracket 5 to 6 is halved seven times to a width
    // of 0.0078, which gives 5.0078.
    EXPECT_GE(runs[0].to, 5);
    EXPECT_LE(runs[0].to, 5.01);
    EXPECT_GE(runs[1].to, 15);
    EXPECT_LE(runs[1].to, 15.01);
}

TEST(SolidRuns, StepEdgeCases) {
    // Two crossings within one step, both samples outside: a single outside run.
    const auto missed = solid_runs_along_hole(vertical(0, 20), 30.0, 0.01, in_cube);
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_FALSE(missed[0].inside);
    // Zero and NaN tolerances still end every bisection.
    for (double tol : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto runs = solid_runs_along_hole(vertical(0, 20), 1.0, tol, in_cube);
        ASSERT_EQ(runs.size(), 3u) << tol;
        // With a NaN tolerance the bisection loop does not start, so the boundary stays at the
        // sample at depth 6, one step past depth 5.
        EXPECT_NEAR(runs[0].to, 5, std::isnan(tol) ? 1.0 : 1e-12) << tol;
    }
    // One station at depth 0: a single run from 0 to 0 with the collar's side.
    const auto one = solid_runs_along_hole(std::vector<Station>{{0, 0, 0, -10}}, 1.0, 0.01, in_cube);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].inside);
    EXPECT_EQ(one[0].to, 0);
}

// A crossing between two depths whose sum overflows is still found by bisection between them.
TEST(SolidRuns, CrossingsOfAHugeHoleAreFound) {
    const auto below = [](const std::array<double, 3>& p) { return p[2] < -1.5e308; };
    // A step of 0 leaves one bracket from 0 to 1.6e308. Its first midpoint, 0.8e308, is still
    // outside, and adding that to the upper end would overflow.
    const auto runs = solid_runs_along_hole(vertical(0, 1.6e308), 0.0, 1e300, below);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].inside);
    EXPECT_TRUE(runs[1].inside);
    EXPECT_EQ(runs[0].from, 0);
    EXPECT_NEAR(runs[0].to, 1.5e308, 1e300);
    EXPECT_EQ(runs[1].from, runs[0].to);
    EXPECT_EQ(runs[1].to, 1.6e308);
}

TEST(MeshIntervals, RefusesStepsAndEndsThatCannotBeSampled) {
    StationMap st{{"A", vertical(0, 20)}};
    EXPECT_NO_THROW(check_hole_sampling(st, 20 / kMaxHoleSamples));
    EXPECT_NO_THROW(check_hole_sampling(st, 0.0));  // samples only the two ends
    try {
        check_hole_sampling(st, 1e-9);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "step 0.000000001 needs more than 10000000 samples down hole \"A\"; give a larger step");
    }
    // Hole A still passes at a step of 1, so the error has to name B.
    st["B"] = {{0, 0, 0, 0}, {std::numeric_limits<double>::infinity(), 0, 0, 0}};
    try {
        check_hole_sampling(st, 1.0);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "hole \"B\" ends at depth inf; its last station depth must be finite");
    }
}

TEST(MeshIntervals, TableRowsRunHoleByHole) {
    Drillholes dh;
    dh.id_column = "BHID";
    // B stands at x = 100, clear of the cube, and so keeps a single outside run.
    dh.stations = {{"B", vertical(100, 20)}, {"A", vertical(0, 20)}, {"C", {}}};
    const auto table = mesh_intervals_table(dh, 1.0, 0.01, in_cube);
    ASSERT_EQ(table.num_columns(), 4u);
    EXPECT_EQ(table.field(0).name, "BHID");
    EXPECT_EQ(table.field(3).name, "INSIDE");
    EXPECT_EQ(table.num_rows(), 4);  // A: three runs, B: one, C: none
}

}  // namespace
}  // namespace orvanta::drillholes
