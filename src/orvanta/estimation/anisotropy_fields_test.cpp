/*
 * Checks the four ways of deriving a local anisotropy field: from points, from gridded values,
 * from a mesh and by smoothing another field. Two tests compare with expected axes and ratios read
 * from number tables, while the others use shapes whose answer follows by hand. Axes are compared
 * by the absolute value of a dot product, because an axis and its opposite are the same. Ratios
 * are compared exactly where a clamp or a fixed branch supplies the number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/test_support.hpp"

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The field's major and semi-major axes at i match the expected directions up to sign.
void expect_axes(const LocalAnisotropy& f, std::size_t i, const Point3& major, const Point3& second, double tol) {
    const Matrix3 r = f.rotation_matrices()[i];
    EXPECT_NEAR(std::abs(dot(r[0], major)), 1, tol) << i;
    // The semi-major axis is the second direction made orthogonal to the major one.
    Point3 v = sub(second, {dot(second, r[0]) * r[0][0], dot(second, r[0]) * r[0][1], dot(second, r[0]) * r[0][2]});
    // The part of second along the major axis has been removed, so v is shorter than a unit vector
    // unless the two were already perpendicular; the check divides by its length.
    const double len = std::sqrt(dot(v, v));
    EXPECT_NEAR(std::abs(dot(r[1], v)) / len, 1, tol) << i;
}

// Sets only the counts and cell sizes and leaves the remaining members at their defaults.
core::BlockGrid grid(std::array<std::uint64_t, 3> n, core::Vec3 size) {
    core::BlockGrid g;
    g.count = n;
    g.size = size;
    return g;
}

// Columns 0 to 2 of the table hold the point, 3 to 5 the major axis, 6 to 8 the second axis, and 9
// and 10 the two ratios.
TEST(AnisotropyFields, FromPointsAgainstNumpyPca) {
    std::vector<Point3> pts;
    const auto rows = read_numbers("field_points.csv");
    for (const auto& r : rows) pts.push_back({r[0], r[1], r[2]});
    const auto f = LocalAnisotropy::from_points(pts, 8, std::nullopt);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        expect_axes(f, i, {r[3], r[4], r[5]}, {r[6], r[7], r[8]}, 1e-9);
        EXPECT_NEAR(f.ratios[i][0], r[9], 1e-9);
        EXPECT_NEAR(f.ratios[i][1], r[10], 1e-9);
        EXPECT_GE(f.angles[i][1], 0);  // the major axis never points upward
    }
    // Ratios passed in must come back unchanged instead of the computed ones.
    const auto given = LocalAnisotropy::from_points(pts, 8, std::array<double, 2>{0.7, 0.3});
    EXPECT_EQ(given.ratios[5], (std::array<double, 2>{0.7, 0.3}));
}

// Covers the two limits on the input, then two degenerate clouds: a line and a single repeated
// point.
TEST(AnisotropyFields, FromPointsShapes) {
    EXPECT_EQ(error_of([] { LocalAnisotropy::from_points(std::vector<Point3>(2), 5, std::nullopt); }),
              "invalid parameters: need at least 3 points and k >= 3");
    EXPECT_EQ(error_of([] { LocalAnisotropy::from_points(std::vector<Point3>(5), 2, std::nullopt); }),
              "invalid parameters: need at least 3 points and k >= 3");
    // Along a line: the major axis follows it, both ratios at the lower clamp.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> noise(0, 1e-4);
    std::vector<Point3> line;
    // The step (0.6, 0.8, 0) has length 1, so it is also the expected axis.
    for (int i = 0; i < 30; ++i) line.push_back({0.6 * i + noise(rng), 0.8 * i + noise(rng), noise(rng)});
    const auto f = LocalAnisotropy::from_points(line, 10, std::nullopt);
    EXPECT_NEAR(std::abs(dot(f.rotation_matrices()[12][0], {0.6, 0.8, 0})), 1, 1e-6);
    // The noise of 1e-4 is tiny beside the unit spacing, so both raw ratios lie far below 0.05 and
    // the clamp returns exactly that bound.
    EXPECT_EQ(f.ratios[12], (std::array<double, 2>{0.05, 0.05}));
    // Coincident points: no spread, ratios (1, 1).
    const auto same = LocalAnisotropy::from_points(std::vector<Point3>(4, {1, 2, 3}), 3, std::nullopt);
    // The centroid is exact here, so the largest eigenvalue is 0 and the ratios come from the
    // branch for no spread, not from a division.
    EXPECT_EQ(same.ratios[0], (std::array<double, 2>{1, 1}));
}

// Columns 0 to 2 hold the cell indices and 3 the value, then 4 to 9 the two axes and 10 and 11 the
// ratios. The three cell sizes differ, so a mix-up of axes in the differences would show.
TEST(AnisotropyFields, FromGridAgainstNumpyGradient) {
    const auto rows = read_numbers("field_grid.csv");
    const core::BlockGrid g = grid({6, 5, 4}, {2, 3, 1.5});
    std::vector<double> values(rows.size());
    for (const auto& r : rows)
        values[g.linear_index(static_cast<std::uint64_t>(r[0]), static_cast<std::uint64_t>(r[1]),
                              static_cast<std::uint64_t>(r[2]))] = r[3];
    const auto f = LocalAnisotropy::from_grid(g, values, 1, std::nullopt);
    ASSERT_EQ(f.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];  // rows are in cell order
        expect_axes(f, i, {r[4], r[5], r[6]}, {r[7], r[8], r[9]}, 1e-8);
        EXPECT_NEAR(f.ratios[i][0], r[10], 1e-9);
        EXPECT_NEAR(f.ratios[i][1], r[11], 1e-9);
        const core::Vec3 c = g.cell_center(i);
        EXPECT_EQ(f.coords[i], (Point3{c[0], c[1], c[2]}));
    }
    // A window far larger than the grid is the whole grid, and does not take long.
    const auto huge = LocalAnisotropy::from_grid(g, values, std::uint64_t{1} << 62, std::nullopt);
    // The longest axis has 6 cells, so a window of 6 already reaches the whole grid from any cell.
    // Both calls clip to the same range and must agree exactly.
    const auto whole = LocalAnisotropy::from_grid(g, values, 6, std::nullopt);
    EXPECT_EQ(huge.angles, whole.angles);
    EXPECT_EQ(error_of([&] { LocalAnisotropy::from_grid(g, std::span(values).first(10), 1, std::nullopt); }),
              "invalid parameters: one value per grid cell");
}

// The values grow by 2 per cell along x only, so each gradient is (2, 0, 0) and the values do not
// change in the y-z plane.
TEST(AnisotropyFields, FromGridOfValuesAlongX) {
    const core::BlockGrid g3 = grid({5, 4, 3}, {1, 1, 1});
    std::vector<double> v3(g3.cell_count());
    for (std::uint64_t c = 0; c < v3.size(); ++c) v3[c] = 2.0 * static_cast<double>(g3.cell_ijk(c)[0]);
    const auto f = LocalAnisotropy::from_grid(g3, v3, 1, std::nullopt);
    EXPECT_NEAR(f.rotation_matrices()[7][0][0], 0, 1e-12);  // the major axis lies in the y-z plane
    // The tensor has one non-zero eigenvalue. The middle one counts as zero, which gives 1, and 0
    // over the largest is clamped to 0.05.
    EXPECT_EQ(f.ratios[7], (std::array<double, 2>{1, 0.05}));
    const core::BlockGrid g2 = grid({5, 4, 1}, {1, 1, 1});
    std::vector<double> v2(g2.cell_count());
    for (std::uint64_t c = 0; c < v2.size(); ++c) v2[c] = 2.0 * static_cast<double>(g2.cell_ijk(c)[0]);
    v2[6] = kNaN;  // no gradient there; its neighbours take one-sided differences
    const auto flat = LocalAnisotropy::from_grid(g2, v2, 1, std::nullopt);
    for (std::size_t c = 0; c < v2.size(); ++c) {
        EXPECT_NEAR(std::abs(flat.rotation_matrices()[c][0][1]), 1, 1e-12) << c;  // horizontal along y
        // With the vertical raised to rank last, y has eigenvalue 0 and x is in the middle, so the
        // semi-major ratio is clamped to 0.05 and the minor one is copied from it.
        EXPECT_EQ(flat.ratios[c], (std::array<double, 2>{0.05, 0.05})) << c;
    }
    // A tensor that cannot be decomposed gives NaN angles, not a hang.
    std::vector<double> wild(v3.size(), 1e300);
    // The differences next to this cell are about 2e300, still finite, but their squares overflow
    // to infinity in the tensor.
    wild[0] = -1e300;
    const auto w = LocalAnisotropy::from_grid(g3, wild, 1, std::nullopt);
    EXPECT_TRUE(std::isnan(w.angles[0][0]));
}

// The second triangle drops by 1 over a distance of sqrt(3) to the east, a slope of 30 degrees.
// Each target lies close to the centroid of one triangle.
TEST(AnisotropyFields, FromMesh) {
    const std::vector<Point3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {10, 0, 0}, {10, 1, 0}, {10 + std::sqrt(3.0), 0, -1}};
    using Tri = std::array<std::uint64_t, 3>;
    const std::vector<Tri> tris{{0, 1, 2}, {3, 4, 5}};  // horizontal, and a plane dipping 30 degrees east
    const std::vector<Point3> targets{{0.2, 0.2, 0}, {11, 0.5, -0.5}};
    const auto dip = LocalAnisotropy::from_mesh(v, tris, targets, false, {1, 0.2});
    // A horizontal triangle falls back to y as its strike, so the dip direction is (-1, 0, 0),
    // which is azimuth 270.
    EXPECT_NEAR(dip.angles[0][0], 270, 1e-9);
    EXPECT_NEAR(dip.angles[0][1], 0, 1e-9);
    EXPECT_NEAR(dip.angles[0][2], 180, 1e-9);
    // The computed dip direction is (-0.87, 0, 0.5), which points up to the west. The angles
    // describe its downward end, hence 90 and 30.
    EXPECT_NEAR(dip.angles[1][0], 90, 1e-9);
    EXPECT_NEAR(dip.angles[1][1], 30, 1e-9);
    EXPECT_EQ(dip.ratios[1], (std::array<double, 2>{1, 0.2}));
    const auto strike = LocalAnisotropy::from_mesh(v, tris, targets, true, {1, 0.2});
    for (std::size_t i = 0; i < 2; ++i) {
        // The remainder after 180 accepts either end of a north-south axis.
        EXPECT_NEAR(std::fmod(strike.angles[i][0], 180), 0, 1e-9);
        EXPECT_NEAR(strike.angles[i][1], 0, 1e-9);
    }
    EXPECT_EQ(error_of([&] { LocalAnisotropy::from_mesh(v, {}, targets, false, {1, 0.2}); }),
              "invalid parameters: mesh has no triangles");
    // There are six vertices, so index 6 is the first one outside.
    const std::vector<Tri> outside{{0, 1, 6}};
    EXPECT_EQ(error_of([&] { LocalAnisotropy::from_mesh(v, outside, targets, false, {1, 0.2}); }),
              "invalid parameters: triangle index outside the vertices");
}

TEST(AnisotropyFields, Smooth) {
    const auto field = LocalAnisotropy::with_scales(
        LocalAnisotropy::make({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}}, {{10, 0, 0}, {30, 20, 0}, {50, 0, 0}},
                              {{0.5, 0.2}, {0.7, 0.4}, {0.9, 0.6}}),
        {1, 2, 6});
    // The nodes are 10 apart, so a radius of 5 leaves each node alone and smoothing must return
    // the field unchanged, apart from the sign of the axes.
    const auto narrow = LocalAnisotropy::smooth(field, 5);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(narrow.ratios[i], field.ratios[i]);
        EXPECT_EQ(narrow.scales[i], field.scales[i]);
        const Matrix3 a = narrow.rotation_matrices()[i], b = field.rotation_matrices()[i];
        EXPECT_NEAR(std::abs(dot(a[0], b[0])), 1, 1e-12);
        EXPECT_NEAR(std::abs(dot(a[1], b[1])), 1, 1e-12);
    }
    // A radius of 100 takes in all three nodes, so each result is the mean of the whole field:
    // (0.5 + 0.7 + 0.9) / 3 = 0.7 and (1 + 2 + 6) / 3 = 3.
    const auto wide = LocalAnisotropy::smooth(field, 100);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(wide.ratios[i][0], 0.7, 1e-15);
        EXPECT_NEAR(wide.ratios[i][1], 0.4, 1e-15);
        EXPECT_NEAR(wide.scales[i], 3, 1e-15);
        EXPECT_EQ(wide.angles[i], wide.angles[0]);
    }
}

}  // namespace
}  // namespace orvanta::estimation
