#include "orvanta/core/block_model.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/crs.hpp"
#include "orvanta/core/test_util.hpp"

namespace orvanta::core {
namespace {

using testing::error_of;
using testing::rows_only;
using U64 = std::vector<std::uint64_t>;

BlockGrid grid_of(std::array<std::uint64_t, 3> count, Vec3 size = {10, 10, 10}, Vec3 origin = {0, 0, 0},
                  Vec3 rotation = {0, 0, 0}) {
    return BlockGrid{origin, size, count, rotation};
}

TEST(BlockModelNew, ChecksInOrder) {
    const auto g4 = grid_of({2, 2, 1});
    const struct {
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {[&] { BlockModel::new_regular(g4, rows_only(3)); }, "expected 4 rows, found 3"},
        {[&] { BlockModel::new_regular(grid_of({0, 2, 1}, {0, 1, 1}), rows_only(0)); },
         "invalid geometry: cell sizes must be positive"},
        {[&] { BlockModel::new_regular(grid_of({1ull << 32, 1ull << 32, 1}), rows_only(0)); },
         "invalid geometry: too many cells"},
        {[&] { BlockModel::new_masked(g4, {0, 0}, rows_only(2)); }, "invalid geometry: mask index must be strictly increasing"},
        {[&] { BlockModel::new_masked(g4, {3, 1, 9}, rows_only(3)); },
         "invalid geometry: mask index must be strictly increasing"},
        {[&] { BlockModel::new_masked(g4, {1, 4}, rows_only(2)); }, "invalid geometry: mask index outside the grid"},
        {[&] { BlockModel::new_masked(g4, {1, 3}, rows_only(3)); }, "expected 2 rows, found 3"},
        {[&] { BlockModel::new_subblocked(g4, {2, 2}, {{0, 0, 0, 1, 1, 1}}, std::nullopt, rows_only(2)); },
         "invalid geometry: one extent per sub-block"},
        {[&] { BlockModel::new_subblocked(g4, {2, 2, 1}, std::vector<Extent>(3, {0, 0, 0, 1, 1, 1}), std::nullopt, rows_only(3)); },
         "invalid geometry: parent indices must be sorted"},
        {[&] { BlockModel::new_subblocked(g4, {4}, {{0, 0, 0, 1, 1, 1}}, std::nullopt, rows_only(1)); },
         "invalid geometry: parent index outside the grid"},
        {[&] { BlockModel::new_subblocked(g4, {0}, {{0.5, 0, 0, 0.5, 1, 1}}, std::nullopt, rows_only(1)); },
         "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
        {[&] { BlockModel::new_subblocked(g4, {0}, {{0, 0, 0, 1.0000001, 1, 1}}, std::nullopt, rows_only(1)); },
         "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
        {[&] { BlockModel::new_subblocked(g4, {0}, {{0, 0, NAN, 1, 1, 1}}, std::nullopt, rows_only(1)); },
         "invalid geometry: extents must satisfy 0 <= min < max <= 1"},
        {[&] { BlockModel::new_subblocked(g4, {0}, {{0.3, 0, 0, 0.5, 1, 1}}, std::array<std::uint32_t, 3>{4, 4, 8}, rows_only(1)); },
         "invalid geometry: corners must lie on the sub-grid"},
        {[&] { BlockModel::new_subblocked(g4, {0}, {{0.3, 0, 0, 0.5, 1, 1}}, std::array<std::uint32_t, 3>{4, 0, 8}, rows_only(1)); },
         "invalid geometry: sub-grid counts must be positive"},
        {[&] { BlockModel::new_subblocked(g4, {0, 0}, std::vector<Extent>(2, {0, 0, 0, 1, 1, 1}), std::nullopt, rows_only(1)); },
         "expected 2 rows, found 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.make), c.message);

    EXPECT_EQ(BlockModel::new_masked(g4, {}, rows_only(0)).row_count(), 0u);
    const auto sb = BlockModel::new_subblocked(g4, {1, 1, 2}, {{0, 0, 0, 1, 1, 1}, {0.25, 0, 0.125, 0.5, 1, 0.25}, {0, 0, 0, 0.5, 0.5, 1}},
                                               std::array<std::uint32_t, 3>{4, 4, 8}, rows_only(3));
    EXPECT_STREQ(sb.layout_name(), "sub-blocked");
}

TEST(BlockModelRowAt, AllLayouts) {
    const auto g = grid_of({2, 2, 1});
    const auto regular = BlockModel::new_regular(g, rows_only(4));
    EXPECT_EQ(regular.row_at({15, 5, 5}), 1u);
    EXPECT_EQ(regular.row_at({25, 5, 5}), std::nullopt);
    const auto masked = BlockModel::new_masked(g, {0, 3}, rows_only(2));
    EXPECT_EQ(masked.row_at({15, 15, 5}), 1u);
    EXPECT_EQ(masked.row_at({15, 5, 5}), std::nullopt);  // cell 1 is absent
    // Two halves of cell 2 and nothing in the upper half of cell 3 but a quarter.
    const auto sb = BlockModel::new_subblocked(g, {2, 2, 3}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, {0, 0, 0, 0.5, 0.5, 1}},
                                               std::nullopt, rows_only(3));
    EXPECT_EQ(sb.row_at({2, 15, 5}), 0u);
    // The shared face x = 5 belongs to the sub-block whose minimum lies on it.
    EXPECT_EQ(sb.row_at({5, 15, 5}), 1u);
    EXPECT_EQ(sb.row_at({12, 12, 5}), 2u);
    EXPECT_EQ(sb.row_at({15, 17, 5}), std::nullopt);  // gap
    EXPECT_EQ(sb.row_at({5, 5, 5}), std::nullopt);    // no sub-blocks in cell 0
}

// Rotated grids: the row agrees with a floor-division reference computed from the rotation's columns.
TEST(BlockModelRowAt, AgreesWithFloorDivisionOnRotatedGrids) {
    const BlockGrid g{{500, -300, 100}, {5, 8, 3}, {20, 15, 10}, {37, -21, 105}};
    const auto regular = BlockModel::new_regular(g, rows_only(3000));
    const Mat3 r = g.rotation_matrix();
    const auto centres = regular.centroids();
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> jitter(-6, 6);
    for (std::uint64_t row = 0; row < 3000; row += 7) {
        const Vec3 p{centres[row][0] + jitter(rng), centres[row][1] + jitter(rng), centres[row][2] + jitter(rng)};
        long long idx[3];
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const double t = (r[a] * (p[0] - 500) + r[3 + a] * (p[1] + 300) + r[6 + a] * (p[2] - 100)) / g.size[a];
            idx[a] = static_cast<long long>(std::floor(t));
            inside = inside && idx[a] >= 0 && idx[a] < static_cast<long long>(g.count[a]);
        }
        const auto got = regular.row_at(p);
        ASSERT_EQ(got.has_value(), inside);
        if (got) {
            EXPECT_EQ(*got, static_cast<std::uint64_t>(idx[0] + 20 * (idx[1] + 15 * idx[2])));
        }
    }
}

TEST(BlockModelAccessors, RegularAndSubBlocked) {
    const auto m = BlockModel::new_regular(grid_of({2, 1, 1}), rows_only(2));
    EXPECT_EQ(m.centroids(), (std::vector<Vec3>{{5, 5, 5}, {15, 5, 5}}));
    EXPECT_EQ(m.volumes(), (std::vector<double>{1000, 1000}));
    const auto corners = m.corners();
    EXPECT_EQ(corners[0][1], (Vec3{10, 0, 0}));
    EXPECT_EQ(corners[1][7], (Vec3{20, 10, 10}));
    EXPECT_EQ(m.local_boxes()[1], (LocalBox{10, 0, 0, 20, 10, 10}));

    const auto sb = BlockModel::new_subblocked(grid_of({1, 1, 1}), {0}, {{0, 0, 0, 0.5, 0.5, 1}}, std::nullopt, rows_only(1));
    EXPECT_EQ(sb.centroids()[0], (Vec3{2.5, 2.5, 5}));
    EXPECT_EQ(sb.volumes()[0], 250.0);
    EXPECT_EQ(sb.local_boxes()[0], (LocalBox{0, 0, 0, 5, 5, 10}));
    const auto b = sb.bounds();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, (Vec3{0, 0, 0}));
    EXPECT_EQ(b->second, (Vec3{5, 5, 10}));
    EXPECT_FALSE(BlockModel::new_masked(grid_of({2, 1, 1}), {}, rows_only(0)).bounds());
    // A cell turned by 45 degrees in plan: the box around its rotated corners.
    const auto rot = BlockModel::new_regular(grid_of({1, 1, 1}, {10, 10, 10}, {0, 0, 0}, {45, 0, 0}), rows_only(1));
    const auto rb = rot.bounds();
    EXPECT_NEAR(rb->first[0], 0, 1e-12);
    EXPECT_NEAR(rb->second[0], 10 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(rb->first[1], -10 / std::sqrt(2.0), 1e-12);
}

TEST(BlockModelAccessors, SameResultWithOneAndEightThreads) {
    const BlockGrid g{{1, 2, 3}, {2, 3, 4}, {60, 50, 40}, {12, 34, 56}};
    const auto m = BlockModel::new_regular(g, rows_only(120000));
    std::vector<Vec3> one, eight;
    std::optional<std::pair<Vec3, Vec3>> b1, b8;
    tbb::task_arena(1).execute([&] { one = m.centroids(); b1 = m.bounds(); });
    tbb::task_arena(8).execute([&] { eight = m.centroids(); b8 = m.bounds(); });
    EXPECT_EQ(one, eight);
    EXPECT_EQ(b1, b8);
    for (std::uint64_t r = 0; r < 120000; r += 997) EXPECT_EQ(one[r], g.cell_center(r));
}

TEST(BlockModelDerived, WithAttributesAndLengthUnit) {
    auto m = BlockModel::new_regular(grid_of({3, 1, 1}, {10, 10, 10}, {100, 200, 0}, {30, 0, 0}), rows_only(3));
    EXPECT_EQ(error_of([&] { m.with_attributes(rows_only(2)); }), "expected 3 rows, found 2");
    EXPECT_EQ(error_of([&] { m.to_length_unit("ft", std::nullopt); }),
              "declare the length unit of the coordinates before converting them");
    m.length_unit = "m";
    const auto ft = m.to_length_unit("ft", std::nullopt);
    EXPECT_EQ(ft.length_unit, "ft");
    EXPECT_EQ(ft.grid().size[0], 10 * 3.28083989501312);
    EXPECT_EQ(ft.grid().origin[1], 200 * 3.28083989501312);
    EXPECT_EQ(ft.grid().rotation, m.grid().rotation);
    EXPECT_NEAR(ft.volumes()[0], 1000 * std::pow(3.28083989501312, 3), 1e-9);
    EXPECT_EQ(m.grid().size[0], 10);  // source unchanged
    // A size that overflows is refused for its far corner, not for a sign.
    auto wide = BlockModel::new_regular(grid_of({1, 1, 1}, {1.5e308, 1, 1}, {0, 0, 0}), rows_only(1));
    wide.length_unit = "m";
    EXPECT_EQ(error_of([&] { wide.to_length_unit("ft", std::nullopt); }),
              "invalid geometry: far corner must be finite");
}

TEST(BlockModelCrs, CoincidingSystemsKeepTheModel) {
    auto m = BlockModel::new_subblocked(grid_of({2, 1, 1}, {10, 10, 10}, {400000, 7000000, 0}), {0, 1},
                                        {{0, 0, 0, 0.5, 1, 1}, {0, 0, 0, 1, 1, 1}}, std::nullopt, rows_only(2));
    EXPECT_EQ(error_of([&] { m.to_crs("EPSG:4326"); }), "declare the CRS of the coordinates to convert them");
    m.crs = "EPSG:32719";
    m.length_unit = "m";
    const auto same = m.to_crs("EPSG:31979");
    ASSERT_TRUE(std::holds_alternative<BlockModel>(same));
    EXPECT_EQ(std::get<BlockModel>(same).crs, "EPSG:31979");
    EXPECT_EQ(std::get<BlockModel>(same).grid(), m.grid());
    const auto pts = m.to_crs("EPSG:4326");
    ASSERT_TRUE(std::holds_alternative<PointSet>(pts));
    const auto& ps = std::get<PointSet>(pts);
    EXPECT_EQ(ps.size(), 2u);  // one point per sub-block
    EXPECT_EQ(ps.crs, "EPSG:4326");
    EXPECT_FALSE(ps.length_unit);
    // The first sub-block's centroid (400002.5, 7000005, 5) converted alone.
    std::vector<Vec3> c{{400002.5, 7000005, 5}};
    convert_coordinates_crs(std::string("EPSG:32719"), std::string("m"), "EPSG:4326", c);
    EXPECT_EQ(ps.coords()[0], c[0]);
}

TEST(FromExtents, Sizing) {
    using V = std::vector<Vec3>;
    const Vec3 zero{0, 0, 0};
    auto g = BlockModel::from_extents(V{{3, 4, 5}}, {10, 10}, true, 5, zero, zero, zero);
    EXPECT_EQ(g.origin, (Vec3{3, 4, 5}));
    EXPECT_EQ(g.count, (std::array<std::uint64_t, 3>{1, 1, 1}));
    g = BlockModel::from_extents(V{{0, 0, 0}, {100, 0, 0}}, {10, 10}, true, 10, zero, zero, zero);
    EXPECT_EQ(g.origin[0], 0);
    EXPECT_EQ(g.count[0], 11u);
    g = BlockModel::from_extents(V{{0, 0, 0}, {100, 0, 0}}, {10, 10}, true, 10, {5, 5, 5}, zero, zero);
    EXPECT_EQ(g.origin[0], -5);
    EXPECT_EQ(g.count[0], 11u);
    g = BlockModel::from_extents(V{{0, 0, 7}, {100, 50, 7}}, {10, 10}, false, 0, zero, zero, zero);
    EXPECT_EQ(g.size[2], 1.0);
    EXPECT_EQ(g.origin[2], 7);
    EXPECT_EQ(g.count, (std::array<std::uint64_t, 3>{11, 6, 1}));
    g = BlockModel::from_extents(V{{0, 0, 0}, {1, 1, 50}}, {10, 10}, false, 0, zero, zero, zero);
    EXPECT_EQ(g.size[2], 1.000000001 * 50);
    EXPECT_EQ(g.count[2], 1u);
    g = BlockModel::from_extents(V{{-7, 3, 0}, {40, 3, 0}}, {10, 10}, false, 0, zero, zero, {25, 25, 0});
    EXPECT_EQ(g.origin[0], -25);
    EXPECT_EQ(g.origin[1], 0);
    // A rotated grid pads its lower extent unless the buffer is larger.
    const Vec3 rot{30, 0, 0};
    g = BlockModel::from_extents(V{{1000, 2000, 0}, {1100, 2100, 10}}, {10, 10}, true, 10, zero, rot, zero);
    const Mat3 r = grid_rotation_matrix(30, 0, 0);
    const double lo_x = std::min(r[0] * 1000 + r[3] * 2000, r[0] * 1100 + r[3] * 2100);
    const double hi_x = std::max(r[0] * 1000 + r[3] * 2000, r[0] * 1100 + r[3] * 2100);
    const double pad = (std::max(std::abs(lo_x), std::abs(hi_x)) + 1) * 1e-9;
    EXPECT_EQ(r[0] * g.origin[0] + r[3] * g.origin[1], lo_x - pad);
    g = BlockModel::from_extents(V{{1000, 2000, 0}}, {10, 10}, true, 10, {1, 1, 1}, rot, zero);
    EXPECT_NEAR(r[0] * g.origin[0] + r[3] * g.origin[1], r[0] * 1000 + r[3] * 2000 - 1, 1e-9);
    // -0.0 buffer accepted.
    EXPECT_NO_THROW(BlockModel::from_extents(V{{0, 0, 0}}, {1, 1}, true, 1, {-0.0, 0, 0}, zero, zero));
}

TEST(FromExtents, Errors) {
    using V = std::vector<Vec3>;
    const Vec3 zero{0, 0, 0};
    const struct {
        V points;
        std::array<double, 2> size;
        Vec3 buffer, rotation, snap;
        const char* message;
    } cases[] = {
        {{}, {1, 1}, zero, zero, zero, "invalid geometry: no points to size the grid from"},
        {{{0, NAN, 0}}, {1, 1}, {-1, 0, 0}, zero, zero, "invalid geometry: points must be finite"},
        {{{0, 0, 0}}, {1, 1}, {-1, 0, 0}, zero, zero, "invalid geometry: buffer and snap must be non-negative"},
        {{{0, 0, 0}}, {1, 1}, {0, NAN, 0}, zero, zero, "invalid geometry: buffer and snap must be non-negative"},
        {{{0, 0, 0}}, {1, 1}, zero, zero, {0, 0, INFINITY}, "invalid geometry: buffer and snap must be non-negative"},
        // An infinite quantity such as "1e400 m" as a buffer is refused the same way.
        {{{0, 0, 0}}, {1, 1}, {INFINITY, 0, 0}, zero, zero, "invalid geometry: buffer and snap must be non-negative"},
        {{{0, 0, 0}}, {0, 10}, zero, zero, zero, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}}, {INFINITY, 10}, zero, zero, zero, "invalid geometry: cell sizes must be positive"},
        {{{0, 0, 0}}, {1, 1}, zero, {0, NAN, 0}, zero, "invalid geometry: origin and rotation must be finite"},
        {{{0, 0, 0}, {1e7, 1e7, 1e7}}, {1, 1}, zero, zero, zero, "invalid geometry: too many cells for the extents"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { BlockModel::from_extents(c.points, c.size, true, 1, c.buffer, c.rotation, c.snap); }),
                  c.message);
}

std::vector<std::uint64_t> block_column(const BlockModel& m) {
    const auto& col = *m.attributes().column(0);
    return {col.values<std::uint64_t>(), col.values<std::uint64_t>() + col.length};
}

TEST(Discretize, RegularAndMasked) {
    const auto m = BlockModel::new_regular(grid_of({2, 1, 1}), rows_only(2));
    auto d = m.discretize({1, 1, 1});
    EXPECT_EQ(std::get<MaskedLayout>(d.layout()).index, (U64{0, 1}));
    EXPECT_EQ(block_column(d), (U64{0, 1}));
    EXPECT_EQ(d.attributes().field(0).name, "block");
    EXPECT_FALSE(d.attributes().field(0).nullable);
    d = m.discretize({2, 1, 1});
    EXPECT_EQ(d.grid().count, (std::array<std::uint64_t, 3>{4, 1, 1}));
    EXPECT_EQ(d.grid().size[0], 5);
    EXPECT_EQ(std::get<MaskedLayout>(d.layout()).index, (U64{0, 1, 2, 3}));
    EXPECT_EQ(block_column(d), (U64{0, 0, 1, 1}));
    d = m.discretize({1, 2, 1});
    EXPECT_EQ(d.grid().count, (std::array<std::uint64_t, 3>{2, 2, 1}));
    EXPECT_EQ(block_column(d), (U64{0, 1, 0, 1}));
    auto masked = BlockModel::new_masked(grid_of({2, 1, 1}), {1}, rows_only(1));
    masked.crs = "EPSG:32719";
    masked.length_unit = "m";
    d = masked.discretize({2, 1, 1});
    EXPECT_EQ(std::get<MaskedLayout>(d.layout()).index, (U64{2, 3}));
    EXPECT_EQ(block_column(d), (U64{0, 0}));
    EXPECT_EQ(d.crs, "EPSG:32719");
    EXPECT_EQ(d.length_unit, "m");
    // Every node centre lies in its source block.
    const auto big = BlockModel::new_masked(BlockGrid{{5, 6, 7}, {3, 4, 5}, {4, 3, 2}, {20, 10, 5}}, {0, 5, 11, 23}, rows_only(4));
    const auto nodes = big.discretize({3, 2, 2});
    const auto centres = nodes.centroids();
    const auto blocks = block_column(nodes);
    ASSERT_EQ(centres.size(), 48u);
    for (std::size_t i = 0; i < centres.size(); ++i) EXPECT_EQ(big.row_at(centres[i]), blocks[i]);
}

TEST(Discretize, SubBlocked) {
    auto sb = BlockModel::new_subblocked(grid_of({1, 1, 1}), {0}, {{0, 0, 0, 0.5, 1, 1}}, std::nullopt, rows_only(1));
    sb.crs = "EPSG:4326";
    auto d = sb.discretize({2, 1, 1});
    const auto& l = std::get<SubblockedLayout>(d.layout());
    EXPECT_EQ(l.parent, (U64{0, 0}));
    EXPECT_EQ(l.extents, (std::vector<Extent>{{0, 0, 0, 0.25, 1, 1}, {0.25, 0, 0, 0.5, 1, 1}}));
    EXPECT_EQ(block_column(d), (U64{0, 0}));
    EXPECT_EQ(d.crs, "EPSG:4326");
    const auto with_grid = BlockModel::new_subblocked(grid_of({1, 1, 1}), {0}, {{0, 0, 0, 0.5, 0.25, 1}},
                                                      std::array<std::uint32_t, 3>{4, 4, 1}, rows_only(1));
    EXPECT_EQ(std::get<SubblockedLayout>(with_grid.discretize({2, 2, 2}).layout()).subgrid,
              (std::array<std::uint32_t, 3>{8, 8, 2}));
    const auto fine = BlockModel::new_subblocked(grid_of({1, 1, 1}), {0}, {{0, 0, 0, 1, 1, 1}},
                                                 std::array<std::uint32_t, 3>{65536, 1, 1}, rows_only(1));
    EXPECT_EQ(error_of([&] { fine.discretize({65536, 1, 1}); }), "invalid geometry: sub-grid too fine");
}

TEST(Discretize, RefusesOversizedWork) {
    const auto regular = BlockModel::new_regular(grid_of({2, 1, 1}), rows_only(2));
    const auto huge_x = BlockModel::new_masked(grid_of({1ull << 62, 1, 1}), {0}, rows_only(1));
    const auto cube = BlockModel::new_masked(grid_of({1ull << 21, 1ull << 21, 1ull << 20}), {0}, rows_only(1));
    const auto sb = BlockModel::new_subblocked(grid_of({1, 1, 1}), {0}, {{0, 0, 0, 1, 1, 1}}, std::nullopt, rows_only(1));
    const struct {
        const BlockModel* model;
        std::array<std::uint64_t, 3> n;
        const char* message;
    } cases[] = {
        {&regular, {0, 2, 2}, "invalid geometry: discretization must be positive"},
        {&sb, {0, 2, 2}, "invalid geometry: discretization must be positive"},
        {&huge_x, {4, 1, 1}, "invalid geometry: too many cells"},
        {&cube, {2, 2, 2}, "invalid geometry: too many cells"},
        // Fits in 64 bits but the nodes could never be held: refused before allocating.
        {&regular, {1 << 20, 1 << 20, 1}, "invalid geometry: too many cells"},
        {&sb, {1ull << 40, 1, 1}, "invalid geometry: too many cells"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.model->discretize(c.n); }), c.message);
}

TEST(PointSet, ConstructionAndCopies) {
    EXPECT_EQ(error_of([] { PointSet::make({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, rows_only(2)); }), "expected 3 rows, found 2");
    const auto ps = PointSet::make({{1, 2, 3}, {4, 5, 6}}, rows_only(2));
    EXPECT_EQ(error_of([&] { ps.with_attributes(rows_only(3)); }), "expected 2 rows, found 3");
    EXPECT_EQ(ps.with_column("g", columnar::make_float64_array({1, 2})).attributes().num_columns(), 1u);
    auto ft = ps;
    ft.length_unit = "ft";
    const auto m = ft.to_length_unit("m", std::nullopt);
    EXPECT_EQ(m.coords()[1], (Vec3{4 * 0.3048, 5 * 0.3048, 6 * 0.3048}));
    EXPECT_EQ(m.length_unit, "m");
}

TEST(PointSet, ToTable) {
    const auto empty = PointSet::make({}, rows_only(0)).to_table();
    ASSERT_EQ(empty.num_columns(), 3u);
    EXPECT_EQ(empty.num_rows(), 0);
    EXPECT_EQ(empty.field(2).name, "z");
    columnar::KeyValueMetadata unit, schema_meta;
    unit.set("unit", "g/t");
    schema_meta.set("k", "v");
    const auto attrs = columnar::RecordBatch::make(
        columnar::make_schema({columnar::Field("x", columnar::float64(), true, unit)}, schema_meta),
        {columnar::make_float64_array({7, 8})});
    const auto t = PointSet::make({{1, 2, 3}, {4, 5, 6}}, attrs).to_table();
    ASSERT_EQ(t.num_columns(), 4u);
    EXPECT_EQ(t.field(0).name, "x");
    EXPECT_FALSE(t.field(0).nullable);
    EXPECT_EQ(t.field(3).name, "x");
    EXPECT_EQ(t.field(3).metadata.get("unit"), "g/t");
    EXPECT_TRUE(t.schema()->metadata.empty());
    EXPECT_EQ(t.column(1)->values<double>()[1], 5.0);
}

}  // namespace
}  // namespace orvanta::core

namespace orvanta::core {
namespace {

TEST(BlockModelRowCells, CellsOfARowRangeInEveryLayout) {
    using testing::rows_only;
    BlockGrid g;
    g.count = {5, 4, 1};
    const auto regular = BlockModel::new_regular(g, rows_only(20));
    EXPECT_EQ(regular.row_cells(2, 5), (std::vector<std::uint64_t>{2, 3, 4}));
    const auto masked = BlockModel::new_masked(g, {4, 9, 17}, rows_only(3));
    EXPECT_EQ(masked.row_cells(0, 3), (std::vector<std::uint64_t>{4, 9, 17}));
    const auto sub = BlockModel::new_subblocked(g, {7, 7, 8}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}},
                                                std::nullopt, rows_only(3));
    EXPECT_EQ(sub.row_cells(0, 3), (std::vector<std::uint64_t>{7, 7, 8}));
    EXPECT_TRUE(masked.row_cells(1, 1).empty());
    EXPECT_TRUE(regular.row_cells(5, 2).empty());
}

}  // namespace
}  // namespace orvanta::core
