/*
 * Checks the rotation conventions, the cell numbering and the validation rules of the block grid.
 * Rotations are compared with hand-known axes, with an independently multiplied product and with
 * angles recovered from the axes. Point location is compared with a separate floor-division
 * calculation on randomly rotated grids, then sent back through the cell-to-point direction. The
 * validation table fixes both the messages and which one wins when several apply.
 */
#include "orvanta/core/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/core/error.hpp"

namespace orvanta::core {
namespace {

// The failing entry i sits at row i / 3, column i % 3. A tolerance of 0 demands exact values,
// which the zero-angle cases can meet because sin(0) and cos(0) are exact.
void expect_mat_near(const Mat3& m, const Mat3& want, double tol = 1e-15) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], tol) << "entry " << i;
}

// Returns the error text, or an empty string when the grid passes, so accepted and refused grids
// fit one table. A CoreError of another kind fails the test here.
std::string validate_message(const BlockGrid& g) {
    try {
        g.validate();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidGeometry);
        return e.what();
    }
    return "";
}

TEST(GridRotation, SingleAnglesGiveTheDocumentedAxes) {
    expect_mat_near(grid_rotation_matrix(0, 0, 0), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0);
    // A quarter turn is not exact: the cosine of the rounded angle is about 6e-17 instead of 0,
    // which the default tolerance absorbs.
    expect_mat_near(grid_rotation_matrix(90, 0, 0), {0, 1, 0, -1, 0, 0, 0, 0, 1});
    // Dip 30: the second axis (column 1) plunges.
    const Mat3 d = grid_rotation_matrix(0, 30, 0);
    // Entries 1, 4 and 7 are column 1, the second axis: (0, cos 30, -sin 30), so a positive dip
    // points it downwards.
    EXPECT_NEAR(d[1], 0.0, 1e-15);
    EXPECT_NEAR(d[4], std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(d[7], -0.5, 1e-15);
    // Rake 30: the first axis (column 0) turns down.
    const Mat3 k = grid_rotation_matrix(0, 0, 30);
    EXPECT_NEAR(k[0], std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(k[3], 0.0, 1e-15);
    EXPECT_NEAR(k[6], -0.5, 1e-15);
    const Mat3 r = grid_rotation_matrix(30, 20, 10);
    // First row by hand: cos 30 * cos 10 - sin 30 * sin 20 * sin 10 = 0.85287 - 0.02970 = 0.82317,
    // and sin 30 * cos 20 = 0.46985. The tolerance matches the five decimals written here.
    EXPECT_NEAR(r[0], 0.82317, 5e-6);
    EXPECT_NEAR(r[1], 0.46985, 5e-6);
    EXPECT_NEAR(r[2], 0.31880, 5e-6);
}

// R must equal the product A * D * K of the three elementary turns, and be orthonormal.
TEST(GridRotation, IsTheProductOfTheElementaryTurns) {
    const double pi = std::acos(-1.0);
    // The triples include negative angles and a rake beyond 180, so sign errors that cancel for
    // small positive angles still show.
    for (auto [az, dip, rake] : {std::array{30.0, 20.0, 10.0}, {350.0, -45.0, 200.0}, {123.4, 67.8, -9.1}}) {
        const double s0 = std::sin(az * pi / 180), c0 = std::cos(az * pi / 180);
        const double s1 = std::sin(dip * pi / 180), c1 = std::cos(dip * pi / 180);
        const double s2 = std::sin(rake * pi / 180), c2 = std::cos(rake * pi / 180);
        // Each factor turns about one axis only: A about z, D about x, K about y. Their order
        // matters, since rotations do not commute.
        const double A[3][3] = {{c0, s0, 0}, {-s0, c0, 0}, {0, 0, 1}};
        const double D[3][3] = {{1, 0, 0}, {0, c1, s1}, {0, -s1, c1}};
        const double K[3][3] = {{c2, 0, s2}, {0, 1, 0}, {-s2, 0, c2}};
        double AD[3][3] = {}, ADK[3][3] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int l = 0; l < 3; ++l) AD[i][j] += A[i][l] * D[l][j];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int l = 0; l < 3; ++l) ADK[i][j] += AD[i][l] * K[l][j];
        const Mat3 r = grid_rotation_matrix(az, dip, rake);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[3 * i + j], ADK[i][j], 1e-15);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Dots column i with column j: 1 on the diagonal means unit axes, 0 elsewhere
                // means perpendicular ones. locate() depends on this, because it uses the
                // transpose as the inverse.
                double dot = 0;
                for (int l = 0; l < 3; ++l) dot += r[3 * l + i] * r[3 * l + j];
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15);
            }
    }
}

TEST(AnisotropyRotation, ColumnsAreMajorSemiMinor) {
    expect_mat_near(anisotropy_rotation_matrix(0, 0, 0), {0, -1, 0, 1, 0, 0, 0, 0, 1}, 0.0);
    // M = R * P with P a quarter turn: column 0 of M is column 1 of R, column 1 is minus column 0.
    const Mat3 r = grid_rotation_matrix(30, 20, 10), m = anisotropy_rotation_matrix(30, 20, 10);
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(m[3 * row + 0], r[3 * row + 1], 1e-15);
        EXPECT_NEAR(m[3 * row + 1], -r[3 * row + 0], 1e-15);
        EXPECT_NEAR(m[3 * row + 2], r[3 * row + 2], 1e-15);
    }
}

// Angles are not unique, so the second row expects different numbers from its input: a dip of 95
// lies outside [-90, 90] and returns as 85, with azimuth 10 becoming 190 and rake 5 becoming 185.
// The other rows are already in range and must come back unchanged.
TEST(AnisotropyRotation, AnglesComeBackFromAxes) {
    const struct {
        Vec3 in, out;
    } cases[] = {
        {{350, -45, 200}, {350, -45, 200}},
        {{10, 95, 5}, {190, 85, 185}},
        {{0, 0, 0}, {0, 0, 0}},
        {{123, 33, 271}, {123, 33, 271}},
    };
    for (const auto& c : cases) {
        const Mat3 m = anisotropy_rotation_matrix(c.in[0], c.in[1], c.in[2]);
        // Entries 0, 3, 6 and 1, 4, 7 are the first two columns, the major and semi-major axes;
        // the minor one follows from them.
        const Vec3 got = anisotropy_angles_from_axes({m[0], m[3], m[6]}, {m[1], m[4], m[7]});
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], c.out[a], 1e-9) << c.in[0] << " " << c.in[1];
        // The recovered angles describe the same ellipsoid.
        const Mat3 back = anisotropy_rotation_matrix(got[0], got[1], got[2]);
        expect_mat_near(back, m, 1e-12);
    }
}

TEST(BlockGrid, NumberingAndLocate) {
    // With counts 3, 2, 1, cell 4 is i = 1, j = 1, k = 0, because 1 + 3 * (1 + 2 * 0) = 4. Its
    // centre is 100 + 1.5 * 10 = 115, 200 + 1.5 * 10 = 215 and 300 + 0.5 * 5 = 302.5.
    BlockGrid g{{100, 200, 300}, {10, 10, 5}, {3, 2, 1}, {0, 0, 0}};
    g.validate();
    EXPECT_EQ(g.cell_count(), 6u);
    EXPECT_EQ(g.cell_volume(), 500.0);
    EXPECT_EQ(g.cell_ijk(4), (std::array<std::uint64_t, 3>{1, 1, 0}));
    EXPECT_EQ(g.linear_index(1, 1, 0), 4u);
    // The offset (25, 5, 2.5) divided by the sizes gives (2.5, 0.5, 0.5): cell (2, 0, 0), the
    // middle of it.
    const auto hit = g.locate({125, 205, 302.5});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->cell, 2u);
    EXPECT_EQ(hit->fraction, (Vec3{0.5, 0.5, 0.5}));
    EXPECT_FALSE(g.locate({130, 205, 302.5}));           // upper face is outside
    EXPECT_TRUE(g.locate({100, 200, 300}));              // lower face is inside
    EXPECT_FALSE(g.locate({std::nan(""), 205, 302.5}));  // NaN is outside
    EXPECT_EQ(g.cell_center(4), (Vec3{115, 215, 302.5}));
}

TEST(BlockGrid, CornerPointsStayInsideTheGrid) {
    BlockGrid g{{5, -3, 2}, {2, 3, 4}, {4, 5, 6}, {33, -12, 71}};
    const auto corners = g.corner_points();
    // For counts 4, 5, 6 the high end adds 3 along x, 4 * 4 = 16 along y and 4 * 5 * 5 = 100 along
    // z, so the last corner is 3 + 16 + 100 = 119.
    const std::uint64_t want[8] = {0, 3, 16, 19, 100, 103, 116, 119};
    for (int m = 0; m < 8; ++m) {
        const auto hit = g.locate(corners[m]);
        ASSERT_TRUE(hit) << m;
        EXPECT_EQ(hit->cell, want[m]);
    }
}

// Reference: undo the rotation with the explicit transpose and divide by the size with floor.
TEST(BlockGrid, LocateAgreesWithFloorDivisionOnRotatedGrids) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937_64 rng(7);
    // Fractions from -0.2 to 1.2 of the extent put points on both sides of each face, so hits and
    // misses are both exercised.
    std::uniform_real_distribution<double> angle(-180, 360), u(-0.2, 1.2);
    for (int trial = 0; trial < 20; ++trial) {
        // Dividing by 4 keeps the dip between -45 and 90, while the other two angles span more
        // than a full turn.
        BlockGrid g{{1000, 2000, -50}, {5, 7.5, 2.5}, {13, 9, 6}, {angle(rng), angle(rng) / 4, angle(rng)}};
        const Mat3 r = g.rotation_matrix();
        for (int n = 0; n < 500; ++n) {
            // The factors are the grid's extents: 13 * 5 = 65, 9 * 7.5 = 67.5 and 6 * 2.5 = 15.
            const Vec3 local{u(rng) * 65, u(rng) * 67.5, u(rng) * 15};
            Vec3 p;
            for (int row = 0; row < 3; ++row)
                p[row] = g.origin[row] + r[3 * row] * local[0] + r[3 * row + 1] * local[1] + r[3 * row + 2] * local[2];
            // Signed, so that a point below the origin keeps its index of -1 and is judged outside
            // instead of wrapping to a huge value.
            long long idx[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                const double back = r[a] * (p[0] - g.origin[0]) + r[3 + a] * (p[1] - g.origin[1]) +
                                    r[6 + a] * (p[2] - g.origin[2]);
                idx[a] = static_cast<long long>(std::floor(back / g.size[a]));
                inside = inside && idx[a] >= 0 && idx[a] < static_cast<long long>(g.count[a]);
            }
            const auto hit = g.locate(p);
            // ASSERT ends the test on a mismatch, before the indices of an outside point could be
            // compared with a cell.
            ASSERT_EQ(bool(hit), inside);
            if (hit) {
                EXPECT_EQ(hit->cell, static_cast<std::uint64_t>(idx[0] + 13 * (idx[1] + 9 * idx[2])));
                // Cell and fraction together must rebuild the point they came from.
                const Vec3 q = g.point_in_cell(hit->cell, hit->fraction);
                for (int a = 0; a < 3; ++a) EXPECT_NEAR(q[a], p[a], 1e-9);
            }
        }
    }
}

// Checks run in the order size, count, origin and rotation, cell total, corners. The first row has
// both a zero size and a zero count and must report the size.
TEST(BlockGrid, ValidationMessagesInOrder) {
    const double nan = std::nan(""), inf = INFINITY;
    const std::uint64_t big = 1ull << 32;
    // Cell totals are tested at the 64-bit edge: 2^21 * 2^21 * 2^22 is 2^64 and is refused, while
    // 2^63 passes, even with the smallest positive double as a size. In the 45-degree row each
    // extent of 1.5e308 is finite, but a rotated corner needs 1.5e308 * 1.414, about 2.1e308,
    // which exceeds the largest double of about 1.8e308.
    const struct {
        BlockGrid grid;
        const char* message;
    } cases[] = {
        {{{0, 0, 0}, {0, 1, 1}, {0, 1, 1}, {0, 0, 0}}, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}, {1, nan, 1}, {1, 1, 1}, {0, 0, 0}}, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}, {1, 1, inf}, {1, 1, 1}, {0, 0, 0}}, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}, {-1, 1, 1}, {1, 1, 1}, {0, 0, 0}}, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}, {1, 1, 1}, {1, 0, 1}, {0, 0, 0}}, "invalid geometry: cell counts must be positive"},
        {{{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, nan, 0}}, "invalid geometry: origin and rotation must be finite"},
        {{{inf, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}}, "invalid geometry: origin and rotation must be finite"},
        {{{0, 0, 0}, {1, 1, 1}, {big, big, 1}, {0, 0, 0}}, "invalid geometry: too many cells"},
        {{{0, 0, 0}, {1, 1, 1}, {1ull << 21, 1ull << 21, 1ull << 22}, {0, 0, 0}}, "invalid geometry: too many cells"},
        {{{0, 0, 0}, {4.9e-324, 1, 1}, {1ull << 21, 1ull << 21, 1ull << 21}, {0, 0, 0}}, ""},
        // Every corner must be a finite point: the far one along an axis, and one a rotation carries past
        // the float range though the extents along the grid's own axes are finite.
        {{{1.7e308, 0, 0}, {1e308, 1, 1}, {2, 2, 1}, {0, 0, 0}}, "invalid geometry: far corner must be finite"},
        {{{0, 0, 0}, {1, 1e308, 1}, {1, 2, 1}, {0, 0, 0}}, "invalid geometry: far corner must be finite"},
        {{{0, -1.7e308, 0}, {1, 1e308, 1}, {1, 1, 1}, {0, 0, 0}}, ""},
        {{{0, 0, 0}, {1.5e308, 1.5e308, 1}, {1, 1, 1}, {45, 0, 0}}, "invalid geometry: far corner must be finite"},
        {{{0, 0, 0}, {1.5e308, 1.5e308, 1}, {1, 1, 1}, {0, 0, 0}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_message(c.grid), c.message);
}

}  // namespace
}  // namespace orvanta::core
