/*
 * Checks the layer coordinates from build to text form by comparing them with values worked out by
 * hand. Square height-field meshes serve as walls, so a point's expected w follows from plain
 * arithmetic on z and the two wall heights at its plan position. Points go through unfold_point or
 * unfold_points, then in one case back through refold_points, and NaN in all three coordinates
 * stands for no answer. The later cases check that a build is refused for want of memory or
 * triangles, and that the JSON form reads back to the same bits or fails with the expected
 * message.
 */
#include "orvanta/blocks/unfold.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::blocks {
namespace {

using core::Mesh;
using core::Vec3;

// A square sheet over [0, 100]^2 split into k x k cells, z = f(x, y).
template <class F>
Mesh sheet(F f, int k = 4, double size = 100) {
    // Vertices are stored row by row with x running fastest, so node (i, j) has index i * (k + 1)
    // + j. With k = 4 there are 25 vertices, and node (1, 2) is index 7, at x = 50, y = 25 for
    // size 100.
    std::vector<Vec3> v;
    std::vector<core::Triangle> t;
    for (int i = 0; i <= k; ++i)
        for (int j = 0; j <= k; ++j) {
            const double x = size * j / k, y = size * i / k;
            v.push_back({x, y, f(x, y)});
        }
    auto at = [&](int i, int j) { return static_cast<std::uint32_t>(i * (k + 1) + j); };
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            // Both triangles share the diagonal from (i, j) to (i + 1, j + 1) and run
            // counterclockwise in plan. Two per cell gives 2 * k * k triangles, 32 for k = 4; the
            // table sizes expected below rest on that count.
            t.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            t.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    return Mesh::make(v, t);
}

Mesh flat(double z) {
    return sheet([z](double, double) { return z; });
}

// Tests the three coordinates separately because NaN never compares equal, not even to itself, and
// a row that is only partly NaN must not pass.
bool is_nan_row(const Vec3& r) { return std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2]); }

TEST(Unfold, FlatWallsProportionalWithAndWithoutReference) {
    for (auto ref : {std::optional<Reference>{}, std::optional<Reference>{Reference::Footwall}}) {
        const Unfold u = build_unfold(flat(0), flat(10), UnfoldMode::Proportional, ref, false);
        // With walls at 0 and 10, z = 5 gives w = (5 - 0) / (10 - 0) = 0.5, and z = 15 lies above
        // the hanging wall, which has no answer without extrapolation.
        const auto out = unfold_points(u, std::vector<Vec3>{{30, 40, 5}, {30, 40, 0}, {30, 40, 15}, {-1, 40, 5}});
        EXPECT_NEAR(out[0][0], 30, 1e-9);
        EXPECT_NEAR(out[0][1], 40, 1e-9);
        EXPECT_DOUBLE_EQ(out[0][2], 0.5);
        EXPECT_DOUBLE_EQ(out[1][2], 0.0);
        EXPECT_TRUE(is_nan_row(out[2]));
        EXPECT_TRUE(is_nan_row(out[3]));  // outside the walls in plan
    }
    // Extrapolation lets w leave [0, 1], so z = 15 gives 1.5, but a NaN height still has no
    // answer.
    const Unfold e = build_unfold(flat(0), flat(10), UnfoldMode::Proportional, std::nullopt, true);
    EXPECT_DOUBLE_EQ(e.unfold_point({30, 40, 15})[2], 1.5);
    EXPECT_TRUE(is_nan_row(e.unfold_point({30, 40, std::nan("")})));
}

TEST(Unfold, FootwallAndHangingwallModes) {
    // Footwall mode measures w as a distance from the footwall and not as a fraction. A z only
    // 1e-9 above the hanging wall passes the layer test and is clamped, while 13 is refused.
    const Unfold fw = build_unfold(flat(0), flat(10), UnfoldMode::Footwall, std::nullopt, false);
    EXPECT_TRUE(is_nan_row(fw.unfold_point({5, 5, 13})));
    EXPECT_DOUBLE_EQ(fw.unfold_point({5, 5, 10 + 1e-9})[2], 10.0);  // clamped to the hanging wall
    EXPECT_DOUBLE_EQ(fw.unfold_point({5, 5, 5})[2], 5.0);
    const Unfold fx = build_unfold(flat(0), flat(10), UnfoldMode::Footwall, std::nullopt, true);
    EXPECT_DOUBLE_EQ(fx.unfold_point({5, 5, 13})[2], 13.0);
    const Unfold hw = build_unfold(flat(0), flat(10), UnfoldMode::Hangingwall, std::nullopt, false);
    // Measured from the hanging wall, heights inside the layer are negative: 5 - 10 = -5.
    EXPECT_DOUBLE_EQ(hw.unfold_point({5, 5, 5})[2], -5.0);
    // Walls that meet: proportional has no answer, the footwall mode measures from the footwall.
    const Unfold meet_p = build_unfold(flat(3), flat(3), UnfoldMode::Proportional, std::nullopt, true);
    // The thickness here is 3 - 3 = 0, which a proportional w would have to divide by. Footwall
    // mode needs no division and gives 4 - 3 = 1.
    EXPECT_TRUE(is_nan_row(meet_p.unfold_point({5, 5, 4})));
    const Unfold meet_f = build_unfold(flat(3), flat(3), UnfoldMode::Footwall, std::nullopt, true);
    EXPECT_DOUBLE_EQ(meet_f.unfold_point({5, 5, 4})[2], 1.0);
    // A reversed layer has no answer.
    const Unfold rev = build_unfold(flat(10), flat(0), UnfoldMode::Footwall, std::nullopt, true);
    EXPECT_TRUE(is_nan_row(rev.unfold_point({5, 5, 4})));
}

TEST(Unfold, TiltedReferenceGrowsBySqrtTwoAndRefolds) {
    // The footwall z = x climbs at 45 degrees, so 20 units of x cover 20 * sqrt(2) along the
    // surface, while a move along y keeps its length. The hanging wall lies 20 higher, which puts
    // z = x + 10 at w = 0.5.
    const Mesh fw = sheet([](double x, double) { return x; });
    const Mesh hw = sheet([](double x, double) { return x + 20; });
    const Unfold u = build_unfold(fw, hw, UnfoldMode::Proportional, Reference::Footwall, false);
    ASSERT_NE(u.tables(), nullptr);
    EXPECT_EQ(u.tables()->n, 2 * 6 + 1u);  // 32 triangles give 6 buckets per axis
    const auto a = u.unfold_point({10, 50, 20});
    const auto b = u.unfold_point({30, 50, 40});
    EXPECT_NEAR(b[0] - a[0], 20 * std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(b[1] - a[1], 0.0, 1e-9);
    EXPECT_NEAR(a[2], 0.5, 1e-12);
    // The last point lies outside the sheets in plan, so it unfolds to NaN and must stay NaN when
    // refolded. The loop below leaves it out because NaN would fail a comparison by distance.
    std::vector<Vec3> pts{{10, 50, 20}, {33.3, 71.5, 40}, {99, 1, 100}, {0, 0, 0}, {200, 0, 0}};
    const auto rows = unfold_points(u, pts);
    const auto back = refold_points(u, rows);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[i][k], pts[i][k], 1e-8) << i << " " << k;
    EXPECT_TRUE(is_nan_row(back.back()));
}

TEST(Unfold, ReferenceTablesBeyondMemoryAreRefused) {
    // 80 x 80 cells give 12800 triangles, 114 buckets per axis and tables of 229 x 229 nodes (1.3 MB).
    const Mesh fw = sheet([](double x, double) { return x; }, 80);
    // The limit outlives this call and would also bind later builds, so it is lifted again below.
    // The same build then has to succeed with n = 2 * 114 + 1 = 229, which shows that the limit
    // alone caused the refusal.
    core::limit_physical_memory(std::uint64_t{1} << 20);
    try {
        build_unfold(fw, fw, UnfoldMode::Footwall, Reference::Footwall, false);
        ADD_FAILURE() << "no error";
    } catch (const BlocksError& e) {
        EXPECT_EQ(e.kind(), BlocksError::Kind::InvalidGrid);
        EXPECT_NE(std::string(e.what()).find("the unfolding tables of 229 x 229 nodes need"), std::string::npos)
            << e.what();
    }
    core::limit_physical_memory(UINT64_MAX);
    EXPECT_EQ(build_unfold(fw, fw, UnfoldMode::Footwall, Reference::Footwall, false).tables()->n, 229u);
}

TEST(Unfold, MissingTrianglesFail) {
    const Mesh empty = Mesh::make({}, {});
    try {
        build_unfold(empty, flat(1), UnfoldMode::Proportional, std::nullopt, false);
        FAIL();
    } catch (const BlocksError& e) {
        EXPECT_STREQ(e.what(), "Invalid mesh: mesh has no triangles");
    }
}

// write_members emits members only, so the enclosing object has to be opened and closed here.
std::string to_text(const Unfold& u) {
    std::string s;
    json::Writer w(s);
    w.begin_object();
    u.write_members(w);
    w.end_object();
    return s;
}

TEST(Unfold, PersistedFormRoundTripsAndRefusesWhatItCannotRead) {
    const Unfold u = build_unfold(sheet([](double x, double y) { return 0.1 * x + 0.01 * y * y; }),
                                  sheet([](double x, double) { return 30 + 0.2 * x; }), UnfoldMode::Hangingwall,
                                  Reference::Hangingwall, true);
    // Comparing whole texts, and not parsed values, also pins the member order and the way numbers
    // are printed.
    const std::string text = to_text(u);
    EXPECT_EQ(text.rfind("{\"mode\":\"hangingwall\",\"extrapolate\":true,\"reference\":\"hangingwall\",\"footwall\":"
                         "{\"vertices\":[[0.0,0.0,0.0],",
                         0),
              0u);
    const Unfold r = Unfold::read(json::parse(text));
    EXPECT_EQ(to_text(r), text);
    for (const Vec3& p : std::vector<Vec3>{{1, 2, 3}, {50.5, 20.25, 35}, {99, 99, 150}}) {
        const auto a = u.unfold_point(p), b = r.unfold_point(p);
        // Bits are compared because the last point has no answer: there the footwall lies above
        // the hanging wall, and NaN == NaN would fail.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k]));
    }

    // Success yields "no error", which contains none of the fragments searched for, so an input
    // accepted by mistake fails its check.
    auto read_error = [](const std::string& t) -> std::string {
        try {
            Unfold::read(json::parse(t));
        } catch (const json::JsonError& e) {
            return e.what();
        } catch (const BlocksError& e) {
            return e.what();
        }
        return "no error";
    };
    // One wall is written as an object and the other as an array, so both forms are exercised.
    // Getting as far as the complaint about triangles shows that the members before it were read
    // without error.
    const std::string empty_walls = R"("footwall":{"vertices":[],"triangles":[]},"hangingwall":[[],[]])";
    EXPECT_EQ(read_error(R"({"mode":"footwall","extrapolate":true,"reference":null,)" + empty_walls + "}"),
              "Invalid mesh: mesh has no triangles");
    EXPECT_EQ(read_error(R"({"mode":"footwall","extrapolate":true,)" + empty_walls + "}"),
              "Invalid mesh: mesh has no triangles");  // no reference member: none
    EXPECT_NE(read_error(R"({"mode":"footwall","extrapolate":true,"reference":"Footwall",)" + empty_walls + "}")
                  .find("unknown variant `Footwall`"),
              std::string::npos);
    EXPECT_NE(read_error(R"({"mode":"Proportional","extrapolate":true,)" + empty_walls + "}")
                  .find("expected one of `proportional`, `footwall`, `hangingwall`"),
              std::string::npos);
    EXPECT_NE(read_error(R"({"mode":"footwall","mode":"footwall","extrapolate":true,)" + empty_walls + "}")
                  .find("duplicate field `mode`"),
              std::string::npos);
    // The unknown member "x" draws no complaint of its own; the missing "mode" is what gets
    // reported.
    EXPECT_NE(read_error(R"({"extrapolate":true,"x":1})").find("missing field `mode`"), std::string::npos);
    EXPECT_NE(read_error(R"({"mode":"footwall","extrapolate":1})").find("expected a boolean"), std::string::npos);
    EXPECT_NE(read_error(R"(["footwall",true,null])").find("struct Unchecked with 5 elements"), std::string::npos);
    EXPECT_NE(read_error(R"({"mode":"footwall","extrapolate":true,"footwall":[[]],"hangingwall":[[],[]]})")
                  .find("struct Wall with 2 elements"),
              std::string::npos);
    // A triangle index past the wall's vertices is the mesh's refusal, not a repair.
    EXPECT_NE(read_error(R"({"mode":"footwall","extrapolate":true,"footwall":{"vertices":[[0,0,0]],"triangles":)"
                         R"([[0,1,2]]},"hangingwall":[[],[]]})")
                  .find("triangle index outside the vertices"),
              std::string::npos);
}

}  // namespace
}  // namespace orvanta::blocks
