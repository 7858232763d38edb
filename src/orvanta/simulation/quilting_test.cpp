/*
 * Tests image quilting, which fills a target grid by pasting overlapping patches copied from a
 * training image. Small builders make the training images, target lattices and options.
 * build_patch_catalogue turns these into a QuiltingSetup, which the soft and secondary checks may
 * extend, and simulate_image_quilting or the run functions draw realizations from it. Refusals are
 * compared by their message text, so wording and order of checks are part of what is fixed here.
 * Other tests repeat the simulator's random draws or compare runs across thread counts and cost
 * roads, so a change in the number or order of draws shows up as a failure.
 */
#include "orvanta/simulation/quilting.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/test_support.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using Datum = std::array<double, 4>;

// Cells equal to kNoCode are nulls: they enter neither data_cells nor the proportions, whose
// denominator is the number of data cells. Codes run from 0 to the highest one found, and a code
// in between that never occurs gets proportion 0. At least one data cell is needed, or the
// division is 0 by 0.
TrainingImage categorical_image(const Size3& dims, std::vector<std::uint8_t> codes) {
    TrainingImage ti;
    ti.dims = dims;
    std::uint8_t top = 0;
    std::vector<double> count(255, 0.0);
    for (std::uint32_t c = 0; c < codes.size(); ++c)
        if (codes[c] != kNoCode) {
            ti.data_cells.push_back(c);
            top = std::max(top, codes[c]);
            count[codes[c]] += 1;
        }
    for (std::uint8_t k = 0; k <= top; ++k) ti.proportions.push_back(count[k] / ti.data_cells.size());
    // Moved only now, because the loops above still read codes.
    ti.cells = std::move(codes);
    return ti;
}

TrainingImage continuous_image(const Size3& dims, std::vector<float> values) {
    TrainingImage ti;
    ti.dims = dims;
    // Starting from the opposite infinities lets the first value that is not NaN set both limits.
    // An image of nothing but NaN would keep them as they are.
    ti.min_value = INFINITY;
    ti.max_value = -INFINITY;
    for (std::uint32_t c = 0; c < values.size(); ++c)
        if (!std::isnan(values[c])) {
            ti.data_cells.push_back(c);
            // The template argument is spelled out because the limit is a double and the cell a
            // float, from which std::min could not deduce one type.
            ti.min_value = std::min<double>(ti.min_value, values[c]);
            ti.max_value = std::max<double>(ti.max_value, values[c]);
        }
    ti.cells = std::move(values);
    return ti;
}

// Blocks of 5 x 5 cells in three codes, each a third of the image.
TrainingImage blocks_image() {
    std::vector<std::uint8_t> codes(60 * 60);
    // Cell (7, 12) lies in block (1, 2) and gets (1 + 2 * 2) % 3 = 2. Twelve blocks per row hold
    // each code four times, which makes the thirds exact.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) codes[x + 60 * y] = static_cast<std::uint8_t>((x / 5 + 2 * (y / 5)) % 3);
    return categorical_image({60, 60, 1}, codes);
}

// Only the cell counts are set. The tests rely on the default origin and cell size putting point
// (2.5, 1.5, 0.5) in cell (2, 1, 0).
TargetLattice lattice(const Size3& n) {
    TargetLattice l;
    l.grid.count = n;
    return l;
}

QuiltingOptions options(const Size3& patch, std::uint64_t n_best = 5) {
    QuiltingOptions o;
    o.patch_size = patch;
    o.n_best = n_best;
    return o;
}

TEST(Quilting, OptionChecksInOrder) {
    // Each case changes a fresh set of default options, and an empty string means that they were
    // accepted. Where a case breaks two options at once, the expected message shows which is
    // checked first.
    auto with = [](auto change) {
        QuiltingOptions o;
        change(o);
        return error_of([&] { check_quilting_options(o); });
    };
    const std::string p = "invalid parameters: ";
    EXPECT_EQ(with([](auto& o) {
                  o.patch_size = {0, 4, 4};
                  o.n_best = 0;
              }),
              p + "patch_size is [0, 4, 4]; it must be at least 1 cell along every axis");
    // Half of the default 40 cells is 20, so 21 is the smallest overlap refused.
    EXPECT_EQ(with([](auto& o) { o.overlap = Size3{21, 0, 0}; }),
              p + "overlap is [21, 0, 0], more than half of patch_size [40, 40, 40] along an axis");
    // The overlap of 7 on the axis where the patch has one cell is not held against the half-patch
    // limit, and 20 of 40 sits exactly on that limit and passes.
    EXPECT_EQ(with([](auto& o) {
                  o.patch_size = {1, 40, 40};
                  o.overlap = Size3{7, 20, 20};
              }),
              "");
    EXPECT_EQ(with([](auto& o) {
                  o.n_best = 0;
                  o.data_weight = NAN;
              }),
              p + "n_best must be at least 1");
    EXPECT_EQ(with([](auto& o) { o.data_weight = NAN; }),
              p + "data_weight is NaN; it must be finite and at least 0");
    EXPECT_EQ(with([](auto& o) { o.soft_weight = -0.5; }),
              p + "soft_weight is -0.5; it must be finite and at least 0");
    EXPECT_EQ(with([](auto& o) { o.secondary_weight = INFINITY; }),
              p + "secondary_weight is inf; it must be finite and at least 0");
    // Negative zero compares equal to 0, so it counts as at least 0.
    EXPECT_EQ(with([](auto& o) { o.data_weight = -0.0; }), "");
}

// The patch is first cut to the training image and the grid, then the overlap to half of the cut
// patch. In the third case 40 cells along y become 20 and the overlap of 30 becomes 10.
TEST(Quilting, PatchGeometry) {
    struct Case {
        Size3 patch;
        std::optional<Size3> overlap;
        Size3 ti, grid;
        // Each patch after the first adds patch minus overlap cells, and the count is rounded up
        // to cover the grid: 200 cells with patch 40 and overlap 6 need (200 - 6) / 34 = 5.7, so 6
        // patches.
        PatchGeometry want;
    } cases[] = {
        {{40, 40, 40}, {}, {100, 100, 100}, {200, 200, 100}, {{40, 40, 40}, {6, 6, 6}, {6, 6, 3}}},
        {{40, 2, 1}, {}, {30, 10, 10}, {100, 10, 10}, {{30, 2, 1}, {5, 1, 0}, {4, 9, 10}}},
        {{40, 40, 1}, Size3{3, 30, 0}, {100, 20, 1}, {10, 100, 1}, {{10, 20, 1}, {3, 10, 0}, {1, 9, 1}}},
    };
    for (const Case& c : cases) {
        const PatchGeometry g = resolve_patch_geometry(c.patch, c.overlap, c.ti, c.grid);
        EXPECT_EQ(g.patch, c.want.patch);
        EXPECT_EQ(g.overlap, c.want.overlap);
        EXPECT_EQ(g.count, c.want.count);
    }
}

TEST(Quilting, CatalogueDropsPositionsOverNulls) {
    std::vector<float> v(16, 1.0f);
    v[5] = NAN;  // (1, 1): every 3 x 3 patch of a 4 x 4 image covers it
    const TrainingImage ti = continuous_image({4, 4, 1}, v);
    EXPECT_EQ(error_of([&] { build_patch_catalogue(ti, lattice({8, 8, 1}), {}, options({3, 3, 1})); }),
              "insufficient data: no place in the training image holds a patch of [3, 3, 1] cells without a "
              "null; use a smaller patch_size");
    // A 2 x 2 patch has 3 x 3 positions in this image, listed with x fastest. Those starting at x
    // and y of 0 or 1 cover the null, which clears entries 0, 1, 3 and 4.
    const QuiltingSetup s = build_patch_catalogue(ti, lattice({8, 8, 1}), {}, options({2, 2, 1}));
    EXPECT_EQ(s.valid_positions, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 1, 1, 1, 1}));
}

// A product allowed to wrap would look like 17 bytes and pass as a tiny job, so the refusal
// depends on an estimate that does not wrap.
TEST(Quilting, TargetSizeWhoseWorkingMemoryWrapsIsRefused) {
    // 558992244657865201 cells times 33 bytes (eight workers) is 17 modulo 2^64.
    const TrainingImage ti = continuous_image({4, 4, 1}, std::vector<float>(16, 1.0f));
    // The estimate grows with the number of workers, so the arena fixes it at eight whatever the
    // machine offers.
    tbb::task_arena arena(8);
    const std::string err = arena.execute([&] {
        return error_of(
            [&] { build_patch_catalogue(ti, lattice({558992244657865201u, 1, 1}), {}, options({2, 1, 1})); });
    });
    const std::string want =
        "invalid parameters: image quilting on 558992244657865201 target cells needs about ";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The amount of memory that follows is left open.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
}

TEST(Quilting, HardDataChecksAndPlacement) {
    const TrainingImage ti = blocks_image();
    TargetLattice masked = lattice({4, 4, 1});
    masked.active = std::vector<std::uint64_t>{1, 2, 5, 6, 9};
    // In order: cell 2 + 4 * 1 = 6, cell 6 again, cell 1, a point outside the grid, and cell 0,
    // which is not active.
    const std::vector<Datum> data{
        {2.5, 1.5, 0.5, 1}, {2.2, 1.1, 0.5, 2}, {1.5, 0.5, 0.5, 0}, {9, 9, 0.5, 1}, {0.5, 0.5, 0.5, 2}};
    const QuiltingSetup s = build_patch_catalogue(ti, masked, data, options({2, 2, 1}));
    // Cell 6 keeps the first datum; cell 1 comes first after sorting; outside and off-mask data drop.
    ASSERT_EQ(s.hard_data.size(), 2u);
    EXPECT_EQ(s.hard_data[0].cell, 1u);
    // A node is the place of a cell in the active list, not its grid index: cell 1 is node 0 and
    // cell 6 is node 3.
    EXPECT_EQ(s.hard_data[0].node, 0u);
    EXPECT_EQ(s.hard_data[1].cell, 6u);
    EXPECT_EQ(s.hard_data[1].node, 3u);
    EXPECT_EQ(s.hard_data[1].value, 1.0);
    // Status 0 is a cell off the mask, 1 an active cell without a datum and 2 an active cell
    // holding one.
    EXPECT_EQ(s.cell_status, (std::vector<std::uint8_t>{0, 2, 1, 0, 0, 1, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    // One value between two codes, one below the first code and one just past the last.
    for (double bad : {2.5, -1.0, 3.0}) {
        const std::vector<Datum> one{{-100, -100, -100, bad}};  // outside: the value check comes first
        EXPECT_EQ(error_of([&] { build_patch_catalogue(ti, masked, one, options({2, 2, 1})); }),
                  "invalid parameters: hard datum " + plain_number(bad) +
                      " is not a code of the training image (0 to 2)");
    }
    const TrainingImage cont = continuous_image({4, 4, 1}, std::vector<float>(16, 1.0f));
    // The value -1e39 is finite as a double but beyond the range of a float, about 3.4e38, and is
    // refused just like infinity.
    const std::vector<Datum> inf{{0.5, 0.5, 0.5, INFINITY}}, huge{{0.5, 0.5, 0.5, -1e39}};
    EXPECT_EQ(error_of([&] { build_patch_catalogue(cont, masked, inf, options({2, 2, 1})); }),
              "invalid parameters: hard datum inf is not finite");
    EXPECT_EQ(error_of([&] { build_patch_catalogue(cont, masked, huge, options({2, 2, 1})); }),
              "invalid parameters: hard datum -1000000000000000000000000000000000000000 is not finite");
}

TEST(Quilting, SoftAndSecondaryChecks) {
    const QuiltingSetup cat =
        build_patch_catalogue(blocks_image(), lattice({2, 1, 1}), {}, options({2, 1, 1}));
    using Row = std::optional<std::vector<double>>;
    EXPECT_EQ(error_of([&] { check_soft_probabilities(cat, std::vector<Row>{Row{}}); }),
              "invalid parameters: 1 rows of soft probabilities for 2 nodes");
    // An absent row is allowed, so the fault reported is at node 1, whose zeros cannot be scaled
    // to sum to 1.
    EXPECT_EQ(
        error_of(
            [&] { check_soft_probabilities(cat, std::vector<Row>{Row{}, std::vector<double>{0, 0, 0}}); }),
        "invalid parameters: soft probabilities at node 1 are [0.0, 0.0, 0.0]; give 3, finite, at least 0 "
        "and not all 0");
    EXPECT_EQ(
        error_of([&] { check_soft_probabilities(cat, std::vector<Row>{std::vector<double>{1, 1}, Row{}}); }),
        "invalid parameters: soft probabilities at node 0 are [1.0, 1.0]; give 3, finite, at least 0 and "
        "not all 0");
    const QuiltingSetup soft =
        check_soft_probabilities(cat, std::vector<Row>{std::vector<double>{2, 2, 0}, Row{}});
    // Weights are scaled to sum to 1, so 2, 2, 0 become 0.5, 0.5, 0. The first index is the code
    // and the second the node, and a node without a row holds NaN.
    EXPECT_EQ((*soft.soft)[0][0], 0.5f);
    EXPECT_EQ((*soft.soft)[2][0], 0.0f);
    EXPECT_TRUE(std::isnan((*soft.soft)[1][1]));

    const TrainingImage cont = continuous_image({3, 2, 1}, {1, 2, 3, 4, 5, 6});
    const QuiltingSetup cs = build_patch_catalogue(cont, lattice({2, 1, 1}), {}, options({2, 1, 1}));
    EXPECT_EQ(error_of([&] { check_soft_probabilities(cs, std::vector<Row>{Row{}, Row{}}); }),
              "invalid parameters: soft probabilities need a categorical training image");
    using Val = std::optional<double>;
    // The block image also differs in size from the 3 x 2 primary image, so this message shows
    // that the kind is checked before the size.
    EXPECT_EQ(error_of([&] { check_secondary_training_image(cs, blocks_image(), std::vector<Val>{1, 2}); }),
              "invalid parameters: the secondary training image must be continuous");
    EXPECT_EQ(
        error_of([&] {
            // Both images have six cells, so comparing cell totals would not be enough: the sizes
            // must agree axis by axis.
            check_secondary_training_image(cs, continuous_image({2, 3, 1}, {1, 2, 3, 4, 5, 6}),
                                           std::vector<Val>{1, 2});
        }),
        "invalid parameters: the secondary training image has [2, 3, 1] cells, the training image [3, 2, 1]");
    EXPECT_EQ(error_of([&] { check_secondary_training_image(cs, cont, std::vector<Val>{1e39, 2}); }),
              "invalid parameters: secondary value 1000000000000000000000000000000000000000 at node 0 is not "
              "finite");
}

TEST(Quilting, HardDataComeBackExactlyAndEveryNodeIsFilled) {
    random::Rng rng(3);
    std::vector<float> v(16 * 16 * 8);
    for (float& x : v) x = static_cast<float>(rng.unit53());
    const TrainingImage ti = continuous_image({16, 16, 8}, v);
    const std::vector<Datum> data{{0.5, 0.5, 0.5, 0.1}, {7.5, 3.5, 4.5, 0.123456789}, {19.5, 19.5, 9.5, -3}};
    QuiltingOptions o = options({6, 6, 4}, 3);
    const QuiltingSetup s = build_patch_catalogue(ti, lattice({20, 20, 10}), data, o);
    const std::set<float> pool(v.begin(), v.end());
    for (std::uint64_t seed : {1u, 2u}) {
        const std::vector<double> r = simulate_image_quilting(s, seed);
        ASSERT_EQ(r.size(), 4000u);
        // Neither 0.1 nor 0.123456789 has an exact float form, so equality with the double holds
        // only if hard values bypass the float cells of the image. The last datum, -3, also lies
        // outside the image's range.
        EXPECT_EQ(r[0], 0.1);
        EXPECT_EQ(r[7 + 20 * (3 + 20 * 4)], 0.123456789);
        EXPECT_EQ(r[3999], -3.0);
        std::size_t copied = 0;
        for (double x : r) copied += pool.count(static_cast<float>(x));
        EXPECT_EQ(copied, 4000u - 3u);  // every other node holds a value of the image
    }
}

TEST(Quilting, SmallTargetIsOnePatchPastedWhole) {
    const TrainingImage ti = blocks_image();
    const QuiltingSetup s = build_patch_catalogue(ti, lattice({7, 4, 1}), {}, options({40, 40, 1}));
    // The requested 40 x 40 patch is cut to the 7 x 4 target, so a single patch covers it and
    // there is no seam.
    EXPECT_EQ(s.geometry.count, (Size3{1, 1, 1}));
    const std::vector<double> r = simulate_image_quilting(s, 11);
    bool found = false;
    // Tries each window of the image that could hold the target and stops at the first whose cells
    // all agree with the result.
    for (int y0 = 0; y0 + 4 <= 60 && !found; ++y0)
        for (int x0 = 0; x0 + 7 <= 60 && !found; ++x0) {
            bool same = true;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 7; ++x)
                    same = same && r[x + 7 * y] == ti.codes()[(x0 + x) + 60 * (y0 + y)];
            found = same;
        }
    EXPECT_TRUE(found);
}

TEST(Quilting, PositionIsDrawnFromSixtyFourBitUniformIntegers) {
    // One patch over empty targets: every position costs 0, so the candidates are the n_best positions
    // visited from the drawn start, and the drawn index picks one of them.
    std::vector<float> v(6 * 5);
    // Each cell holds its own index, so the pasted values tell which position was chosen.
    for (std::size_t c = 0; c < v.size(); ++c) v[c] = static_cast<float>(c);
    const QuiltingSetup s = build_patch_catalogue(continuous_image({6, 5, 1}, v), lattice({3, 2, 1}), {},
                                                  options({3, 2, 1}, 5));
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        // A generator with the simulator's seed repeats its draws, start first and pick second.
        // Swapping them or adding another draw before them would change the expected patch.
        random::Rng rng(seed);
        const std::uint64_t start = rng.below_u64(16);
        // A 3 x 2 patch has 4 x 4 = 16 positions in the 6 x 5 image. With start 14 and pick 3 the
        // position wraps to 17 % 16 = 1, so x0 = 1, y0 = 0 and the values are 1, 2, 3, 7, 8, 9.
        const std::uint64_t pos = (start + rng.below_u64(5)) % 16, x0 = pos % 4, y0 = pos / 4;
        std::vector<double> want;
        for (std::uint64_t y = 0; y < 2; ++y)
            for (std::uint64_t x = 0; x < 3; ++x) want.push_back(static_cast<double>(x0 + x + 6 * (y0 + y)));
        EXPECT_EQ(simulate_image_quilting(s, seed), want) << seed;
    }
}

TEST(Quilting, MaskedTargetsGetOneCodePerNode) {
    TargetLattice masked = lattice({30, 20, 1});
    masked.active.emplace();
    // Keeps columns 0 to 19 in all rows and the full width from row 13 on, 400 + 70 = 470 cells.
    // Cells are added in ascending order, which the binary search below needs.
    for (std::uint64_t c = 0; c < 600; ++c)
        if ((c % 30) < 20 || c / 30 > 12) masked.active->push_back(c);
    const std::vector<Datum> data{{25.5, 15.5, 0.5, 2}, {25.5, 5.5, 0.5, 1}};  // the second is off the mask
    const QuiltingSetup s = build_patch_catalogue(blocks_image(), masked, data, options({9, 9, 1}));
    const std::vector<double> r = simulate_image_quilting(s, 3);
    // Results have one entry per active cell, 470 here, rather than one for each of the 600 grid
    // cells.
    ASSERT_EQ(r.size(), masked.active->size());
    for (double x : r) EXPECT_TRUE(x == 0 || x == 1 || x == 2);
    // Translates the datum's cell, 25 + 30 * 15 = 475, into its node: 260 active cells in rows 0
    // to 12, 60 in rows 13 and 14, then 25 more give node 345.
    const auto at = std::lower_bound(masked.active->begin(), masked.active->end(), 25u + 30u * 15u);
    EXPECT_EQ(r[static_cast<std::size_t>(at - masked.active->begin())], 2.0);
}

TEST(Quilting, ProportionsFollowTheImageOnAnyNumberOfThreads) {
    const TrainingImage ti = blocks_image();
    // Patches of 12 cells are costed directly, patches of 30 through the Fourier screening.
    for (std::uint64_t patch : {12u, 30u}) {
        const QuiltingSetup s =
            build_patch_catalogue(ti, lattice({50, 40, 1}), {}, options({patch, patch, 1}));
        KeepSelection all;
        all.kind = KeepSelection::Kind::All;
        CategoricalSummaryData one, many;
        // The same six realizations are run on one worker and on eight. They must match exactly,
        // so no draw may depend on which thread runs a realization or in what order.
        tbb::task_arena(1).execute(
            [&] { one = run_categorical_simulation_quilting(s, 6, 42, all, std::nullopt); });
        tbb::task_arena(8).execute(
            [&] { many = run_categorical_simulation_quilting(s, 6, 42, all, std::nullopt); });
        EXPECT_EQ(one.realizations, many.realizations);
        EXPECT_EQ(one.probabilities, many.probabilities);
        for (std::size_t c = 0; c < 3; ++c) {
            double mean = 0;
            for (const auto& p : one.proportions) mean += p[c] / one.proportions.size();
            EXPECT_NEAR(mean, ti.proportions[c], 0.03) << "patch " << patch << ", code " << c;
        }
        // Guards against realizations sharing one seed, which the comparisons above would not
        // notice.
        EXPECT_NE(one.realizations[0], one.realizations[1]);
    }
}

TEST(Quilting, ContinuousRunKeepsRealizationsOfTheItemSeeds) {
    random::Rng rng(12);
    std::vector<float> v(30 * 30);
    for (float& x : v) x = static_cast<float>(rng.unit53());
    const QuiltingSetup s =
        build_patch_catalogue(continuous_image({30, 30, 1}, v), lattice({20, 20, 1}), {}, options({8, 8, 1}));
    SummaryOptions o;
    o.keep.kind = KeepSelection::Kind::All;
    const ContinuousSummaryData d = run_continuous_simulation_quilting(s, 3, 77, o, SummaryRowPlan{});
    ASSERT_EQ(d.realizations.size(), 3u);
    // Realization k depends only on the run's seed and k, so it can be drawn again alone, without
    // the ones before it.
    for (std::uint64_t k = 0; k < 3; ++k)
        EXPECT_EQ(d.realizations[k], simulate_image_quilting(s, realization_seed(77, k)));
}

TEST(Quilting, BothCostRoadsGiveTheSameRealizations) {
    random::Rng rng(8);
    std::vector<float> v(14 * 12 * 10);
    for (float& x : v) x = static_cast<float>(rng.unit53());
    const std::vector<Datum> data{{3.5, 3.5, 3.5, 0.25}, {10.5, 2.5, 8.5, 0.75}};
    struct Case {
        TrainingImage ti;
        Size3 grid, patch;
    } cases[] = {{blocks_image(), {50, 40, 1}, {12, 12, 1}},
                 {continuous_image({14, 12, 10}, v), {18, 16, 12}, {5, 5, 4}}};
    for (Case& c : cases) {
        // Hard data go only to the continuous case, since values such as 0.25 are not codes.
        QuiltingSetup s = build_patch_catalogue(
            c.ti, lattice(c.grid), c.ti.is_categorical() ? std::vector<Datum>{} : data, options(c.patch, 4));
        const std::uint64_t nodes = c.grid[0] * c.grid[1] * c.grid[2];
        // Soft probabilities or a secondary variable at every seventh node enter the costs too.
        if (c.ti.is_categorical()) {
            // Rows start out absent, so nodes between the seventh ones have no soft probabilities
            // and exercise the missing-value branch of the costs.
            std::vector<std::optional<std::vector<double>>> rows(nodes);
            for (std::uint64_t n = 0; n < nodes; n += 7) rows[n] = std::vector<double>{0.7, 0.2, 0.1};
            s = check_soft_probabilities(std::move(s), rows);
        } else {
            // The secondary image is twice the primary, on the same grid as the check requires. A
            // target of 1.5 therefore favours places where the primary is near 0.75.
            std::vector<float> doubled(v);
            for (float& x : doubled) x *= 2;
            std::vector<std::optional<double>> sec(nodes);
            for (std::uint64_t n = 0; n < nodes; n += 7) sec[n] = 1.5;
            s = check_secondary_training_image(std::move(s), continuous_image({14, 12, 10}, doubled), sec);
        }
        // Setting the road by hand overrides the choice by patch size. Setup and seed stay the
        // same, so the exact comparison requires both roads to pick the same patches and use the
        // same draws.
        s.road = CostRoad::Direct;
        const std::vector<double> direct = simulate_image_quilting(s, 5);
        s.road = CostRoad::Screened;
        EXPECT_EQ(simulate_image_quilting(s, 5), direct);
    }
}

}  // namespace
}  // namespace orvanta::simulation
