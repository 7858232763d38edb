/*
 * Checks the extracted surface by counts, winding and volume, and the lattice builder by its error
 * texts. Small lattices with a single raised node have results that can be counted by hand. Larger
 * closed models go through expect_watertight, which tests the topology, and then signed_volume,
 * whose sign shows which way the normals point.
 */
#include "orvanta/modeling/isosurface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {
namespace {

// Unit spacing from the origin makes node indices and coordinates easy to match.
SampledGrid unit_grid(std::vector<double> v, std::array<std::uint64_t, 3> n = {2, 2, 2}) {
    return SampledGrid::make({0, 0, 0}, {1, 1, 1}, n, std::move(v));
}

TEST(Isosurface, SingleCornerCases) {
    std::vector<double> v(8, -1.0);
    // Node 0 belongs to all six tetrahedra: its edges to the seven other corners each carry a
    // vertex, and each tetrahedron gives one triangle.
    v[0] = 1.0;
    IsosurfaceMesh m = extract_isosurface(unit_grid(v), 0.0);
    EXPECT_EQ(m.vertices.size(), 7u);
    EXPECT_EQ(m.triangles.size(), 6u);
    v.assign(8, -1.0);
    // Node 1 lies in only two tetrahedra, {0, 1, 3, 7} and {0, 1, 5, 7}, so the cut edges are
    // those to 0, 3, 5 and 7.
    v[1] = 1.0;
    m = extract_isosurface(unit_grid(v), 0.0);
    EXPECT_EQ(m.vertices.size(), 4u);
    EXPECT_EQ(m.triangles.size(), 2u);
    // Normals point away from the inside corner (1, 0, 0).
    for (const auto& t : m.triangles) {
        const auto &a = m.vertices[t[0]], &b = m.vertices[t[1]], &c = m.vertices[t[2]];
        const double nx = (b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]);
        const double ny = (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]);
        const double nz = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        EXPECT_GT(nx * (a[0] - 1) + ny * a[1] + nz * a[2], 0.0);
    }
    // The fill of 0.0 ties with the isovalue at every node; all are lifted together, so still
    // nothing is crossed.
    for (double fill : {2.0, -2.0, 0.0}) {
        m = extract_isosurface(unit_grid(std::vector<double>(8, fill)), 0.0);
        EXPECT_TRUE(m.vertices.empty() && m.triangles.empty()) << fill;
    }
}

TEST(Isosurface, GridChecks) {
    // Returns the error text, or an empty string when nothing is thrown, so a missing error fails
    // the comparison.
    auto err = [](auto f) {
        try {
            f();
        } catch (const ModelingError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(err([] { unit_grid(std::vector<double>(4, 0), {1, 2, 2}); }),
              "invalid parameter: grid needs at least 2 nodes on every axis");
    EXPECT_EQ(err([] { SampledGrid::make({0, 0, 0}, {1, NAN, 1}, {2, 2, 2}, std::vector<double>(8)); }),
              "invalid parameter: grid spacing must be positive");
    EXPECT_EQ(err([] { unit_grid(std::vector<double>(7, 0)); }), "invalid parameter: grid holds 7 values, expected 8");
    // One layer of blocks gives a single node along z, which is too few without padding.
    EXPECT_EQ(err([] { sample_block_grid({1, 1, 1}, {10, 10, 1}, std::vector<double>(100, 1), nullptr, 0, false); }),
              "invalid parameter: grid needs at least 2 nodes on every axis");
    // The cell count is tested before the lattice shape, so this message wins over the one for the
    // thin axis.
    EXPECT_EQ(err([] { sample_block_grid({1, 1, 1}, {10, 10, 1}, std::vector<double>(99, 1), nullptr, 0, false); }),
              "invalid parameter: block grid needs 100 cell values");
    // Padding adds a node at both ends of each axis, which turns the single layer into three and
    // moves the origin to 0.5 - 1 = -0.5.
    const SampledGrid g = sample_block_grid({1, 1, 1}, {10, 10, 1}, std::vector<double>(100, 1), nullptr, 0, true);
    EXPECT_EQ(g.counts(), (std::array<std::uint64_t, 3>{12, 12, 3}));
    EXPECT_EQ(g.origin()[0], -0.5);
}

// Every undirected edge used exactly twice, once in each direction: closed and consistently wound.
void expect_watertight(const IsosurfaceMesh& m) {
    // Edges are compared by vertex index, so this also fails if two triangles get separate
    // vertices for the same crossing.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (const auto& t : m.triangles)
        for (int e = 0; e < 3; ++e) directed[{t[e], t[(e + 1) % 3]}] += 1;
    for (const auto& [edge, count] : directed) {
        ASSERT_EQ(count, 1);
        ASSERT_EQ(directed.count({edge.second, edge.first}), 1u);
    }
}

// Sums the signed tetrahedra between the coordinate origin and each triangle. For a closed mesh
// the total is the enclosed volume, positive when the normals point outward.
double signed_volume(const IsosurfaceMesh& m) {
    double v = 0.0;
    for (const auto& t : m.triangles) {
        const auto &a = m.vertices[t[0]], &b = m.vertices[t[1]], &c = m.vertices[t[2]];
        v += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
              a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
    }
    return v;
}

TEST(Isosurface, CappedBallIsClosedAndOutward) {
    // A ball cut by the grid's edge: capping closes it on the outer faces.
    const std::array<std::uint64_t, 3> n{12, 12, 12};
    std::vector<double> cells;
    for (std::uint64_t k = 0; k < n[2]; ++k)
        for (std::uint64_t j = 0; j < n[1]; ++j)
            for (std::uint64_t i = 0; i < n[0]; ++i) {
                const double x = i + 0.5, y = j + 0.5, z = k + 0.5;
                // A ball of radius 5 around (2, 6, 6): it would reach x = -3, but the blocks begin
                // at x = 0.
                cells.push_back(5.0 - std::sqrt((x - 2) * (x - 2) + (y - 6) * (y - 6) + (z - 6) * (z - 6)));
            }
    const IsosurfaceMesh m = extract_isosurface(sample_block_grid({1, 1, 1}, n, cells, nullptr, 0.0, true), 0.0);
    expect_watertight(m);
    EXPECT_GT(signed_volume(m), 0.0);
    // All above the isovalue: a box around the whole model.
    const IsosurfaceMesh box =
        extract_isosurface(sample_block_grid({1, 1, 1}, {3, 3, 3}, std::vector<double>(27, 1.0), nullptr, 0.0, true), 0.0);
    expect_watertight(box);
    // The box's faces sit halfway to the padding; its edges and corners are bevelled by the diagonals.
    EXPECT_GT(signed_volume(box), 20.0);
    // The faces lie at 0 and 3 on each axis, so a sharp box would hold 27; the bevels take some of
    // that away.
    EXPECT_LT(signed_volume(box), 27.0);
    // Without padding no node lies below the isovalue, so there is no crossing to mesh.
    const IsosurfaceMesh open =
        extract_isosurface(sample_block_grid({1, 1, 1}, {3, 3, 3}, std::vector<double>(27, 1.0), nullptr, 0.0, false), 0.0);
    EXPECT_TRUE(open.triangles.empty());
}

TEST(Isosurface, MaskedCellsStayOpenOrAreCapped) {
    std::vector<double> cells(4 * 4 * 4, 1.0);
    std::vector<std::uint8_t> mask(cells.size(), 1);
    mask[0] = 0;
    const SampledGrid open = sample_block_grid({1, 1, 1}, {4, 4, 4}, cells, &mask, 0.0, false);
    EXPECT_TRUE(std::isnan(open.values()[0]));
    // The NaN only removes tetrahedra, and the remaining nodes are all above the isovalue.
    EXPECT_TRUE(extract_isosurface(open, 0.0).triangles.empty());
    const IsosurfaceMesh closed =
        extract_isosurface(sample_block_grid({1, 1, 1}, {4, 4, 4}, cells, &mask, 0.0, true), 0.0);
    expect_watertight(closed);
    // Capping the masked corner cell cuts it out of the 4 x 4 x 4 model, whose full volume is 64.
    EXPECT_LT(signed_volume(closed), 64.0);
}

TEST(Isosurface, NanNodeRemovesOnlyItsTetrahedra) {
    // A field above the isovalue only at one corner of a 3x3x3 lattice; a NaN elsewhere leaves it.
    std::vector<double> v(27, -1.0);
    // Only cell 0 touches node 0, so the six triangles come from its six tetrahedra.
    v[0] = 1.0;
    const auto base = extract_isosurface(unit_grid(v, {3, 3, 3}), 0.0);
    v[13] = NAN;  // the centre node, not touching node 0's tetrahedra in cell 0... except via corner 7
    const auto cut = extract_isosurface(unit_grid(v, {3, 3, 3}), 0.0);
    // Node 13 is corner 7 of cell 0, so every tetrahedron of that cell goes.
    EXPECT_EQ(base.triangles.size(), 6u);
    EXPECT_EQ(cut.triangles.size(), 0u);
}

}  // namespace
}  // namespace orvanta::modeling
