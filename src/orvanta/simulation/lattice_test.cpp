/*
 * Checks the node numbering, the search templates and the shared path on small lattices whose
 * results can be worked out by hand. unit_lattice builds the regular grids, and tests that need a
 * mask, a cell size or a rotation set it on the returned copy. Expected orders are written out
 * where the code fixes them; for shuffled levels the tests compare sets of nodes instead. Refusals
 * are compared by message through error_of.
 */
#include "orvanta/simulation/lattice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "orvanta/estimation/model.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// Sets just the counts and leaves the grid's other members at their defaults. The tests rely on
// those meaning unit cells from the origin, which puts the centre of cell (1, 1, 0) at (1.5, 1.5,
// 0.5).
TargetLattice unit_lattice(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    TargetLattice t;
    t.grid.count = {nx, ny, nz};
    return t;
}

constexpr Matrix3 kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

TEST(CellTemplate, IsotropicRadiusOrdersFaceNeighboursFirst) {
    const CellTemplate t = build_cell_template(unit_lattice(10, 10, 10), kIdentity, 2.5);
    // The reach is the ceiling of 2.5, although no offset with a component of 3 passes the
    // distance test.
    EXPECT_EQ(t.reach, (std::array<std::uint64_t, 3>{3, 3, 3}));
    // Squared lengths 1 to 6 occur 6, 12, 8, 6, 24 and 24 times among integer steps, 80 in all.
    ASSERT_EQ(t.offsets.size(), 80u);
    // Six offsets tie at distance 1, so this order comes from the tie-break on di, then dj, then
    // dk.
    const int want[6][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(t.offsets[k].di, want[k][0]) << k;
        EXPECT_EQ(t.offsets[k].dj, want[k][1]) << k;
        EXPECT_EQ(t.offsets[k].dk, want[k][2]) << k;
        EXPECT_EQ(t.offsets[k].distance, 1.0);
    }
    EXPECT_EQ(t.offsets[6].distance, std::sqrt(2.0));
    EXPECT_LE(t.offsets.back().distance, 2.5);
    for (std::size_t k = 1; k < t.offsets.size(); ++k)
        EXPECT_LE(t.offsets[k - 1].distance, t.offsets[k].distance);
}

TEST(CellTemplate, FrameCellSizeAndThinLattices) {
    // Cells 2 x 1 x 1 under a frame that halves x: the steps are unit along every axis.
    TargetLattice lat = unit_lattice(10, 10, 10);
    lat.grid.size = {2, 1, 1};
    const Matrix3 half{{{0.5, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_EQ(build_cell_template(lat, half, 2.5).offsets.size(), 80u);
    // A 1 x 1 x n lattice only reaches along its third axis.
    const CellTemplate col = build_cell_template(unit_lattice(1, 1, 6), kIdentity, 2.5);
    EXPECT_EQ(col.reach, (std::array<std::uint64_t, 3>{0, 0, 3}));
    // Steps of 1 and 2 cells either way; the reach of 3 is scanned but lies beyond 2.5.
    ASSERT_EQ(col.offsets.size(), 4u);
    for (const auto& o : col.offsets) EXPECT_TRUE(o.di == 0 && o.dj == 0 && std::abs(o.dk) <= 2);
    // A rotated grid: a quarter turn of azimuth keeps unit steps, so the count is unchanged.
    TargetLattice rot = unit_lattice(10, 10, 10);
    // No step length lies between sqrt(6) and 3, so rounding in the rotation cannot carry an
    // offset across the radius of 2.5.
    rot.grid.rotation = {90, 0, 0};
    EXPECT_EQ(build_cell_template(rot, kIdentity, 2.5).offsets.size(), 80u);
}

TEST(CellTemplate, InfiniteRadiusShrinksTheBox) {
    // The cap takes 15 reductions: 3000 * 0.8^15 is about 105.6, so the reach is 106. One
    // reduction fewer gives 132, and 265^3 is 18,609,625 cells, above the limit of 16,777,216.
    const CellTemplate t = build_cell_template(unit_lattice(1000, 1000, 1000), kIdentity, INFINITY);
    // 3000 cells shrunk by 0.8 until the box holds at most 2^24 cells: reach 106 (213^3 cells).
    EXPECT_EQ(t.reach, (std::array<std::uint64_t, 3>{106, 106, 106}));
    EXPECT_LE(213ull * 213 * 213, 1ull << 24);
    // The ball of radius 105.6 fills about half of its box, close to 4.9 million offsets.
    EXPECT_GT(t.offsets.size(), 4'000'000u);
}

TEST(CellTemplate, DegenerateFrames) {
    // Determinant 0. The other two frames give a determinant that is not finite, which a
    // comparison with 0 alone would let through.
    const Matrix3 flat{{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}};
    const Matrix3 nan{{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const Matrix3 inf{{{INFINITY, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (const Matrix3& m : {flat, nan, inf})
        EXPECT_EQ(error_of([&] { build_cell_template(unit_lattice(4, 4, 4), m, 2); }),
                  "invalid parameters: degenerate search frame");
}

TEST(Lattice, BoundingBox) {
    const std::vector<Point3> pts{{1, 5, NAN}, {-2, 3, 4}, {0, 9, -1}};
    // The NaN is ignored on z alone: the first point still supplies the largest x, and z runs from
    // -1 to 4 over the other two.
    EXPECT_EQ(bounding_box_of_points(pts), (std::array<double, 6>{-2, 3, -1, 1, 9, 4}));
    const auto e = bounding_box_of_points({});
    EXPECT_TRUE(e[0] == INFINITY && e[5] == -INFINITY);
}

TEST(Lattice, NodesOffsetsAndData) {
    TargetLattice reg = unit_lattice(4, 3, 2);
    TargetLattice masked = reg;
    // A node is a position in this list: node 2 is cell 5, and node 4 is cell 17 at (1, 1, 1).
    masked.active = std::vector<std::uint64_t>{0, 1, 5, 6, 17};
    EXPECT_EQ(count_grid_targets(reg), 24u);
    EXPECT_EQ(count_grid_targets(masked), 5u);
    EXPECT_EQ(node_cell(masked, 2), 5u);
    EXPECT_THROW(node_cell(masked, 5), InternalFault);
    // Regular: offsets inside and beyond the border.
    EXPECT_EQ(node_at_offset(reg, 5, 1, 1, 1), 5u + 1 + 4 + 12);
    // Cell 3 ends the first row of four, so stepping right must not wrap round to cell 4.
    EXPECT_EQ(node_at_offset(reg, 3, 1, 0, 0), std::nullopt);
    EXPECT_EQ(node_at_offset(reg, 0, 0, -1, 0), std::nullopt);
    EXPECT_EQ(node_at_offset(reg, 7, 0, 0, 0), 7u);
    // Masked: cell 5 is node 2; cell 6 is node 3; cell 9 is inactive.
    EXPECT_EQ(node_at_offset(masked, 2, 1, 0, 0), 3u);
    EXPECT_EQ(node_at_offset(masked, 2, 0, 1, 0), std::nullopt);
    // Node 1 is cell (1, 0, 0); the step leads to (1, 1, 1), which is cell 17 and so node 4.
    EXPECT_EQ(node_at_offset(masked, 1, 0, 1, 1), 4u);

    // Data: exactly on a centre, 1e-9 off, on an inactive centre, of another domain.
    const Point3 centre5{1.5, 1.5, 0.5};
    EXPECT_EQ(datum_on_node(reg, {}, {}, 3, centre5), (std::pair<std::uint64_t, std::size_t>{5, 3}));
    EXPECT_EQ(datum_on_node(masked, {}, {}, 0, centre5), (std::pair<std::uint64_t, std::size_t>{2, 0}));
    EXPECT_EQ(datum_on_node(reg, {}, {}, 3, {1.5 + 1e-9, 1.5, 0.5}), std::nullopt);
    // This point is the exact centre of cell 10, which the mask leaves out.
    EXPECT_EQ(datum_on_node(masked, {}, {}, 0, {2.5, 2.5, 0.5}), std::nullopt);
    EXPECT_EQ(datum_on_node(reg, {}, {}, 0, {-0.5, 1.5, 0.5}), std::nullopt);
    // One domain per datum in dd and one per node in nd; the 1 at position 2 belongs to cell 5.
    const std::vector<std::uint32_t> dd{1}, nd{0, 0, 1, 0, 0};
    EXPECT_EQ(datum_on_node(masked, dd, nd, 0, centre5), (std::pair<std::uint64_t, std::size_t>{2, 0}));
    const std::vector<std::uint32_t> other{0};
    EXPECT_EQ(datum_on_node(masked, other, nd, 0, centre5), std::nullopt);

    // Values per cell gathered at nodes.
    std::vector<float> cells(24);
    // Each cell holds its index plus 0.5, so a gathered value shows which cell it came from: nodes
    // 1 to 3 are cells 1, 5 and 6.
    std::iota(cells.begin(), cells.end(), 0.5f);
    EXPECT_EQ(gather_node_values(masked, cells, 1, 4), (std::vector<double>{1.5, 5.5, 6.5}));
    EXPECT_TRUE(gather_node_values(masked, cells, 3, 3).empty());
}

TEST(SharedPath, LevelsFirstThenShuffledWithin) {
    struct Case {
        std::uint64_t i, j, k, top;
        int level;
    };
    // Among the cases, (0, 0, 0) with top 300 shows the clamp to 255, and top 0 puts any cell on
    // level 0.
    const Case cases[] = {{0, 0, 0, 2, 2}, {2, 0, 0, 2, 1},     {2, 2, 0, 2, 1}, {1, 0, 0, 2, 0},
                          {4, 8, 0, 6, 2}, {0, 0, 0, 300, 255}, {12, 0, 4, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(multigrid_level(c.i, c.j, c.k, c.top), c.level) << c.i << c.j << c.k;

    const TargetLattice lat = unit_lattice(4, 4, 1);
    const std::vector<std::uint8_t> none(16, 0);
    const SharedPath a = build_shared_path(lat, 2, 7, none);
    ASSERT_EQ(a.path.size(), 16u);
    EXPECT_EQ(a.path[0], 0u);
    // Level 1 holds the nodes with even i and j other than node 0, namely 2, 8 and 10. Their order
    // depends on the seed, so they are compared as a set.
    EXPECT_EQ((std::set<std::uint32_t>(a.path.begin() + 1, a.path.begin() + 4)),
              (std::set<std::uint32_t>{2, 8, 10}));
    for (std::size_t p = 0; p < 16; ++p) EXPECT_EQ(a.rank[a.path[p]], p);
    // The seed changes the order within levels only; the same seed gives the same path.
    EXPECT_EQ(build_shared_path(lat, 2, 7, none).path, a.path);
    bool differs = false;
    // Tries up to four seeds, since a different seed is not bound to give a different permutation;
    // the loop ends at the first path that differs.
    for (std::uint64_t seed = 8; seed < 12 && !differs; ++seed) {
        const SharedPath b = build_shared_path(lat, 2, seed, none);
        EXPECT_EQ(b.path[0], 0u);
        EXPECT_EQ((std::set<std::uint32_t>(b.path.begin() + 1, b.path.begin() + 4)),
                  (std::set<std::uint32_t>{2, 8, 10}));
        differs = b.path != a.path;
    }
    EXPECT_TRUE(differs);
    // L = 0: one permutation of every node.
    const SharedPath flat = build_shared_path(lat, 0, 7, none);
    EXPECT_EQ((std::set<std::uint32_t>(flat.path.begin(), flat.path.end())).size(), 16u);
}

TEST(SharedPath, SkipsAndRefusals) {
    const TargetLattice lat = unit_lattice(4, 4, 1);
    std::vector<std::uint8_t> skip(16, 0);
    // Node 0 is the one node of the top level here, so that level is left empty and the path must
    // still build.
    skip[0] = skip[5] = 1;
    const SharedPath p = build_shared_path(lat, 2, 1, skip);
    EXPECT_EQ(p.path.size(), 14u);
    EXPECT_EQ(p.rank[0], kNoRank);
    EXPECT_EQ(p.rank[5], kNoRank);
    EXPECT_EQ(std::count(p.path.begin(), p.path.end(), 5u), 0);
    // Skipping every node is allowed and gives an empty path.
    EXPECT_TRUE(build_shared_path(lat, 2, 1, std::vector<std::uint8_t>(16, 1)).path.empty());
    EXPECT_EQ(error_of([&] { build_shared_path(lat, 2, 1, std::vector<std::uint8_t>(15, 0)); }),
              "invalid parameters: one skip flag per node");
    // 65536 * 65536 is 2^32, just past the limit. The node count is tested before the flags, so an
    // empty flag list still yields this message.
    const TargetLattice huge = unit_lattice(65536, 65536, 1);
    EXPECT_EQ(error_of([&] { build_shared_path(huge, 2, 1, {}); }),
              "invalid parameters: a shared path holds fewer than 4294967295 nodes, got 4294967296");
}

}  // namespace
}  // namespace orvanta::simulation
