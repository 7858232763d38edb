#include "orvanta/blocks/solid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/test_meshes.hpp"

namespace orvanta::blocks {
namespace {

using testing::box_mesh;
using testing::uv_sphere;
using core::Mesh;

std::string solid_error_of(const auto& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Solid, RefusesOpenMesh) {
    const Mesh open = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    EXPECT_EQ(solid_error_of([&] { Solid::from_mesh(open); }),
              "Invalid mesh: mesh is not closed; this needs a solid");
    // The winding number needs no solid.
    EXPECT_NE(mesh_winding_number(open, {0.2, 0.2, 1}), 0.0);
    const double empty = mesh_winding_number(Mesh::make({}, {}), {0, 0, 0});
    EXPECT_TRUE(empty == 0.0 && std::signbit(empty));
}

TEST(Solid, CubeInsideTests) {
    for (bool outward : {true, false}) {
        const Solid s = Solid::from_mesh(box_mesh({0, 0, 0}, {1, 1, 1}, outward));
        EXPECT_TRUE(s.has_plan_grid());
        struct Case {
            Vec3 p;
            bool inside;
        } cases[] = {
            {{0.5, 0.5, 0.5}, true},  {{0.1, 0.9, 0.01}, true}, {{0.5, 0.5, 1.5}, false},
            {{1.5, 0.5, 0.5}, false}, {{0.5, 0.5, -0.01}, false},
            {{0.5, 0.5, std::nan("")}, false},
            {{0.5, 0.5, 0.5000001}, true},
            {{0.3, 0.7, 0.5}, true},  // a plan-diagonal of the top and bottom faces: the robust path
        };
        for (const auto& c : cases) EXPECT_EQ(s.contains(c.p), c.inside) << c.p[0] << c.p[1] << c.p[2] << outward;
    }
    EXPECT_GT(mesh_winding_number(box_mesh({0, 0, 0}, {1, 1, 1}), {0.5, 0.5, 0.5}), 0.999);
    EXPECT_LT(mesh_winding_number(box_mesh({0, 0, 0}, {1, 1, 1}, false), {0.5, 0.5, 0.5}), -0.999);
    EXPECT_NEAR(mesh_winding_number(box_mesh({0, 0, 0}, {1, 1, 1}), {3, 0.5, 0.5}), 0.0, 1e-12);
}

TEST(Solid, RayAgreesWithSolidAngleOnASphere) {
    const Mesh sphere = uv_sphere({1, 2, 3}, 2.0, 20, 40);
    const Solid s = Solid::from_mesh(sphere);
    ASSERT_TRUE(s.has_plan_grid());
    // One flipped face leaves no consistent orientation, so every test takes the solid-angle sum.
    auto tris = sphere.triangles();
    std::swap(tris[7][1], tris[7][2]);
    const Solid flipped = Solid::from_mesh(Mesh::make(sphere.vertices(), tris));
    EXPECT_FALSE(flipped.has_plan_grid());
    const Solid inward = Solid::from_mesh(uv_sphere({1, 2, 3}, 2.0, 20, 40, false));
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.5, 3.5);
    int inside = 0;
    for (int k = 0; k < 3000; ++k) {
        const Vec3 p{u(rng), u(rng) + 1, u(rng) + 2};
        const bool expected = std::fabs(mesh_winding_number(sphere, p)) > 0.5;
        EXPECT_EQ(s.contains(p), expected) << k;
        EXPECT_EQ(inward.contains(p), expected) << k;
        inside += expected;
        // Away from the flipped face the sum still tells inside from outside.
        const double r = std::hypot(p[0] - 1, p[1] - 2, p[2] - 3);
        if (std::fabs(r - 2.0) > 0.2) {
            EXPECT_EQ(flipped.contains(p), r < 2.0) << k;
        }
    }
    EXPECT_GT(inside, 500);
    // Points on vertices, edges and faces go through the solid-angle path and agree with it.
    for (std::size_t v = 0; v < sphere.vertices().size(); v += 7) {
        const Vec3 p = sphere.vertices()[v];
        EXPECT_EQ(s.contains(p), std::fabs(mesh_winding_number(sphere, p)) > 0.5);
    }
}

TEST(Solid, FanCapsKeepTheGridBoundedAndTheAnswers) {
    // A prism whose end caps are fans from their centres: each fan triangle's plan box spans a large
    // share of the plan, so the full grid would list it in thousands of cells.
    const std::uint32_t n = 4000;
    std::vector<Vec3> v{{0, 0, 0}, {0, 0, 1}};
    for (std::uint32_t k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        v.push_back({std::cos(a), std::sin(a), 0});
        v.push_back({std::cos(a), std::sin(a), 1});
    }
    std::vector<core::Triangle> t;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t b0 = 2 + 2 * k, t0 = b0 + 1, b1 = 2 + 2 * ((k + 1) % n), t1 = b1 + 1;
        t.push_back({0, b1, b0});
        t.push_back({1, t0, t1});
        t.push_back({b0, b1, t1});
        t.push_back({b0, t1, t0});
    }
    const Mesh prism = Mesh::make(v, t);
    ASSERT_TRUE(prism.closed());
    const Solid s = Solid::from_mesh(prism);
    ASSERT_TRUE(s.has_plan_grid());
    EXPECT_LT(s.grid_cells(), 127u);  // ceil(sqrt(16000)) cells a side would list ~10^7 entries
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.2, 1.2), z(-0.2, 1.2);
    for (int k = 0; k < 400; ++k) {
        const Vec3 p{u(rng), u(rng), z(rng)};
        const double r = std::hypot(p[0], p[1]);
        if (std::fabs(r - 1) < 1e-3 || std::fabs(p[2]) < 1e-3 || std::fabs(p[2] - 1) < 1e-3) continue;
        EXPECT_EQ(s.contains(p), std::fabs(mesh_winding_number(prism, p)) > 0.5) << k;
    }
    EXPECT_TRUE(s.overlaps_box({0.1, 0.1, 0.9, 0.2, 0.2, 1.1}));
    EXPECT_FALSE(s.overlaps_box({2, 2, 0, 3, 3, 1}));
}

TEST(Solid, BoxOverlap) {
    const Solid s = Solid::from_mesh(box_mesh({0, 0, 0}, {1, 1, 1}));
    EXPECT_TRUE(s.overlaps_box({1, 1, 1, 2, 2, 2}));  // touching at a corner counts
    EXPECT_FALSE(s.overlaps_box({1.01, 0, 0, 2, 1, 1}));
    // Inside the cube but clear of every face box? The faces span the cube, so any box inside
    // overlaps some face box only when it reaches a face.
    EXPECT_TRUE(s.overlaps_box({0.2, 0.2, 0.2, 0.4, 0.4, 1.0}));
}

TEST(Solid, BoxProportions) {
    const Solid big = Solid::from_mesh(box_mesh({0, 0, 0}, {10, 10, 10}));
    EXPECT_EQ(big.box_proportion({5, 5, 5}, {1, 1, 1}, {4, 4, 4}), 1.0);  // clear of every triangle
    EXPECT_EQ(big.box_proportion({50, 5, 5}, {1, 1, 1}, {4, 4, 4}), 0.0);  // misses the bounds
    // Half across the face x = 10, negative sizes taken by their magnitude.
    EXPECT_EQ(big.box_proportion({10, 5, 5}, {-2, 2, 2}, {4, 1, 1}), 0.5);
    EXPECT_EQ(big.box_proportion({10, 5, 5}, {2, 2, 2}, {4, 4, 1}), 0.5);
    // One point only: the centre (inside? on the face: the robust path decides) gives 0 or 1.
    const double one = big.box_proportion({9.9, 5, 5}, {2, 2, 2}, {0, 0, 0});
    EXPECT_EQ(one, 1.0);
    // Sphere volume share of its bounding cube, within the sampling resolution.
    const Solid sphere = Solid::from_mesh(uv_sphere({0, 0, 0}, 1.0, 64, 128));
    EXPECT_NEAR(sphere.box_proportion({0, 0, 0}, {2, 2, 2}, {40, 40, 40}), 3.141592653589793 / 6, 3e-3);
}

TEST(Solid, SampleCountLimit) {
    const std::uint64_t big = std::uint64_t{1} << 32;
    EXPECT_EQ(checked_sample_counts({0, 2, 0}), (Counts{1, 2, 1}));
    EXPECT_EQ(checked_sample_counts({big, 1, 1}), (Counts{big, 1, 1}));
    for (Counts c : {Counts{big + 1, 1, 1}, Counts{1 << 16, 1 << 16, 2}, Counts{big, big, big},
                     Counts{std::uint64_t{1} << 63, 4, 1}})
        EXPECT_EQ(solid_error_of([&] { checked_sample_counts(c); }), "discretization too fine");
    const Solid s = Solid::from_mesh(box_mesh({0, 0, 0}, {1, 1, 1}));
    EXPECT_EQ(solid_error_of([&] {
                  s.box_proportion({0.5, 0.5, 1}, {1, 1, 1}, {big, big, 1});
              }),
              "discretization too fine");
}

TEST(Solid, BlockModelProportions) {
    const Solid cube = Solid::from_mesh(box_mesh({0, 0, 0}, {1, 1, 1}));
    core::BlockGrid grid;
    grid.size = {2, 1, 1};
    grid.count = {2, 1, 1};
    const auto table = core::AttributeTable::make(columnar::make_schema({}), {}, 3);
    // Sub-blocks are measured over their own extents, not the parent cell.
    const auto sub = core::BlockModel::new_subblocked(grid, {0, 0, 1}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}},
                                                      std::nullopt, table);
    EXPECT_EQ(cube.block_model_proportions(sub, {4, 4, 4}), (std::vector<double>{1.0, 0.0, 0.0}));
    const auto regular = core::BlockModel::new_regular(grid, core::AttributeTable::make(columnar::make_schema({}), {}, 2));
    EXPECT_EQ(cube.block_model_proportions(regular, {4, 4, 4}), (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(cube.block_model_proportions(regular, {1, 1, 1}).size(), 2u);
    // A grid turned a quarter round about z: its blocks are axis-aligned boxes of size 1 x 2 x 1.
    core::BlockGrid turned = grid;
    turned.origin = {0.5, 0.3, 0.25};
    turned.rotation = {90, 0, 0};
    const auto rotated = core::BlockModel::new_regular(turned, core::AttributeTable::make(columnar::make_schema({}), {}, 2));
    const auto p = cube.block_model_proportions(rotated, {4, 4, 4});
    const auto centres = rotated.centroids();
    for (int r = 0; r < 2; ++r) EXPECT_EQ(p[r], cube.box_proportion(centres[r], {1, 2, 1}, {4, 4, 4})) << r;
    EXPECT_GT(p[0] + p[1], 0.0);
}

}  // namespace
}  // namespace orvanta::blocks
