/*
 * Checks how node values are averaged to coarser or smoother rows: blocks, label groups, majority
 * votes over category codes, and moving windows on a grid or on scattered points. Each test first
 * builds rows or windows from geometry or labels and then hands them a value vector, so one set of
 * rows can serve several vectors. Expected results are worked out by hand, except for the grid
 * windows, which are recomputed by brute force. Refused input is compared by its exact error text.
 */
#include "orvanta/simulation/summary_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using core::BlockGrid;
using core::BlockModel;
using testing::error_of;
using variogram::Point3;
using SummaryRowsRows = std::vector<std::optional<std::uint64_t>>;

// The row table gets its length from the grid's cell count, so model rows and grid cells agree for
// any shape passed in.
BlockModel summary_rows_regular(std::array<std::uint64_t, 3> count, core::Vec3 size = {10, 10, 10}) {
    const BlockGrid g{{0, 0, 0}, size, count, {0, 0, 0}};
    return BlockModel::new_regular(g, core::testing::rows_only(static_cast<std::int64_t>(g.cell_count())));
}

// NaN matches NaN here, which a plain comparison would deny. The tolerance scales with b, the
// expected value, so an expected 0 demands an exact match.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-12 * std::fabs(b);
}

TEST(SummaryRows, BlocksAndGroups) {
    // Four 10 m blocks along x; nodes in blocks 0 to 2 and one outside.
    const BlockModel blocks = summary_rows_regular({4, 1, 1});
    // With 10 m blocks, x = 1 and 9 fall in block 0, then 15, 25 and 35 in blocks 1, 2 and 3. The
    // model ends at x = 40, so the node at 99 gets no row.
    const std::vector<Point3> nodes{{1, 5, 5}, {9, 5, 5}, {15, 5, 5}, {25, 5, 5}, {35, 5, 5}, {99, 5, 5}};
    const std::vector<double> vol{1, 3, 1, 1, 1, 1};
    const SummaryRows b = block_summary_rows(nodes, std::span<const double>(vol), blocks);
    EXPECT_EQ(b.node_rows, (SummaryRowsRows{0, 0, 1, 2, 3, std::nullopt}));
    const std::vector<double> v{2, 6, 1, NAN, 7, 100};
    const auto avg = average_to_summary_rows(b, v);
    // Volumes 1 and 3 weight the values 2 and 6, giving 20 / 4 = 5. The 100 of the outside node
    // enters no row.
    EXPECT_EQ(avg[0], (2 + 18) / 4.0);
    EXPECT_TRUE(std::isnan(avg[2]));  // a NaN node makes its block NaN
    EXPECT_EQ(avg[3], 7.0);
    // The first four nodes stop at x = 25, which leaves block 3 empty; a block without nodes is an
    // error, not a NaN row.
    const std::vector<Point3> three(nodes.begin(), nodes.begin() + 4);
    EXPECT_EQ(error_of([&] { block_summary_rows(three, std::nullopt, blocks); }),
              "invalid parameters: block row 3 holds no node");
    const std::vector<double> zero{1, 0, 1, 1, 1, 1}, short_vol{1};
    EXPECT_EQ(error_of([&] { block_summary_rows(nodes, std::span<const double>(zero), blocks); }),
              "invalid parameters: node volumes must be positive");
    EXPECT_EQ(error_of([&] { block_summary_rows(nodes, std::span<const double>(short_vol), blocks); }),
              "invalid parameters: one volume per node");

    // Groups skip NaN; a group of NaN values or of zero weights is NaN; null labels belong to none.
    const SummaryRows g =
        group_summary_rows({1, 1, std::nullopt, 2, 0, 0}, std::vector<double>{1, 1, 1, 2, 0, 0});
    // No row count is passed in: the labels 0 to 2 give three rows.
    EXPECT_EQ(g.row_count, 3u);
    const auto ga = average_to_summary_rows(g, std::vector<double>{4, NAN, 9, 5, 1, 2});
    // A skipped NaN takes its weight out of the divisor as well: row 1 is 4 / 1, not 4 / 2.
    EXPECT_EQ(ga[1], 4.0);
    EXPECT_TRUE(std::isnan(ga[0]));
    EXPECT_EQ(ga[2], 5.0);
    // Sums ignore the weights: row 0 gives 1 + 2 = 3 although both its weights are 0, and row 2
    // gives 5 although its weight is 2.
    EXPECT_EQ(sum_per_summary_row(g, std::vector<double>{4, 1, 9, 5, 1, 2}), (std::vector<double>{3, 5, 5}));
    EXPECT_EQ(error_of([&] {
                  group_summary_rows({0, 1, 1}, std::vector<double>{1, 1});
              }),
              "invalid parameters: one weight per row");
    EXPECT_EQ(error_of([&] {
                  group_summary_rows({0, 1}, std::vector<double>{1, -1});
              }),
              "invalid parameters: group weights must be finite and non-negative");
    EXPECT_EQ(error_of([&] {
                  group_summary_rows({0, 1}, std::vector<double>{INFINITY, 1});
              }),
              "invalid parameters: group weights must be finite and non-negative");
    // Labels must run without gaps: 0 and 2 leave row 1 empty, which is refused just like an empty
    // block.
    EXPECT_EQ(error_of([&] {
                  group_summary_rows({0, 2}, std::nullopt);
              }),
              "invalid parameters: block row 1 holds no node");
    EXPECT_EQ(error_of([&] { average_to_summary_rows(g, std::vector<double>{1}); }),
              "invalid parameters: one value per node needed");

    // Both layers: blocks first, then groups of the blocks.
    SummaryRowPlan plan;
    plan.blocks = b;
    // These labels belong to the four block rows, not to the six nodes.
    plan.groups = group_summary_rows({0, 0, 1, 1}, std::nullopt);
    // The block averages are 5, 1, 3 and 7. The groups then weigh blocks equally, whatever their
    // node volumes: (5 + 1) / 2 = 3 and (3 + 7) / 2 = 5.
    const auto both = average_summary_rows(plan, std::vector<double>{2, 6, 1, 3, 7, 100});
    EXPECT_EQ(both, (std::vector<double>{(5.0 + 1.0) / 2, 5.0}));
    EXPECT_EQ(average_summary_rows(SummaryRowPlan{}, std::vector<double>{1, 2}), (std::vector<double>{1, 2}));
}

TEST(SummaryRows, MajorityCategory) {
    const SummaryRows r = assemble_summary_rows({0, 0, 0, 1, std::nullopt}, {1, 1, 2, 1, 1}, 2, false);
    // Row 0: categories 2 and 1 both weigh 2, so the lower code wins.
    EXPECT_EQ(majority_category_per_row(r, std::vector<std::uint64_t>{2, 2, 1, 0, 0}, 3),
              (std::vector<std::uint64_t>{1, 0}));
    // The bad code sits on the node without a row, so codes are checked for every node and not
    // only for those that vote.
    EXPECT_EQ(error_of([&] {
                  majority_category_per_row(r, std::vector<std::uint64_t>{0, 0, 0, 0, 3}, 3);
              }),
              "invalid parameters: category 3 outside 0..3");
    // With a total weight of 0 no category gains a lead, and the result is code 0, not the node's
    // own code 2.
    const SummaryRows z = assemble_summary_rows({0}, {0}, 1, false);
    EXPECT_EQ(majority_category_per_row(z, std::vector<std::uint64_t>{2}, 3),
              (std::vector<std::uint64_t>{0}));
}

TEST(SummaryRows, LatticeWindowsMatchDirectSums) {
    // A 7 x 5 x 4 grid of random values with NaNs: the summed-area averages against direct box sums.
    const std::array<std::uint64_t, 3> n{7, 5, 4};
    const BlockModel model = summary_rows_regular(n);
    random::Rng g(2);
    std::vector<double> v(140);
    for (double& x : v) x = g.below(6) == 0 ? NAN : g.standard_normal();
    // Over 10 m cells, half of 30 m reaches one neighbour on each side and half of 50 m reaches
    // two; a size of 0 stays in the cell's own layer.
    const WindowRows w = window_rows_for_blocks(model, {30, 50, 0});
    EXPECT_EQ(std::get<LatticeWindow>(w).half_widths, (std::array<std::uint64_t, 3>{1, 2, 0}));
    const auto got = average_over_windows(w, v);
    for (std::uint64_t c = 0; c < 140; ++c) {
        // Cells are numbered with x fastest, then y, then z: c = 40 gives i = 5, j = 0, k = 1, and
        // 5 + 7 * (0 + 5 * 1) is 40 again.
        const std::int64_t i = c % 7, j = (c / 7) % 5, k = c / 35;
        double s = 0, m = 0;
        for (std::int64_t dk = 0; dk <= 0; ++dk)
            for (std::int64_t dj = -2; dj <= 2; ++dj)
                for (std::int64_t di = -1; di <= 1; ++di) {
                    const std::int64_t a = i + di, b = j + dj, e = k + dk;
                    // Windows are clipped at the grid's edge. Only a and b need the test, since dk
                    // is 0 and e therefore equals k.
                    if (a < 0 || b < 0 || a >= 7 || b >= 5) continue;
                    const double x = v[a + 7 * (b + 5 * e)];
                    if (!std::isnan(x)) s += x, ++m;
                }
        // The divisor is the number of values found, so clipped cells and NaNs do not pull the
        // mean down; a window with no value at all must give NaN.
        EXPECT_TRUE(same(got[c], m > 0 ? s / m : NAN)) << c << " " << got[c];
    }
    // A window of 0 leaves every value (NaN stays NaN); one larger than the model averages the whole grid.
    const auto zero = average_over_windows(window_rows_for_blocks(model, {0, 0, 0}), v);
    for (std::size_t c = 0; c < v.size(); ++c) EXPECT_TRUE(same(zero[c], v[c])) << c;
    const auto whole = average_over_windows(window_rows_for_blocks(model, {1000, 1000, 1000}), v);
    double s = 0, m = 0;
    for (double x : v)
        if (!std::isnan(x)) s += x, ++m;
    for (double x : whole) EXPECT_NEAR(x, s / m, 1e-12);
    // Half of 20 m ends exactly on the next cell's centre, and that cell still counts.
    EXPECT_EQ(std::get<LatticeWindow>(window_rows_for_blocks(summary_rows_regular({3, 3, 1}), {20, 20, 0}))
                  .half_widths,
              (std::array<std::uint64_t, 3>{1, 1, 0}));

    // A masked model counts only the cells of its mask, one value per mask entry.
    const BlockGrid g3{{0, 0, 0}, {10, 10, 10}, {3, 1, 1}, {0, 0, 0}};
    // Only cells 0 and 2 exist, with centres 20 m apart and a hole between them.
    const BlockModel masked = BlockModel::new_masked(g3, {0, 2}, core::testing::rows_only(2));
    // One cell of reach finds just the hole, so both values stay; the 50 m window below reaches
    // two cells and averages 1 and 3 to 2.
    EXPECT_EQ(average_over_windows(window_rows_for_blocks(masked, {30, 0, 0}), std::vector<double>{1, 3}),
              (std::vector<double>{1, 3}));
    EXPECT_EQ(average_over_windows(window_rows_for_blocks(masked, {50, 0, 0}), std::vector<double>{1, 3}),
              (std::vector<double>{2, 2}));
    EXPECT_EQ(error_of([&] {
                  average_over_windows(window_rows_for_blocks(masked, {1, 1, 1}), v);
              }),
              "invalid parameters: one value per row needed");
    for (double bad : {-1.0, double(NAN), double(INFINITY)})
        EXPECT_EQ(error_of([&] {
                      window_rows_for_blocks(model, {bad, 1, 1});
                  }),
                  "invalid parameters: window sizes must be finite and non-negative");
}

TEST(SummaryRows, PointWindows) {
    // Points 5 apart along x are in each other's 10 m window; dz = 0 keeps other heights apart.
    const std::vector<Point3> p{{0, 0, 0}, {5, 0, 0}, {10.01, 0, 0}, {0, 0, 1e-3}, {0, 0, 0}};
    const WindowRows w = window_rows_for_points(p, {10, 10, 0});
    const auto& pw = std::get<PointWindow>(w);
    // The neighbours of point r lie between offsets[r] and offsets[r + 1] in one shared array.
    auto list = [&](std::size_t r) {
        return std::vector<std::uint64_t>(pw.neighbors.begin() + pw.offsets[r],
                                          pw.neighbors.begin() + pw.offsets[r + 1]);
    };
    // The limit of 5 m is inclusive, so point 1 belongs. Point 4 coincides with point 0, and each
    // list holds the point itself.
    EXPECT_EQ(list(0), (std::vector<std::uint64_t>{0, 1, 4}));
    EXPECT_EQ(list(1), (std::vector<std::uint64_t>{0, 1, 4}));
    // Point 2 is 5.01 m from point 1, just beyond half the window.
    EXPECT_EQ(list(2), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(list(3), (std::vector<std::uint64_t>{3}));
    // Row 0 sees 1, NaN and 3; the NaN is left out and the mean is 4 / 2 = 2.
    const auto avg = average_over_windows(w, std::vector<double>{1, NAN, 4, 8, 3});
    EXPECT_EQ(avg[0], 2.0);
    EXPECT_EQ(avg[3], 8.0);
    // A window of 0 averages only points at exactly the same place.
    const auto z =
        average_over_windows(window_rows_for_points(p, {0, 0, 0}), std::vector<double>{1, 2, 4, 8, 3});
    // Points 0 and 4 share a place and average 1 and 3 to 2. Point 3 differs only by 1e-3 in
    // height, which is enough to keep its 8.
    EXPECT_EQ(z, (std::vector<double>{2, 2, 4, 8, 2}));
    EXPECT_EQ(error_of([&] {
                  window_rows_for_points(p, {1, -1, 1});
              }),
              "invalid parameters: window sizes must be finite and non-negative");
}

}  // namespace
}  // namespace orvanta::simulation
