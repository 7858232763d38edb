/*
 * Checks the sub-blocking on small models whose pieces can be worked out by hand, then on a sphere
 * whose volume is known. Most cases go through run, which writes the labels to a column named
 * "domain" and returns extents, labels and parents as plain lists to compare in order. The box
 * solids mostly reach past the block, so that their faces stay clear of the sub-cell centres and
 * each answer is clear-cut. The checks on attributes and refusals call subblock_by_meshes
 * directly.
 */
#include "orvanta/blocks/subblock.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/test_meshes.hpp"
#include "orvanta/columnar/builder.hpp"

namespace orvanta::blocks {
namespace {

using core::Extent;
using testing::box_mesh;

// Returns the message of the Error that f throws, or a marker text that matches no expected
// message when nothing is thrown.
std::string subblock_error_of(const auto& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// A regular model with an "au" value of 2.5 in each row. The grid keeps its default origin and
// size, and the expected extents rely on its first cell spanning 0 to 1 on each axis.
core::BlockModel unit_model(std::array<std::uint64_t, 3> count = {1, 1, 1}) {
    core::BlockGrid g;
    g.count = count;
    return core::BlockModel::new_regular(
        g, core::AttributeTable::from_columns(
               {{"au", columnar::make_float64_array(std::vector<double>(g.cell_count(), 2.5))}}));
}

// A domain that holds the inside of the axis-aligned box from lo to hi.
Domain solid(const std::string& label, const core::Vec3& lo, const core::Vec3& hi) {
    return {label, InsideSolid{std::make_shared<const Solid>(Solid::from_mesh(box_mesh(lo, hi)))}};
}

// Entry i of each list describes the same output piece.
struct Result {
    std::vector<Extent> extents;
    std::vector<std::string> labels;
    std::vector<std::uint64_t> parents;
};

// Fails with an exception if the result is not sub-blocked, because std::get throws on the wrong
// layout.
Result run(const core::BlockModel& m, const std::vector<Domain>& d, SubgridCounts n,
           std::optional<std::string> fill = std::nullopt) {
    const auto out = subblock_by_meshes(m, d, n, "domain", fill);
    const auto& layout = std::get<core::SubblockedLayout>(out.layout());
    Result r{layout.extents, {}, layout.parent};
    const auto& col = out.attributes().column(*out.attributes().index_of("domain"));
    for (std::int64_t i = 0; i < col->length; ++i) r.labels.emplace_back(col->bytes_value(i));
    return r;
}

TEST(SubblockByMeshes, HalvesLayersAndWholeBlocks) {
    const auto left = solid("A", {-1, -1, -1}, {0.5, 2, 2});
    const auto right = solid("B", {0.5, -1, -1}, {2, 2, 2});
    // The sub-cell centres lie at x = 0.25 and 0.75, on either side of the shared face at 0.5.
    auto r = run(unit_model(), {left, right}, {2, 1, 1});
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}}));
    EXPECT_EQ(r.labels, (std::vector<std::string>{"A", "B"}));

    const auto lower = solid("A", {-1, -1, -1}, {2, 2, 0.5});
    const auto upper = solid("B", {-1, -1, 0.5}, {2, 2, 2});
    // The upper solid is listed first, yet the lower piece comes out first: pieces follow the
    // layers, not the order of the domains.
    r = run(unit_model(), {upper, lower}, {1, 1, 2});
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0, 0, 0, 1, 1, 0.5}, {0, 0, 0.5, 1, 1, 1}}));
    EXPECT_EQ(r.labels, (std::vector<std::string>{"A", "B"}));

    // Whole inside the first solid; the second, overlapping, never gets a sub-cell.
    r = run(unit_model(), {solid("ore", {-1, -1, -1}, {2, 2, 2}), left}, {4, 4, 4});
    // One piece, not one per layer, because a uniform parent skips the layer merge.
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0, 0, 0, 1, 1, 1}}));
    EXPECT_EQ(r.labels, (std::vector<std::string>{"ore"}));
}

TEST(SubblockByMeshes, FillHolesAndShapes) {
    const auto far = solid("X", {5, 5, 5}, {6, 6, 6});
    // Without a fill, a parent that no domain reaches leaves no row at all.
    EXPECT_TRUE(run(unit_model(), {far}, {2, 2, 2}).extents.empty());
    auto r = run(unit_model(), {far}, {2, 2, 2}, std::string("waste"));
    EXPECT_EQ(r.labels, (std::vector<std::string>{"waste"}));
    // L shape in a 2 x 2 x 1 layer: row 0 both cells, row 1 the first only; the fill equal to the
    // domain label is the same label.
    const auto corner = solid("A", {0.5, 0.5, -1}, {2, 2, 2});
    const auto l_shape = solid("L", {-1, -1, -1}, {0.5, 2, 2});
    // Centres lie at 0.25 and 0.75. The corner takes only the sub-cell at (0.75, 0.75), the second
    // domain both at x = 0.25, and the fill the one at (0.75, 0.25), so the rows read L L and L A.
    r = run(unit_model(), {corner, l_shape}, {2, 2, 1}, std::string("L"));
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0, 0, 0, 1, 0.5, 1}, {0, 0.5, 0, 0.5, 1, 1}, {0.5, 0.5, 0, 1, 1, 1}}));
    EXPECT_EQ(r.labels, (std::vector<std::string>{"L", "L", "A"}));
    // Unassigned sub-cells leave holes.
    r = run(unit_model(), {corner}, {2, 2, 1});
    // Three of the four sub-cells stay unlabelled and only the claimed one is returned.
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0.5, 0.5, 0, 1, 1, 1}}));
}

TEST(SubblockByMeshes, SurfacesAndPrisms) {
    // A flat surface at z = 0.5 over a large footprint: sub-cell centres at 0.25 and 0.75.
    const auto plane = core::Mesh::make({{-5, -5, 0.5}, {5, -5, 0.5}, {-5, 5, 0.5}, {5, 5, 0.5}}, {{0, 1, 2}, {1, 3, 2}});
    const auto grid = std::make_shared<const SurfaceGrid>(plane);
    auto r = run(unit_model(), {{"air", AboveSurface{grid}}, {"rock", BelowSurface{grid}}}, {1, 1, 2});
    // Layer 0, with its centre at 0.25, comes first and is rock, although "air" is the first
    // domain.
    EXPECT_EQ(r.labels, (std::vector<std::string>{"rock", "air"}));
    // Centres exactly on the surface (one layer, centre at z = 0.5) are taken by neither.
    EXPECT_TRUE(run(unit_model(), {{"air", AboveSurface{grid}}, {"rock", BelowSurface{grid}}}, {1, 1, 1}).extents.empty());
    const std::vector<std::vector<Vec3>> ring{{{0, 0, 0}, {0.5, 0, 0}, {0.5, 1, 0}, {0, 1, 0}}};
    const auto sel = std::make_shared<const PolygonSelector>(PolygonSelector::make(ring, true, std::nullopt, std::nullopt));
    // Only the centre at x = 0.25 lies in the ring. The other half stays a hole, so the parent is
    // not uniform and its three equal layers remain three pieces.
    r = run(unit_model(), {{"west", InsidePrism{sel}}}, {2, 1, 3});
    EXPECT_EQ(r.extents, (std::vector<Extent>{{0, 0, 0, 0.5, 1, 1.0 / 3}, {0, 0, 1.0 / 3, 0.5, 1, 2.0 / 3},
                                              {0, 0, 2.0 / 3, 0.5, 1, 1}}));
}

TEST(SubblockByMeshes, MaskedParentsAttributesAndChecks) {
    core::BlockGrid g;
    g.count = {3, 1, 1};
    // Cells 0 and 2 exist and cell 1 is masked out, so row 1 of the model is cell 2.
    const auto masked = core::BlockModel::new_masked(
        g, {0, 2}, core::AttributeTable::from_columns({{"au", columnar::make_float64_array({1.0, 3.0})}}));
    const auto out = subblock_by_meshes(masked, {solid("A", {-1, -1, -1}, {2.5, 2, 2})}, {2, 1, 1}, "au", std::nullopt);
    const auto& layout = std::get<core::SubblockedLayout>(out.layout());
    // Parents are cell numbers, not row numbers, which would be 0 and 1 here.
    EXPECT_EQ(layout.parent, (std::vector<std::uint64_t>{0, 2}));
    // Cell 2 spans x = 2 to 3 with centres at 2.25 and 2.75. The solid ends at 2.5 and takes the
    // first only, and the extent is a fraction of the cell, not a world position.
    EXPECT_EQ(layout.extents[1], (Extent{0, 0, 0, 0.5, 1, 1}));
    EXPECT_EQ(out.attributes().num_columns(), 1u);  // the label replaces the column of the same name

    const auto whole = unit_model({2, 1, 1});
    const auto once = subblock_by_meshes(whole, {solid("A", {-1, -1, -1}, {0.5, 2, 2})}, {2, 1, 1}, "domain", "B");
    // The first cell splits into A and the fill B; the second lies beyond the solid and becomes
    // one whole block of B: 2 + 1 = 3.
    EXPECT_EQ(once.row_count(), 3u);
    EXPECT_EQ(once.attributes().num_columns(), 2u);  // au carried from the parents, then the label
    // The result above serves as input here, since a model can be split only once.
    EXPECT_EQ(subblock_error_of([&] {
                  subblock_by_meshes(once, {}, {2, 1, 1}, "domain", std::nullopt);
              }),
              "Invalid grid parameters: model is already sub-blocked");
    EXPECT_EQ(subblock_error_of([&] {
                  subblock_by_meshes(whole, {}, {2, 0, 1}, "domain", std::nullopt);
              }),
              "Invalid grid parameters: sub-grid counts must be positive");
    // The first product is 2^64, which wraps to 0 in 64 bits, so it shows that the limit is tested
    // without multiplying the three counts.
    for (SubgridCounts n : {SubgridCounts{1u << 31, 1u << 31, 4}, SubgridCounts{UINT32_MAX, UINT32_MAX, UINT32_MAX}})
        EXPECT_EQ(subblock_error_of([&] { subblock_by_meshes(whole, {}, n, "domain", std::nullopt); }),
                  "Invalid grid parameters: sub-grid too fine");
}

TEST(SubblockByMeshes, SphereVolume) {
    // Sub-blocked volume of a sphere, on an unrotated grid (elevations cached per sub-column) and on a
    // tilted one, both centred on the sphere.
    for (const core::Vec3 rotation : {core::Vec3{0, 0, 0}, core::Vec3{30, 20, 10}}) {
    core::BlockGrid g;
    g.size = {2, 2, 2};
    g.count = {6, 6, 6};
    g.rotation = rotation;
    const core::Mat3 r = g.rotation_matrix();
    // Six cells of size 2 make the model 12 wide, so its middle is (6, 6, 6) along its own axes.
    // Turning that by r and negating it puts the middle at the world origin for both rotations.
    for (int a = 0; a < 3; ++a) g.origin[a] = -(r[3 * a] * 6 + r[3 * a + 1] * 6 + r[3 * a + 2] * 6);
    const auto model = core::BlockModel::new_regular(g, core::AttributeTable::make(columnar::make_schema({}), {}, 216));
    // With radius 4 and a centre less than 0.4 from the origin, the ball stays within the model's
    // half width of 6 even when the grid is tilted.
    const Domain ball{"ore", InsideSolid{std::make_shared<const Solid>(
                                 Solid::from_mesh(testing::uv_sphere({0.3, -0.2, 0.1}, 4.0, 48, 96)))}};
    const auto out = subblock_by_meshes(model, {ball}, {8, 8, 8}, "domain", std::nullopt);
    // No fill is given, so only sub-cells inside the ball add to the sum.
    double volume = 0;
    for (double v : out.volumes()) volume += v;
    // The exact volume for radius 4 is about 268.08, and the 2 % allowance, about 5.4, covers the
    // steps of the 0.25-wide sub-cells and the facets of the mesh.
    EXPECT_NEAR(volume, 4.0 / 3.0 * 3.141592653589793 * 64, 0.02 * 268.08);
    }
}

}  // namespace
}  // namespace orvanta::blocks
