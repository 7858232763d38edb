/*
 * Pins down the behaviour of LocalGrid from fit to file form: control pairs give a grid, the grid
 * moves points, meshes and block models both ways, and its JSON members are written and read back.
 * Expected values are small enough to work out by hand. Failures are compared by their whole
 * message through error_of, which yields "<no error>" when nothing is thrown, so rewording an
 * error breaks these tests.
 */
#include "orvanta/core/local_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/core/test_util.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::core {
namespace {

using testing::error_of;
using testing::rows_only;

TEST(LocalGrid, FitsTheSimilarityOfControlPoints) {
    // Local north, (0, 10), lands 10 units east of the projected origin pair, hence a rotation of
    // 90, a scale of 10/10 = 1 and a shift equal to the first projected point.
    const std::vector<Vec3> local{{0, 0, 0}, {0, 10, 0}}, projected{{1000, 2000, 100}, {1010, 2000, 100}};
    const auto g = LocalGrid::fit(local, projected, true, "EPSG:32722");
    EXPECT_NEAR(g.scale, 1.0, 1e-12);
    EXPECT_NEAR(g.rotation, 90.0, 1e-12);
    EXPECT_NEAR(g.shift[0], 1000.0, 1e-9);
    EXPECT_NEAR(g.shift[1], 2000.0, 1e-9);
    EXPECT_EQ(g.z_shift, 100.0);
    // Without fit_z the 100 units of height difference are ignored and z_shift stays 0.
    EXPECT_EQ(LocalGrid::fit(local, projected, false, std::nullopt).z_shift, 0.0);
    for (const auto& r : g.residuals(local, projected))
        for (double c : r) EXPECT_NEAR(c, 0.0, 1e-9);

    // A rotation of -10 degrees is reported as 350.
    const double t = 10.0 * M_PI / 180.0;
    // The second point lies at azimuth -10, so this holds the fitted rotation to the positive
    // form, -10 + 360.
    const std::vector<Vec3> turned{{0, 0, 0}, {-std::sin(t) * 10, std::cos(t) * 10, 0}};
    EXPECT_NEAR(LocalGrid::fit(local, turned, true, std::nullopt).rotation, 350.0, 1e-9);

    // same_local differs only in height: distinct positions are judged in plan, so three such
    // points count as one.
    const std::vector<Vec3> same_local{{0, 0, 0}, {0, 0, 5}, {0, 0, 9}}, three{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    EXPECT_EQ(error_of([&] { LocalGrid::fit(same_local, three, true, std::nullopt); }),
              "invalid geometry: need at least two control points at distinct local positions");
    EXPECT_EQ(error_of([&] { LocalGrid::fit(std::span(local).first(1), std::span(projected).first(1), true, std::nullopt); }),
              "invalid geometry: need at least two control points at distinct local positions");
    EXPECT_EQ(error_of([&] { LocalGrid::fit(three, same_local, true, std::nullopt); }),
              "invalid geometry: need at least two control points at distinct projected positions");
    const std::vector<Vec3> bad{{0, 0, 0}, {0, std::nan(""), 0}};
    EXPECT_EQ(error_of([&] { LocalGrid::fit(local, bad, true, std::nullopt); }),
              "invalid geometry: control points must be finite");
    // These four points also coincide in plan, yet the row count is what gets reported, so lengths
    // are compared before positions.
    const std::vector<Vec3> four(4, Vec3{0, 0, 0});
    EXPECT_EQ(error_of([&] { LocalGrid::fit(three, four, true, std::nullopt); }), "expected 3 rows, found 4");
}

TEST(LocalGrid, MapsPointsAndChecksReferenceSystems) {
    LocalGrid g;
    g.rotation = 90;
    g.shift = {100, 200};
    const Vec3 p = g.transform_point({0, 1, 0}, true);
    EXPECT_NEAR(p[0], 101, 1e-12);
    EXPECT_NEAR(p[1], 200, 1e-12);
    g.z_shift = 10;
    // With north turned to east, local east turns to south: (1, 0) becomes (0, -1), then the shift
    // gives (100, 199), and height is 5 + 10.
    const Vec3 q = g.transform_point({1, 0, 5}, true);
    EXPECT_NEAR(q[0], 100, 1e-12);
    EXPECT_NEAR(q[1], 199, 1e-12);
    EXPECT_EQ(q[2], 15);
    const Vec3 back = g.transform_point(q, false);
    EXPECT_NEAR(back[0], 1, 1e-12);
    EXPECT_NEAR(back[1], 0, 1e-12);
    EXPECT_EQ(back[2], 5);

    g.crs = "EPSG:32722";
    auto points = PointSet::make({{0, 0, 0}}, rows_only(1));
    // The lower-case code still matches the grid's, so CRS comparison ignores case; the message
    // uses the grid's spelling.
    points.crs = "epsg:32722";
    EXPECT_EQ(error_of([&] { g.apply_to_points(points, true); }),
              "invalid geometry: the coordinates are already in EPSG:32722");
    // Local coordinates carry no CRS, so the inverse move clears it.
    EXPECT_FALSE(g.apply_to_points(points, false).crs);
    // Points without a CRS are accepted as local, and the forward move stamps the grid's CRS on
    // them.
    points.crs.reset();
    EXPECT_EQ(g.apply_to_points(points, true).crs, "EPSG:32722");
    auto mesh = Mesh::make({{0, 0, 0}}, {});
    mesh.crs = "EPSG:4326";
    EXPECT_EQ(error_of([&] { g.apply_to_mesh(mesh, false); }),
              "invalid geometry: the coordinates are in EPSG:4326, not EPSG:32722");
    // A grid without a CRS rejects nothing, but the result loses the mesh's own CRS rather than
    // keeping one that no longer applies.
    LocalGrid plain;
    EXPECT_FALSE(plain.apply_to_mesh(mesh, true).crs);
}

TEST(LocalGrid, MovesBlockModelGrids) {
    BlockGrid grid;
    grid.origin = {10, 20, 30};
    grid.size = {2, 3, 4};
    grid.count = {2, 2, 2};
    grid.rotation = {350, 0, 0};
    const auto model = BlockModel::new_regular(grid, rows_only(8));
    LocalGrid g;
    g.rotation = 20;
    g.scale = 2;
    g.shift = {5, 6};
    g.z_shift = 1;
    g.crs = "EPSG:32722";
    const auto moved = g.apply_to_block_model(model, true);
    // 350 + 20 = 370 wraps to 10.
    EXPECT_NEAR(moved.grid().rotation[0], 10.0, 1e-12);
    // Scale acts in plan only: 2 and 3 double, while the block height stays 4.
    EXPECT_EQ(moved.grid().size, (Vec3{4, 6, 4}));
    EXPECT_EQ(moved.crs, "EPSG:32722");
    const auto back = g.apply_to_block_model(moved, false);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(back.grid().origin[a], grid.origin[a], 1e-9);
        EXPECT_NEAR(back.grid().size[a], grid.size[a], 1e-12);
    }
    EXPECT_FALSE(back.crs);

    // A plan-only scale would shear tilted blocks, so dip demands scale 1, within a tolerance that
    // admits an excess of 1e-13 but not 0.001.
    grid.rotation = {0, 10, 0};
    const auto dipping = BlockModel::new_regular(grid, rows_only(8));
    LocalGrid near_one;
    near_one.scale = 1.0000000000001;
    EXPECT_EQ(error_of([&] { near_one.apply_to_block_model(dipping, true); }), "<no error>");
    near_one.scale = 1.001;
    EXPECT_EQ(error_of([&] { near_one.apply_to_block_model(dipping, true); }),
              "invalid geometry: a dipping or raked block model needs a local grid of scale 1");
}

TEST(LocalGrid, PersistedForm) {
    LocalGrid g;
    g.scale = 2;
    g.rotation = 30.5;
    g.shift = {1, -2};
    g.z_shift = 0.25;
    g.crs = "EPSG:32722";
    std::string text = "{";
    json::Writer w(text);
    g.write_members(w);
    text += "}";
    // Exact text fixes the member order and the decimal point on whole numbers.
    EXPECT_EQ(text, R"({"scale":2.0,"rotation":30.5,"shift":[1.0,-2.0],"z_shift":0.25,"crs":"EPSG:32722"})");
    EXPECT_EQ(LocalGrid::read(json::parse(text)), g);
    struct Case {
        const char* text;
        const char* error;
    };
    // In object form crs may be absent but z_shift may not, and non-finite numbers arrive as
    // strings. The array form needs all five places, with null standing for no CRS.
    const Case cases[] = {
        {R"({"z_shift":0,"shift":[1,2],"rotation":0,"scale":1,"extra":[]})", "<no error>"},
        {R"([1,0,[1,2],0,null])", "<no error>"},
        {R"({"z_shift":"-inf","shift":["NaN",2],"rotation":0,"scale":1})", "<no error>"},
        {R"({"shift":[1,2],"rotation":0,"scale":1})", "missing field `z_shift`"},
        {R"({"z_shift":0,"shift":[1,2],"rotation":0,"scale":1,"scale":2})", "duplicate field `scale`"},
        {R"({"z_shift":0,"shift":[1],"rotation":0,"scale":1})", "invalid length 1, expected an array of length 2 in field `shift`"},
        {R"({"z_shift":0,"shift":[1,2,3],"rotation":0,"scale":1})", "invalid length 3, expected fewer elements in array in field `shift`"},
        {R"([1,0,[1,2],0])", "invalid length 4, expected struct LocalGrid with 5 elements"},
        {R"([1,0,[1,2],0,null,1])", "invalid length 6, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct LocalGrid"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { LocalGrid::read(json::parse(c.text)); }), c.error) << c.text;
}

}  // namespace
}  // namespace orvanta::core
