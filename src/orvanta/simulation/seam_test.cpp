#include "orvanta/simulation/seam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvanta::simulation {
namespace {

using Path = std::vector<std::uint32_t>;
using Mask = std::vector<std::uint8_t>;
constexpr float kSeamNaN = NAN;

SeamInputs inputs(const std::vector<float>& w, const std::vector<std::uint8_t>& s,
                  const std::vector<float>& t, Size3 patch, Size3 overlap, Size3 index) {
    SeamInputs in;
    in.old_values = w;
    in.status = s;
    in.new_values = t;
    in.patch = patch;
    in.overlap = overlap;
    in.index = index;
    in.inv_range = 1.0;
    return in;
}

TEST(MinErrorCut, WorkedCases) {
    struct Case {
        std::vector<double> m;
        std::size_t rows, cols;
        Path path;
    } cases[] = {
        {{5, 1, 1}, 1, 3, {1}},                          // the lower of two equal minima
        {{9, 0, 9, 0, 9, 9}, 2, 3, {1, 0}},              // last row first, then a neighbour of it
        {{3, 4, 5}, 3, 1, {0, 0, 0}},                    // one column
        {{0, 0, 0, 0, 0, 0}, 2, 3, {0, 0}},              // no error: cut at the first column
        {{1, NAN, 1, 0, 5, 5}, 2, 3, {0, 0}},            // a NaN is passed over in the sums
        {{1, 9, 9, 9, 9, 1, 9, 1, 9}, 3, 3, {0, 0, 1}},  // ties in a row go to the lowest column
    };
    for (const Case& c : cases) EXPECT_EQ(min_error_cut(c.m, c.rows, c.cols), c.path);
}

TEST(SeamMask2d, CutCellGoesToTheNewPatch) {
    // The row (5, 1, 1) as a seam across the first axis: column 0 keeps the old value.
    EXPECT_EQ(seam_mask_2d(std::vector<double>{5, 1, 1}, 3, 1, 3, 0), (Mask{0, 1, 1}));
    // Both seams on a 3 x 3 plane: the old patch keeps what lies before either seam.
    const std::vector<double> e{9, 9, 9, 9, 0, 0, 9, 0, 0};
    EXPECT_EQ(seam_mask_2d(e, 3, 3, 2, 2), (Mask{1, 0, 0, 0, 1, 1, 0, 1, 1}));
    EXPECT_EQ(seam_mask_2d(e, 3, 3, 1, 1), Mask(9, 1));  // strips one cell wide are taken whole
    EXPECT_EQ(seam_mask_2d(e, 3, 3, 0, 0), Mask(9, 1));
}

TEST(SeamMask, FlatPatchWithoutPredecessorsTakesEverything) {
    const std::vector<float> w{9, 0, kSeamNaN, kSeamNaN}, t{0, 0, 0, 0};
    const std::vector<std::uint8_t> s{1, 1, 1, 1};
    SeamInputs in = inputs(w, s, t, {4, 1, 1}, {2, 0, 0}, {0, 0, 0});
    EXPECT_EQ(seam_mask(in), Mask(4, 1));
    in.index = {1, 0, 0};  // an overlap along x now cuts: column 0 of each row keeps the old value
    EXPECT_EQ(seam_mask(in), (Mask{0, 1, 1, 1}));
}

TEST(MaxFlow, TextbookNetwork) {
    // Six nodes, maximum flow 23; the cut leaves {0, 1, 2, 4} with the source.
    FlowNetwork net(6);
    const struct {
        std::uint32_t u, v;
        double c;
    } edges[] = {{0, 1, 16}, {0, 2, 13}, {1, 3, 12}, {2, 1, 4}, {3, 2, 9},
                 {2, 4, 14}, {4, 3, 7},  {3, 5, 20}, {4, 5, 4}};
    for (auto e : edges) net.add_edge(e.u, e.v, e.c);
    const MinCut cut = max_flow_min_cut(net, 0, 5);
    EXPECT_EQ(cut.flow, 23);
    EXPECT_EQ(cut.sink_side, (Mask{0, 0, 0, 1, 0, 1}));
}

// A 4 x 2 x 2 patch at x = 1 of a 5 x 2 x 2 grid whose column x = 0 is filled: the patch's first
// three layers along x are filled, the last is empty.
SeamInputs cube_case(std::vector<float>& grid, std::vector<float>& w, std::vector<float>& t,
                     std::vector<std::uint8_t>& s, const float (&diff)[3]) {
    grid.assign(20, kSeamNaN);
    w.assign(16, kSeamNaN);
    t.assign(16, 0.0f);
    s.assign(16, 1);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y) {
            grid[0 + 5 * (y + 2 * z)] = 7;
            for (int x = 0; x < 3; ++x) {
                w[x + 4 * (y + 2 * z)] = 1;
                t[x + 4 * (y + 2 * z)] = 1 + diff[x];
                grid[(x + 1) + 5 * (y + 2 * z)] = 1;
            }
        }
    SeamInputs in = inputs(w, s, t, {4, 2, 2}, {2, 1, 1}, {1, 0, 0});
    in.grid_values = grid;
    in.grid = {5, 2, 2};
    in.origin = {1, 0, 0};
    return in;
}

TEST(SeamMask, GraphCutRunsThroughTheCheapestLayer) {
    std::vector<float> grid, w, t;
    std::vector<std::uint8_t> s;
    struct Case {
        float diff[3];
        Mask line;  // decision along x, the same on every (y, z)
    } cases[] = {
        {{3, 0, 3}, {0, 1, 1, 1}},  // two cuts of equal value: the source keeps the smallest set
        {{0, 3, 3}, {1, 1, 1, 1}},  // no error next to the old cells: everything new
        {{3, 3, 0}, {0, 0, 0, 1}},  // no error next to the empty layer: all kept
    };
    for (const Case& c : cases) {
        const SeamInputs in = cube_case(grid, w, t, s, c.diff);
        const Mask m = seam_mask(in);
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], c.line[i % 4]) << "cell " << i;
    }
}

TEST(SeamMask, GraphCutWithoutFilledRingTakesEverything) {
    std::vector<float> grid, w, t;
    std::vector<std::uint8_t> s;
    const float diff[3] = {3, 3, 3};
    SeamInputs in = cube_case(grid, w, t, s, diff);
    for (int k = 0; k < 4; ++k) grid[5 * k] = kSeamNaN;  // the column before the patch is empty
    EXPECT_EQ(seam_mask(in), Mask(16, 1));
}

}  // namespace
}  // namespace orvanta::simulation
