/*
 * Checks the surface and shell builders on small grids whose vertex, triangle and face counts can
 * be worked out by hand. The surface tests pin triangle indices and the effect of holes; the shell
 * tests pin face counts, outward winding, lattice fitting and the wording of refusals. Most cases
 * go through small helpers that fill in default grids, cell sizes and axes and turn a thrown error
 * into a string. The last test compares whole output arrays between a one-thread and an
 * eight-thread arena, so it also fixes the order of the output.
 */
#include "orvanta/blocks/shell.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::blocks {
namespace {

using core::BlockGrid;
using core::BlockModel;
using core::Vec3;
using Opt = std::optional<double>;

const Axes kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Returns the message of a BlocksError, or an empty string when the call succeeds, so comparing
// with "" asserts success. Other exception types pass through and fail the test.
std::string shell_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const BlocksError& e) {
        return e.what();
    }
    return "";
}

// Cells are 10 by 10 in plan, which puts the first centres at 5 and 15 on both axes. One layer is
// the default because the surface builder refuses more.
BlockGrid plan(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz = 1) {
    BlockGrid g;
    g.size = {10, 10, 5};
    g.count = {nx, ny, nz};
    return g;
}

TEST(GridSurface, TrianglesFollowTheCells) {
    const BlockModel m = BlockModel::new_regular(plan(2, 2), core::empty_table(4));
    const std::vector<Opt> z{1.0, 2.0, 3.0, 4.0};
    const core::Mesh full = build_grid_surface(m, z);
    ASSERT_EQ(full.vertices().size(), 4u);
    EXPECT_EQ(full.vertices()[3], (Vec3{15, 15, 4}));
    // Rows run along x first, so 0 and 1 are the lower pair and 2 and 3 the upper. Both triangles
    // share the diagonal from 0 to 3.
    EXPECT_EQ(full.triangles(), (std::vector<core::Triangle>{{0, 1, 3}, {0, 3, 2}}));
    // Upward normal in an unrotated grid.
    const auto c = full.triangle_corners(0);
    // This is the z part of the cross product. Corners (5,5), (15,5) and (15,15) give 10 * 10 - 0
    // * 10 = 100, so the triangle runs counterclockwise seen from above.
    EXPECT_GT((c[1][0] - c[0][0]) * (c[2][1] - c[0][1]) - (c[1][1] - c[0][1]) * (c[2][0] - c[0][0]), 0.0);
    // One missing corner: one triangle; two: none.
    EXPECT_EQ(build_grid_surface(m, std::vector<Opt>{1.0, std::nullopt, 3.0, 4.0}).triangles(),
              (std::vector<core::Triangle>{{0, 2, 1}}));
    EXPECT_TRUE(build_grid_surface(m, std::vector<Opt>{1.0, std::nullopt, std::nullopt, 4.0}).triangles().empty());
    // An absent cell of a masked model is a hole like a missing elevation.
    const BlockModel masked = BlockModel::new_masked(plan(2, 2), {0, 2, 3}, core::empty_table(3));
    // Indices count vertices, not cells: cells 0, 2 and 3 become vertices 0, 1 and 2. That is why
    // the result equals the one for a missing elevation at cell 1.
    EXPECT_EQ(build_grid_surface(masked, std::vector<Opt>{1.0, 3.0, 4.0}).triangles(),
              (std::vector<core::Triangle>{{0, 2, 1}}));
    // A single row of cells has vertices and no triangles.
    const core::Mesh line = build_grid_surface(BlockModel::new_regular(plan(1, 3), core::empty_table(3)),
                                               std::vector<Opt>{1.0, 2.0, 3.0});
    EXPECT_EQ(line.vertices().size(), 3u);
    EXPECT_TRUE(line.triangles().empty());
    // A sparse masked grid far too large to walk cell by cell.
    const BlockModel sparse =
        BlockModel::new_masked(plan(1'000'000, 1'000'000), {0, 1, 1'000'000, 999'999'999'999}, core::empty_table(4));
    // With a million cells per row, cells 0, 1 and 1'000'000 are neighbours at one corner and form
    // the triangle. The fourth block sits alone at the far corner and joins nothing.
    EXPECT_EQ(build_grid_surface(sparse, std::vector<Opt>{1.0, 1.0, 1.0, 1.0}).triangles(),
              (std::vector<core::Triangle>{{0, 1, 2}}));
}

TEST(GridSurface, Refusals) {
    const BlockModel two_layers = BlockModel::new_regular(plan(2, 2, 2), core::empty_table(8));
    const BlockModel sub = BlockModel::new_subblocked(plan(1, 1), {0}, {{{0, 0, 0, 1, 1, 1}}}, std::nullopt,
                                                      core::empty_table(1));
    const BlockModel m = BlockModel::new_regular(plan(2, 1), core::empty_table(2));
    // The elevation count matches the eight blocks here, so the second layer is what gets refused,
    // not the length of the list.
    EXPECT_EQ(shell_error_of([&] { build_grid_surface(two_layers, std::vector<Opt>(8, 1.0)); }),
              "Invalid mesh: needs a regular or masked 2D block model");
    EXPECT_EQ(shell_error_of([&] { build_grid_surface(sub, std::vector<Opt>(1, 1.0)); }),
              "Invalid mesh: needs a regular or masked 2D block model");
    EXPECT_EQ(shell_error_of([&] { build_grid_surface(m, std::vector<Opt>(3, 1.0)); }),
              "Invalid mesh: one elevation per block");
    try {
        build_grid_surface(m, std::vector<Opt>{1.0, INFINITY});
        FAIL();
    } catch (const BlocksError& e) {
        // An infinite elevation is reported under the Core kind, so the test checks the kind and
        // leaves the message open.
        EXPECT_EQ(e.kind(), BlocksError::Kind::Core);
    }
}

// A face is two triangles, hence six indices.
std::size_t faces(const ShellArrays& s) { return s.triangles.size() / 6; }

ShellArrays shell(const std::vector<Vec3>& c, ShellLimits limits = {}) {
    return build_block_shell(c, {1, 1, 1}, std::nullopt, limits, kIdentity);
}

TEST(BlockShell, ExposedFaces) {
    const std::vector<double> value{7.5};
    const ShellArrays one = build_block_shell(std::vector<Vec3>{{0.5, 0.5, 0.5}}, {1, 1, 1}, value, {}, kIdentity);
    // Six faces with four vertices of their own make 24 vertices of three coordinates; nothing is
    // shared between faces, even at the box's corners.
    EXPECT_EQ(one.vertices.size(), 24u * 3);
    EXPECT_EQ(one.triangles.size(), 12u * 3);
    EXPECT_EQ(one.values, std::vector<double>(24, 7.5));
    // Wound outward: the signed volume of the closed box is +1.
    std::vector<Vec3> v;
    for (std::size_t i = 0; i < one.vertices.size(); i += 3) v.push_back({one.vertices[i], one.vertices[i + 1], one.vertices[i + 2]});
    std::vector<core::Triangle> t;
    for (std::size_t i = 0; i < one.triangles.size(); i += 3) t.push_back({one.triangles[i], one.triangles[i + 1], one.triangles[i + 2]});
    EXPECT_NEAR(core::signed_volume_sum(v, t, {0, 0, 0}) / 6, 1.0, 1e-12);
    // First face is -x: x = 0 for its four vertices.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(one.vertices[3 * k], 0.0);

    // Two touching boxes have 12 faces, and the pair facing each other disappears, leaving 10.
    EXPECT_EQ(faces(shell({{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}})), 10u);
    std::vector<Vec3> cube, hollow;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                const Vec3 c{i + 0.5, j + 0.5, k + 0.5};
                if (i < 2 && j < 2 && k < 2) cube.push_back(c);
                if (i != 1 || j != 1 || k != 1) hollow.push_back(c);
            }
    // The 2x2x2 cube shows four faces on each of six sides. The hollow 3x3x3 block shows 54
    // outside, plus six around the empty centre cell, since an enclosed cavity counts as exposed.
    EXPECT_EQ(faces(shell(cube)), 24u);
    EXPECT_EQ(faces(shell(hollow)), 54u + 6u);
}

TEST(BlockShell, LatticeFitting) {
    std::vector<Vec3> row;
    for (int i = 0; i < 19; ++i) row.push_back({i + 0.5, 0.5, 0.5});
    row.push_back({100.3, 0.5, 0.5});  // off the lattice: dropped
    // One stray block in twenty is tolerated: the other 19 form a bar with four long sides of 19
    // faces and two ends, 78 in all.
    EXPECT_EQ(faces(shell(row)), 4u * 19 + 2);
    // Moving a second block off the lattice makes two strays in twenty, which is refused instead
    // of dropped.
    row[18] = {60.3, 0.5, 0.5};
    EXPECT_EQ(
        shell_error_of([&] { shell(row); }),
        "Invalid grid parameters: 2 of 20 blocks don't sit on a regular lattice; this model can't be drawn as a "
        "shell");
}

TEST(BlockShell, Refusals) {
    const std::vector<Vec3> one{{0.5, 0.5, 0.5}};
    auto axes_error = [&](Axes axes) { return shell_error_of([&] { check_grid_orientation(axes); }); };
    const std::string prefix = "Invalid grid parameters: block model's grid orientation is not a rotation (";
    EXPECT_EQ(axes_error(kIdentity), "");
    // The two near-unit cases bracket the tolerance. Squared length is off by about 8e-7 here and
    // 1.2e-6 in the next case, so the 1e-6 limit fits the squared length; 6e-7 would pass if the
    // length itself were compared.
    EXPECT_EQ(axes_error({{{1 + 4e-7, 0, 0}, {0, 1, 0}, {0, 0, 1}}}), "");
    EXPECT_EQ(axes_error({{{1 + 6e-7, 0, 0}, {0, 1, 0}, {0, 0, 1}}}), prefix + "axis is not unit length)");
    EXPECT_EQ(axes_error({{{1, 0, 0}, {0, NAN, 0}, {0, 0, 1}}}), prefix + "non-finite axis)");
    // The second axis has unit length (0.36 + 0.64), so the dot product of 0.6 with the first axis
    // is the sole reason for refusal.
    EXPECT_EQ(axes_error({{{1, 0, 0}, {0.6, 0.8, 0}, {0, 0, 1}}}), prefix + "axes are not perpendicular)");
    EXPECT_EQ(axes_error({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}), prefix + "axes are left-handed)");

    const std::string g = "Invalid grid parameters: ";
    EXPECT_EQ(shell_error_of([&] { shell({}); }), g + "block model is empty");
    EXPECT_EQ(shell_error_of([&] {
                  build_block_shell(one, {1, 0, 1}, std::nullopt, {}, kIdentity);
              }),
              g + "block model has a block with a non-positive size");
    EXPECT_EQ(shell_error_of([&] {
                  build_block_shell(one, {1, NAN, 1}, std::nullopt, {}, kIdentity);
              }),
              g + "block model has a block with a non-positive size");
    EXPECT_EQ(
        shell_error_of([&] {
            // Centres from 0.5 to 200.5 in unit steps span 201 cells, though just two are filled:
            // the limit applies to the extent, not to the block count.
            shell({{0.5, 0.5, 0.5}, {200.5, 0.5, 0.5}}, {100, 4'000'000});
        }),
        g + "block model spans 201 lattice cells, over the 100 cell limit — its blocks are far smaller than its "
            "extent");
    EXPECT_EQ(shell_error_of([&] {
                  // About 1e7 cells per axis make about 1e21, more than 64 bits can count, so this
                  // is reported separately from the cell limit.
                  shell({{0.5, 0.5, 0.5}, {1e7, 1e7, 1e7}});
              }),
              g + "block model's lattice is too large to index");
    EXPECT_EQ(shell_error_of([&] {
                  // The three boxes have gaps between them, so all 18 faces are exposed and pass
                  // the lowered limit of 12.
                  shell({{0.5, 0.5, 0.5}, {2.5, 0.5, 0.5}, {4.5, 0.5, 0.5}}, {400'000'000, 12});
              }),
              g + "block model's shell exceeds 12 faces — narrow it with a slab or an attribute cutoff");
}

TEST(BlockShell, RotatedAndThreadCountIndependent) {
    // A rotated frame: blocks placed along the rotated axes give the same face count as unrotated.
    const double c = std::cos(0.5), s = std::sin(0.5);
    const Axes rot{{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
    std::vector<Vec3> blocks, plain;
    std::vector<double> values;
    for (int k = 0; k < 40; ++k)
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 60; ++i) {
                // Stepping i changes the sum by 7, so one i in four is skipped in each row. That
                // leaves 45 of 60 blocks per row, 72'000 in all, with many holes inside the body.
                if ((i * 7 + j * 3 + k * 5) % 4 == 0) continue;
                const double x = i * 2 + 1, y = j * 3 + 1.5, z = k + 0.5;
                // World position is x times the first axis plus y times the second, matching the
                // rows of rot.
                blocks.push_back({x * c - y * s, x * s + y * c, z});
                plain.push_back({x, y, z});
                values.push_back(i + j + k);
            }
    auto run = [&] { return build_block_shell(blocks, {2, 3, 1}, values, {}, rot); };
    tbb::task_arena one(1), many(8);
    const ShellArrays a = one.execute(run), b = many.execute(run);
    // Exact equality is intended: neither the order of faces nor the rounding of coordinates may
    // depend on how work is split among threads.
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.values, b.values);
    EXPECT_GT(blocks.size(), 65'536u);
    EXPECT_EQ(faces(a), faces(build_block_shell(plain, {2, 3, 1}, std::nullopt, {}, kIdentity)));
}

}  // namespace
}  // namespace orvanta::blocks
