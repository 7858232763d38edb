#include "orvanta/blocks/classes.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <random>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::blocks {
namespace {

using core::BlockGrid;
using core::BlockModel;
using U = std::vector<std::uint32_t>;

BlockGrid grid_of(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    BlockGrid g;
    g.count = {nx, ny, nz};
    return g;
}
BlockModel regular(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    return BlockModel::new_regular(grid_of(nx, ny, nz), core::empty_table(static_cast<std::int64_t>(nx * ny * nz)));
}
BlockModel masked(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::vector<std::uint64_t> index) {
    const auto n = static_cast<std::int64_t>(index.size());
    return BlockModel::new_masked(grid_of(nx, ny, nz), std::move(index), core::empty_table(n));
}
BlockModel subblocked(std::uint64_t nx, std::vector<std::uint64_t> parent, std::vector<core::Extent> ext) {
    const auto n = static_cast<std::int64_t>(parent.size());
    return BlockModel::new_subblocked(grid_of(nx, 1, 1), std::move(parent), std::move(ext), std::nullopt,
                                      core::empty_table(n));
}
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const BlocksError& e) {
        return e.what();
    }
    return "";
}

TEST(CellRows, EachLayout) {
    EXPECT_EQ(cell_rows(regular(3, 1, 1), 2), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
    const BlockModel m = masked(5, 1, 1, {1, 3});
    EXPECT_EQ(cell_rows(m, 3), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(cell_rows(m, 2).first, cell_rows(m, 2).second);
    const BlockModel s = subblocked(3, {0, 2, 2}, {{{0, 0, 0, 1, 1, 1}}, {{0, 0, 0, .5, 1, 1}}, {{.5, 0, 0, 1, 1, 1}}});
    EXPECT_EQ(cell_rows(s, 2), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
    EXPECT_EQ(cell_rows(s, 1).first, cell_rows(s, 1).second);
}

TEST(SmoothClasses, MajorityAndTies) {
    // A lone block in a 3x3x3 cube goes over to its surroundings.
    U cube(27, 1);
    cube[13] = 2;
    EXPECT_EQ(smooth_block_classes(regular(3, 3, 3), cube, {3, 3, 3}, 1, std::nullopt), U(27, 1));
    // Window 1 in a regular model votes only for the block itself.
    EXPECT_EQ(smooth_block_classes(regular(3, 3, 3), cube, {1, 1, 1}, 5, std::nullopt), cube);
    // Row of four, window 3: ends see two cells. Row 0 (class 0) ties with class 5 -> keeps 0.
    // Row 1 sees 0, 5, 3: all tie, own class kept. Row 3 sees 3 and 7: keeps 7.
    EXPECT_EQ(smooth_block_classes(regular(4, 1, 1), U{0, 5, 3, 7}, {3, 1, 1}, 1, std::nullopt), (U{0, 5, 3, 7}));
    // Window 5: row 2 (class 9) sees two 4s, one 9 and two 2s: the smaller of the tied others wins.
    EXPECT_EQ(smooth_block_classes(regular(5, 1, 1), U{4, 4, 9, 2, 2}, {5, 1, 1}, 1, std::nullopt),
              (U{4, 4, 2, 2, 2}));
    // Zero iterations copy the classes.
    EXPECT_EQ(smooth_block_classes(regular(4, 1, 1), U{0, 5, 3, 7}, {3, 1, 1}, 0, std::nullopt), (U{0, 5, 3, 7}));
}

TEST(SmoothClasses, SubBlocksVoteByFraction) {
    // Parent 0 holds class 1 on a quarter and class 2 on three quarters; window 1.
    const BlockModel s = subblocked(2, {0, 0, 1}, {{{0, 0, 0, .25, 1, 1}}, {{.25, 0, 0, 1, 1, 1}}, {{0, 0, 0, 1, 1, 1}}});
    EXPECT_EQ(smooth_block_classes(s, U{1, 2, 1}, {1, 1, 1}, 1, std::nullopt), (U{2, 2, 1}));
    // Window 3: parent 1 (weight 1 of class 1) plus the quarter: 1.25 against 0.75.
    EXPECT_EQ(smooth_block_classes(s, U{1, 2, 1}, {3, 1, 1}, 1, std::nullopt), (U{1, 1, 1}));
}

TEST(SmoothClasses, AbsentCellsAndDomainsDoNotVote) {
    // Cells 0 1 _ 3 4 with classes 1 2 _ 2 1 in a window of 3: cell 1 sees 1 and itself only (tie, keeps).
    const BlockModel m = masked(5, 1, 1, {0, 1, 3, 4});
    EXPECT_EQ(smooth_block_classes(m, U{1, 2, 2, 1}, {3, 1, 1}, 1, std::nullopt), (U{1, 2, 2, 1}));
    // Block 1 of class 2 would fall to class 1, but its neighbours belong to another domain.
    const U cls{1, 2, 1};
    EXPECT_EQ(smooth_block_classes(regular(3, 1, 1), cls, {3, 1, 1}, 1, std::nullopt), (U{1, 1, 1}));
    EXPECT_EQ(smooth_block_classes(regular(3, 1, 1), cls, {3, 1, 1}, 1, U{0, 1, 0}), cls);
    // A huge window is the whole grid.
    EXPECT_EQ(smooth_block_classes(regular(3, 1, 1), cls, {(1ull << 63) + 1, 1, 1}, 1, std::nullopt), (U{1, 1, 1}));
}

TEST(ClassOperations, Refusals) {
    const BlockModel m = regular(3, 1, 1);
    const U three{0, 0, 1};
    const U two{0, 0};
    const UnitMinimum blocks{false, 2};
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { smooth_block_classes(m, two, {3, 1, 1}, 1, std::nullopt); }, "one class per block"},
        {[&] { smooth_block_classes(m, three, {3, 1, 1}, 1, two); }, "one domain per block"},
        {[&] { smooth_block_classes(m, three, {2, 1, 1}, 1, std::nullopt); }, "window sizes must be odd"},
        {[&] { smooth_block_classes(m, three, {3, 1, 0}, 1, std::nullopt); }, "window sizes must be odd"},
        {[&] { remove_small_block_units(m, two, blocks, 6, std::nullopt); }, "one class per block"},
        {[&] { remove_small_block_units(m, three, blocks, 6, two); }, "one domain per block"},
        {[&] { remove_small_block_units(m, three, blocks, 18, std::nullopt); }, "connectivity must be 6 or 26"},
        {[&] { remove_small_block_units(m, three, {true, -1.0}, 6, std::nullopt); },
         "min volume must be finite and not negative"},
        {[&] { remove_small_block_units(m, three, {true, NAN}, 6, std::nullopt); },
         "min volume must be finite and not negative"},
        {[&] { remove_small_block_units(m, three, {true, INFINITY}, 6, std::nullopt); },
         "min volume must be finite and not negative"},
        {[&] { class_contact_distances(m, two, std::nullopt, true); }, "one class per block"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), std::string("Invalid grid parameters: ") + c.text);
    // A block-count minimum is not checked, and -0.0 volume passes.
    EXPECT_EQ(remove_small_block_units(m, three, {false, -5}, 6, std::nullopt), three);
    EXPECT_EQ(remove_small_block_units(m, three, {true, -0.0}, 6, std::nullopt), three);
}

TEST(RemoveSmallUnits, ThresholdAndChoiceOfClass) {
    // 1 1 1 2 3 3: the lone 2 touches one block of 1 and one of 3; equal volumes go to the smaller code.
    EXPECT_EQ(remove_small_block_units(regular(6, 1, 1), U{1, 1, 1, 2, 3, 3}, {false, 2}, 6, std::nullopt),
              (U{1, 1, 1, 1, 3, 3}));
    // A unit whose size equals the minimum stays.
    EXPECT_EQ(remove_small_block_units(regular(3, 1, 1), U{1, 2, 1}, {false, 1}, 6, std::nullopt), (U{1, 2, 1}));
    // Plan 3x3: centre of class 2, class 3 on the left column (3 blocks), class 1 elsewhere (5 blocks).
    // The centre touches 3 on one face and 1 on three faces: it becomes 1.
    const U plan{3, 1, 1, 3, 2, 1, 3, 1, 1};
    EXPECT_EQ(remove_small_block_units(regular(3, 3, 1), plan, {false, 2}, 6, std::nullopt),
              (U{3, 1, 1, 3, 1, 1, 3, 1, 1}));
    // 7 7 2 5 5 7 7 7, min 3: the lone 2 goes first, ties 7 and 5 and takes 5, joining {3, 4} (three
    // blocks, no longer small); then {0, 1} (two blocks) touches only 5 and joins it too.
    const U row{7, 7, 2, 5, 5, 7, 7, 7};
    EXPECT_EQ(remove_small_block_units(regular(8, 1, 1), row, {false, 3}, 6, std::nullopt),
              (U{5, 5, 5, 5, 5, 7, 7, 7}));
    // Min 4: the merged unit of three is queued again behind {0, 1}; after both merges the last 7s
    // (three blocks) are small and join the rest.
    EXPECT_EQ(remove_small_block_units(regular(8, 1, 1), row, {false, 4}, 6, std::nullopt), U(8, 5));
}

TEST(RemoveSmallUnits, ConnectivityMaskAndDomains) {
    // Diagonal pair of class 1 in a 2x2 plan: two units with 6, one with 26.
    const U diag{1, 0, 0, 1};
    EXPECT_EQ(remove_small_block_units(regular(2, 2, 1), diag, {false, 2}, 6, std::nullopt), U(4, 0));
    EXPECT_EQ(remove_small_block_units(regular(2, 2, 1), diag, {false, 2}, 26, std::nullopt), diag);
    // A block whose neighbour cells are all absent keeps its class.
    EXPECT_EQ(remove_small_block_units(masked(5, 1, 1, {0, 1, 3}), U{1, 1, 2}, {false, 2}, 6, std::nullopt),
              (U{1, 1, 2}));
    // Neighbours of another domain do not count.
    EXPECT_EQ(remove_small_block_units(regular(3, 1, 1), U{1, 1, 2}, {false, 2}, 6, U{0, 0, 1}), (U{1, 1, 2}));
    // Sub-blocks of one parent touch whatever their extents; by volume the quarter (0.25) is small.
    const BlockModel s = subblocked(3, {0, 0, 2}, {{{0, 0, 0, .25, .25, .25}}, {{.75, .75, .75, 1, 1, 1}}, {{0, 0, 0, 1, 1, 1}}});
    EXPECT_EQ(remove_small_block_units(s, U{1, 2, 2}, {true, 0.1}, 6, std::nullopt), (U{2, 2, 2}));
}

TEST(ContactDistances, WithAndWithoutTarget) {
    const BlockModel m = regular(4, 1, 1);  // centroids at x = 0.5 .. 3.5
    const U cls{0, 0, 1, 2};
    const std::vector<double> none = class_contact_distances(m, cls, std::nullopt, true);
    EXPECT_EQ(none, (std::vector<double>{2, 1, 1, 1}));
    EXPECT_EQ(class_contact_distances(m, cls, 0u, true), (std::vector<double>{-2, -1, 1, 2}));
    EXPECT_EQ(class_contact_distances(m, cls, 0u, false), (std::vector<double>{2, 1, 1, 2}));
    // One class: no contact anywhere, with or without a target, and a target no block carries.
    for (auto t : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}, std::optional<std::uint32_t>{9}})
        for (double d : class_contact_distances(m, U(4, 0), t, true)) EXPECT_TRUE(std::isnan(d));
    // Sub-blocks use their own centroids: halves of one cell are 0.5 apart.
    const BlockModel s = subblocked(1, {0, 0}, {{{0, 0, 0, .5, 1, 1}}, {{.5, 0, 0, 1, 1, 1}}});
    EXPECT_EQ(class_contact_distances(s, U{0, 1}, std::nullopt, true), (std::vector<double>{.5, .5}));
}

TEST(ContactDistances, FewAndManyClassesAgainstBruteForce) {
    const BlockModel m = regular(9, 8, 5);
    const std::vector<core::Vec3> c = m.centroids();
    std::mt19937 rng(11);
    for (std::uint32_t k : {2u, 4u, 5u, 9u}) {
        U cls(m.row_count());
        for (auto& v : cls) v = 3 * (rng() % k);  // codes need not be dense
        const std::vector<double> got = class_contact_distances(m, cls, std::nullopt, true);
        for (std::size_t r = 0; r < cls.size(); ++r) {
            double best = INFINITY;
            for (std::size_t q = 0; q < cls.size(); ++q)
                if (cls[q] != cls[r])
                    best = std::min(best, std::hypot(c[q][0] - c[r][0], c[q][1] - c[r][1], c[q][2] - c[r][2]));
            EXPECT_NEAR(got[r], best, 1e-12) << k << " classes, row " << r;
        }
    }
}

TEST(ClassOperations, ThreadCountDoesNotChangeResults) {
    const BlockModel m = regular(20, 15, 6);
    std::mt19937 rng(7);
    U cls(m.row_count()), dom(m.row_count());
    for (auto& c : cls) c = rng() % 4;
    U spread = cls;
    for (std::size_t r = 0; r < spread.size(); ++r) spread[r] = static_cast<std::uint32_t>(r % 7 + (cls[r] == 0 ? 0 : 7));
    for (std::size_t r = 0; r < dom.size(); ++r) dom[r] = r % 20 < 10 ? 0 : 1;
    auto run = [&] {
        return std::make_tuple(smooth_block_classes(m, cls, {3, 3, 1}, 3, dom),
                               remove_small_block_units(m, cls, {true, 4.0}, 26, dom),
                               class_contact_distances(m, cls, std::nullopt, true), class_contact_distances(m, cls, 2u, true),
                               class_contact_distances(m, spread, std::nullopt, true));
    };
    tbb::task_arena one(1);
    auto single = one.execute(run);
    tbb::task_arena many(8);
    auto multi = many.execute(run);
    EXPECT_EQ(single, multi);
    EXPECT_NE(std::get<0>(single), cls);
}

}  // namespace
}  // namespace orvanta::blocks
