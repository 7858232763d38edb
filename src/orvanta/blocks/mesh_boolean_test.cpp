#include "orvanta/blocks/mesh_boolean.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "orvanta/blocks/assemble.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/retriangulate.hpp"
#include "orvanta/blocks/test_meshes.hpp"
#include "orvanta/blocks/welder.hpp"
#include "orvanta/columnar/builder.hpp"

namespace orvanta::blocks {
namespace {

using testing::box_mesh;
using testing::uv_sphere;

std::string mesh_boolean_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// Closed, every edge used once in each direction.
void expect_solid(const core::Mesh& m) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (const auto& t : m.triangles())
        for (int i = 0; i < 3; ++i) ++directed[{t[i], t[(i + 1) % 3]}];
    for (const auto& [e, n] : directed) {
        EXPECT_EQ(n, 1);
        EXPECT_EQ(directed.count({e.second, e.first}), 1u);
    }
    EXPECT_TRUE(m.closed());
}

TEST(VertexWelder, LowestIndexWithinToleranceWinsAndCellsNeverOverflow) {
    VertexWelder w(0.5);
    EXPECT_EQ(w.insert({0, 0, 0}), 0u);
    EXPECT_EQ(w.insert({0.5, 0, 0}), 0u);              // exactly the tolerance welds
    EXPECT_EQ(w.insert({std::nextafter(0.5, 1.0), 0, 0}), 1u);  // just beyond does not
    EXPECT_EQ(w.insert({0.3, 0, 0}), 0u);              // nearer to 1, but 0 is lower
    EXPECT_EQ(w.insert({-0.25, 0, 0}), 0u);            // cell -1, welds across the boundary
    EXPECT_EQ(w.key_of({-0.25, 0, 0})[0], -1);
    EXPECT_EQ(w.insert({0, 0, 0}), 0u);
    EXPECT_EQ(w.size(), 2u);
    // Keys at the ends of the 64-bit range saturate and so do their neighbours.
    VertexWelder tiny(1e-300);
    const double big = 1e300;
    const auto a = tiny.insert({big, -big, 0});
    EXPECT_EQ(tiny.key_of({big, -big, 0})[0], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tiny.key_of({big, -big, 0})[1], std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(tiny.insert({big, -big, 0}), a);
    EXPECT_NE(tiny.insert({big, -big, 1}), a);
    EXPECT_EQ(tiny.key_of({std::nan(""), 0, 0})[0], 0);
    // Over an existing list: those vertices are never welded to.
    VertexWelder over({{0, 0, 0}}, 1.0);
    EXPECT_EQ(over.insert({0, 0, 0}), 1u);
    EXPECT_EQ(over.insert({0.1, 0, 0}), 1u);
}

TEST(VertexWelder, AListWeldsAsItsPointsOneByOneOnAnyThreadCount) {
    // Chains of points 0.6 tolerance apart (which of them become vertices depends on the order),
    // exact repeats, points across cell boundaries and lone points, over an existing list.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-20.0, 20.0);
    std::vector<Vec3> first, second;
    for (int i = 0; i < 6000; ++i) {
        const Vec3 p{u(rng), u(rng), u(rng)};
        first.push_back(p);
        if (i % 3 == 0) first.push_back({p[0] + 0.6, p[1], p[2]});
        if (i % 5 == 0) first.push_back(p);
        if (i % 7 == 0) first.push_back({p[0] + 1.2, p[1] + 0.3, p[2]});
        second.push_back(i % 2 ? first[static_cast<std::size_t>(i)] : Vec3{p[0] - 0.7, p[1] + 0.5, p[2] - 0.2});
        second.push_back({u(rng), u(rng), u(rng)});
    }
    VertexWelder one_by_one(1.0);
    std::vector<std::uint32_t> want_first, want_second;
    for (const Vec3& p : first) want_first.push_back(one_by_one.insert(p));
    for (const Vec3& p : second) want_second.push_back(one_by_one.insert(p));
    for (int threads : {1, 2, 3, 8}) {
        tbb::task_arena(threads).execute([&] {
            VertexWelder listed(1.0);
            EXPECT_EQ(listed.insert_all(first), want_first) << threads;
            EXPECT_EQ(listed.insert_all(second), want_second) << threads;
            EXPECT_EQ(listed.vertices(), one_by_one.vertices()) << threads;
            EXPECT_EQ(listed.insert({first[3][0] + 0.1, first[3][1], first[3][2]}),
                      one_by_one.insert({first[3][0] + 0.1, first[3][1], first[3][2]}));
        });
    }
}

TEST(VertexWelder, ApartPointsSharingCellsListAsOneByOne) {
    // No two points of a list within the tolerance, so the new vertices are filled in side by side;
    // two opposite corners of each cell share it, so workers meet on its list. Over an existing list
    // and a few points already inserted, then searched again and added to.
    std::mt19937_64 rng(5);
    std::vector<Vec3> first, again, second;
    for (int x = 0; x < 40; x += 2)
        for (int y = 0; y < 40; y += 2)
            for (int z = 0; z < 40; z += 2) {
                first.push_back({x + 0.05, y + 0.05, z + 0.05});
                first.push_back({x + 0.95, y + 0.95, z + 0.95});
                again.push_back({x + 0.5, y + 0.4, z + 0.3});
                second.push_back({x + 1.5, y + 1.5, z + 1.5});
            }
    std::shuffle(first.begin(), first.end(), rng);
    for (int threads : {1, 2, 3, 8}) {
        VertexWelder one_by_one({{-5, -5, -5}}, 1.0), listed({{-5, -5, -5}}, 1.0);
        for (const Vec3& p : {Vec3{0.1, 0.1, 0.1}, Vec3{30.9, 30.9, 30.9}}) EXPECT_EQ(listed.insert(p), one_by_one.insert(p));
        std::vector<std::uint32_t> want_first, want_again, want_second;
        for (const Vec3& p : first) want_first.push_back(one_by_one.insert(p));
        for (const Vec3& p : again) want_again.push_back(one_by_one.insert(p));
        for (const Vec3& p : second) want_second.push_back(one_by_one.insert(p));
        tbb::task_arena(threads).execute([&] {
            EXPECT_EQ(listed.insert_all(first), want_first) << threads;
            EXPECT_EQ(listed.insert_all(again), want_again) << threads;
            EXPECT_EQ(listed.insert_all(second), want_second) << threads;
        });
        EXPECT_EQ(listed.vertices(), one_by_one.vertices()) << threads;
        for (const Vec3& p : first) {
            const Vec3 q{p[0] - 0.3, p[1], p[2] + 0.2};
            ASSERT_EQ(listed.insert(q), one_by_one.insert(q)) << threads;
        }
    }
}

TEST(VertexWelder, DenseCellsWeldAsASearchOfEveryVertex) {
    // Thousands of occupied cells, so the table grows several times and many cells share the low
    // bits of their hashes; the table holds no keys, so a mix-up of two cells shows here.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    const double tol = 0.25;
    VertexWelder w(tol);
    std::vector<Vec3> made;
    for (int i = 0; i < 20000; ++i) {
        const Vec3 p{u(rng), u(rng), u(rng)};
        std::uint32_t want = static_cast<std::uint32_t>(made.size());
        for (std::uint32_t v = 0; v < made.size(); ++v) {
            const double ex = made[v][0] - p[0], ey = made[v][1] - p[1], ez = made[v][2] - p[2];
            if (tol * tol >= ex * ex + ey * ey + ez * ez) {
                want = v;
                break;
            }
        }
        if (want == made.size()) made.push_back(p);
        ASSERT_EQ(w.insert(p), want) << i;
    }
    EXPECT_EQ(w.vertices(), made);
    // Let go of its table, the welder still answers positions.
    w.finish_inserting();
    EXPECT_EQ(w.position(7), made[7]);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> loop(VertexWelder& w, std::vector<Vec3> pts) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : pts) ids.push_back(w.insert(p));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> e;
    for (std::size_t i = 0; i < ids.size(); ++i) e.push_back({ids[i], ids[(i + 1) % ids.size()]});
    return e;
}

double area_along_z(const VertexWelder& w, const std::vector<core::Triangle>& tris) {
    double a = 0;
    for (const auto& t : tris) {
        const Vec3 &p = w.position(t[0]), &q = w.position(t[1]), &r = w.position(t[2]);
        const double s = ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) / 2;
        EXPECT_GT(s, 0);  // faces along N = +z
        a += s;
    }
    return a;
}

TEST(Retriangulate, LoopsHolesCrossingsAndRefusedCoordinates) {
    const PlaneFrame frame = plane_frame({0, 0, 1});
    EXPECT_NEAR(frame.u[1] * frame.v[2] - frame.u[2] * frame.v[1], 0, 1e-15);
    for (bool even_odd : {true, false}) {
        VertexWelder w(1e-9);
        auto outer = loop(w, {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}});
        const auto inner = loop(w, {{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}});
        EXPECT_EQ(area_along_z(w, retriangulate_in_plane({0, 0, 0}, frame, outer, {}, w, even_odd)), 16.0);
        outer.insert(outer.end(), inner.begin(), inner.end());
        // The hole is left out with even-odd; everything enclosed is kept otherwise.
        EXPECT_EQ(area_along_z(w, retriangulate_in_plane({0, 0, 0}, frame, outer, {}, w, even_odd)),
                  even_odd ? 15.0 : 16.0);
        EXPECT_TRUE(retriangulate_in_plane({0, 0, 0}, frame, {}, {}, w, even_odd).empty());
    }
    // Two crossing squares: the crossing points become welded vertices, the lens is left out.
    VertexWelder w(1e-9);
    auto a = loop(w, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}});
    const auto b = loop(w, {{1, 1, 0}, {3, 1, 0}, {3, 3, 0}, {1, 3, 0}});
    a.insert(a.end(), b.begin(), b.end());
    const auto before = w.size();
    EXPECT_EQ(area_along_z(w, retriangulate_in_plane({0, 0, 0}, frame, a, {}, w, true)), 6.0);
    EXPECT_EQ(w.size(), before + 2);
    EXPECT_EQ(w.position(before)[2], 0.0);
    // A vertex projecting onto an earlier one is the same triangulation vertex.
    VertexWelder d(1e-12);
    auto tri = loop(d, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    const auto dup = d.insert({0, 0, 5});
    tri.push_back({dup, 1});
    const auto t = retriangulate_in_plane({0, 0, 0}, frame, tri, {}, d, true);
    ASSERT_EQ(t.size(), 1u);
    for (auto c : t[0]) EXPECT_NE(c, dup);

    VertexWelder s(1e-60);
    const auto small = loop(s, {{0, 0, 0}, {1e-50, 0, 0}, {0, 1, 0}});
    EXPECT_EQ(mesh_boolean_error_of([&] {
                  retriangulate_in_plane({0, 0, 0}, frame, small, {}, s, true);
              }),
              "Invalid mesh: triangulation failed: TooSmall");
    VertexWelder l(1);
    const auto large = loop(l, {{0, 0, 0}, {1e61, 0, 0}, {0, 1, 0}});
    EXPECT_EQ(mesh_boolean_error_of([&] {
                  retriangulate_in_plane({0, 0, 0}, frame, large, {}, l, true);
              }),
              "Invalid mesh: triangulation failed: TooLarge");
}

TEST(Retriangulate, ATangleOfNearlyTouchingCrossingsIsAnInvalidMeshNotAnInternalFault) {
    // Grid points scaled by an inexact factor and random constraints among them: this set once
    // ended in an internal fault. Its lines must come back as triangles or as the refusal below.
    std::mt19937_64 gen(9679);
    std::uniform_real_distribution<double> d(-1, 1);
    VertexWelder w(1e-12);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 40; ++i) {
        const double u = std::round(d(gen) * 4) * 3;
        const double v = std::round(d(gen) * 4) * 3 * 1.1;
        ids.push_back(w.insert({v, -u, 0}));  // plane_frame(+z) reads (x, y) back as (v, -u)
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (int i = 0; i < 30; ++i) {
        const auto b = ids[gen() % ids.size()];
        const auto a = ids[gen() % ids.size()];
        edges.push_back({a, b});
    }
    const std::string error = mesh_boolean_error_of([&] {
        retriangulate_in_plane({0, 0, 0}, plane_frame({0, 0, 1}), edges, {}, w, false);
    });
    EXPECT_TRUE(error.empty() ||
                error == "Invalid mesh: triangulation failed: crossing lines too close together to be inserted")
        << error;
}

core::Mesh with_columns(core::Mesh m, double tag) {
    std::vector<double> fv(m.triangles().size(), tag), vv(m.vertices().size(), tag);
    m = m.with_face_column("grade", columnar::make_float64_array(fv));
    return m.with_vertex_column("v", columnar::make_float64_array(vv));
}

TEST(Assemble, CarriesColumnsDropsUnusedVerticesAndRefusesTypeClashes) {
    const core::Mesh a = with_columns(box_mesh({0, 0, 0}, {1, 1, 1}), 1);
    core::Mesh b = box_mesh({0, 0, 0}, {1, 1, 1});
    b = b.with_face_column("grade", columnar::make_int64_array(std::vector<std::int64_t>(12, 2)));
    const core::Mesh* both[] = {&a, &b};
    const std::vector<Vec3> verts{{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<core::Triangle> tris{{0, 2, 3}};
    const RowOrigin vo[] = {RowSource{0, 0}, RowSource{0, 1}};
    const RowOrigin fo[] = {RowSource{1, 3}};
    EXPECT_EQ(mesh_boolean_error_of([&] { assemble_result_mesh(verts, tris, both, vo, fo); }),
              "Invalid mesh: column `grade` is Float64 in one mesh and Int64 in the other");
    const core::Mesh plain = box_mesh({0, 0, 0}, {1, 1, 1}).with_face_column(
        "code", columnar::make_int64_array(std::vector<std::int64_t>(12, 7)));
    const core::Mesh* sources[] = {&a, &plain};
    const core::Mesh r = assemble_result_mesh(verts, tris, sources, vo, fo);
    ASSERT_EQ(r.vertices().size(), 3u);  // vertex 1 unused
    EXPECT_EQ(r.vertices()[1], (Vec3{1, 0, 0}));
    const auto& vt = r.vertex_attributes();
    EXPECT_TRUE(vt.column(0)->is_valid(0));
    EXPECT_TRUE(vt.column(0)->is_null(1));  // working vertex 2 lies beyond the origins
    const auto& ft = r.face_attributes();
    ASSERT_EQ(ft.num_columns(), 2u);
    EXPECT_EQ(ft.field(0).name, "grade");
    EXPECT_TRUE(ft.column(0)->is_null(0));  // the face came from the mesh without grade
    EXPECT_TRUE(ft.column(1)->is_valid(0));
    EXPECT_EQ(mesh_boolean_error_of([] {
                  check_result_closed(box_mesh({0, 0, 0}, {1, 1, 1}), "result");
              }),
              "");
}

struct Case {
    const char* name;
    core::Mesh first, second;
    double merge, overlap, subtract;  // volumes
};

TEST(MeshBoolean, CasesAsATable) {
    const core::Mesh unit = box_mesh({0, 0, 0}, {1, 1, 1});
    const Case cases[] = {
        {"far apart", unit, box_mesh({5, 5, 5}, {6, 7, 8}), 7, 0, 1},
        {"nested", box_mesh({0, 0, 0}, {4, 4, 4}), box_mesh({1, 1, 1}, {2, 2, 2}), 64, 1, 63},
        {"identical", unit, unit, 1, 1, 0},
        {"sharing a face", unit, box_mesh({1, 0, 0}, {2, 1, 1}), 2, 0, 1},
        {"overlapping", box_mesh({0, 0, 0}, {2, 2, 2}), box_mesh({1, 1, 1}, {3, 3, 3}), 15, 1, 7},
        {"flush on one side", box_mesh({0, 0, 0}, {2, 2, 2}), box_mesh({1, 0, 1}, {3, 2, 3}), 14, 2, 6},
    };
    for (const Case& c : cases) {
        const double want[3] = {c.merge, c.overlap, c.subtract};
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(op));
            const core::Mesh r = mesh_boolean(c.first, c.second, static_cast<BooleanOp>(op));
            if (want[op] == 0) {
                EXPECT_TRUE(r.triangles().empty());
                continue;
            }
            expect_solid(r);
            EXPECT_NEAR(r.volume(), want[op], 1e-12);
        }
    }
    // Counts the cases name: far apart merge keeps both, nested subtract keeps both turned over.
    EXPECT_EQ(mesh_boolean(unit, box_mesh({5, 5, 5}, {6, 7, 8}), BooleanOp::Merge).triangles().size(), 24u);
    EXPECT_EQ(mesh_boolean(unit, unit, BooleanOp::Merge).triangles().size(), 12u);
    EXPECT_EQ(mesh_boolean(box_mesh({0, 0, 0}, {4, 4, 4}), box_mesh({1, 1, 1}, {2, 2, 2}), BooleanOp::Subtract)
                  .triangles()
                  .size(),
              24u);
    EXPECT_EQ(mesh_boolean_error_of([&] {
                  mesh_boolean(unit, box_mesh({1, 1, 0}, {2, 2, 1}), BooleanOp::Merge);
              }),
              "Invalid mesh: the result meets itself along an edge, so it is not a solid");
    core::Mesh open = core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    open.crs = "EPSG:4326";
    core::Mesh other = unit;
    other.crs = "EPSG:32633";
    EXPECT_EQ(mesh_boolean_error_of([&] { mesh_boolean(open, other, BooleanOp::Merge); }),
              "Invalid mesh: mesh is not closed; this needs a solid");
    // Overlapping boxes beyond the triangulation's limit are refused, not returned as if apart
    // (their orientation tests would overflow); at the limit they still work.
    for (const double s : {1e110, 1e150}) {
        const core::Mesh big = box_mesh({0, 0, 0}, {s, s, s});
        const core::Mesh shifted = box_mesh({s / 2, s / 2, s / 2}, {1.5 * s, 1.5 * s, 1.5 * s});
        for (int op = 0; op < 3; ++op)
            EXPECT_EQ(mesh_boolean_error_of([&] { mesh_boolean(big, shifted, static_cast<BooleanOp>(op)); }),
                      "Invalid mesh: triangulation failed: TooLarge");
    }
    const double edge = 0x1p200;
    const core::Mesh r = mesh_boolean(box_mesh({0, 0, 0}, {edge, edge, edge}),
                                      box_mesh({edge / 2, edge / 2, edge / 2}, {1.5 * edge, 1.5 * edge, 1.5 * edge}),
                                      BooleanOp::Overlap);
    EXPECT_EQ(r.triangles().size(), 12u);
}

TEST(MeshBoolean, InputsWoundTheOtherWayMeanTheSolidTheyBound) {
    const core::Mesh a = box_mesh({0, 0, 0}, {1, 1, 1});
    const core::Mesh b = box_mesh({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5});
    const core::Mesh a_in = box_mesh({0, 0, 0}, {1, 1, 1}, false);
    const core::Mesh b_in = box_mesh({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}, false);
    // Closed and orientable, but one face runs against its neighbours.
    std::vector<core::Triangle> mixed = b.triangles();
    std::swap(mixed[5][1], mixed[5][2]);
    const core::Mesh b_mixed = core::Mesh::make(b.vertices(), mixed);
    const std::pair<const core::Mesh*, const core::Mesh*> pairs[] = {
        {&a, &b_in}, {&b_in, &a}, {&a_in, &b_in}, {&a_in, &b}, {&a, &b_mixed}, {&b_mixed, &a_in}};
    const double want[] = {1.875, 0.125, 0.875};  // an eighth shared: 1 + 1 - 1/8, 1/8, 1 - 1/8
    for (std::size_t i = 0; i < std::size(pairs); ++i)
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE("pair " + std::to_string(i) + " op " + std::to_string(op));
            const core::Mesh r = mesh_boolean(*pairs[i].first, *pairs[i].second, static_cast<BooleanOp>(op));
            expect_solid(r);
            EXPECT_NEAR(r.volume(), want[op], 1e-12);
        }
    // The same faces as from the inputs wound outward.
    for (int op = 0; op < 3; ++op)
        EXPECT_EQ(mesh_boolean(a_in, b_mixed, static_cast<BooleanOp>(op)).triangles(),
                  mesh_boolean(a, b, static_cast<BooleanOp>(op)).triangles());

    // A hollow box turned over inside out: the cavity stays a cavity. Cube [0.5, 3.5] less the
    // cavity [1, 3]: 27 - 8.
    std::vector<Vec3> v;
    std::vector<core::Triangle> t;
    testing::add_box(v, t, {0, 0, 0}, {4, 4, 4});
    testing::add_box(v, t, {1, 1, 1}, {3, 3, 3});
    for (std::size_t f = 0; f < t.size(); ++f)
        if (f < 12) std::swap(t[f][1], t[f][2]);
    const core::Mesh hollow_turned = core::Mesh::make(v, t);
    const core::Mesh middle = box_mesh({0.5, 0.5, 0.5}, {3.5, 3.5, 3.5});
    EXPECT_NEAR(mesh_boolean(hollow_turned, middle, BooleanOp::Overlap).volume(), 19, 1e-12);
    EXPECT_NEAR(mesh_boolean(middle, hollow_turned, BooleanOp::Subtract).volume(), 8, 1e-12);

    // Closed but one-sided (a projective plane of ten faces): no solid to wind outward.
    const core::Mesh one_sided = core::Mesh::make(
        {{0, 0, 1}, {1, 0, 0}, {0.3, 1, 0}, {-1, 0.2, 0.1}, {-0.2, -1, 0.3}, {0.5, 0.5, -1}},
        {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 1},
         {1, 2, 4}, {2, 3, 5}, {3, 4, 1}, {4, 5, 2}, {5, 1, 3}});
    ASSERT_TRUE(one_sided.closed());
    const std::string why = " has a one-sided shell, so it bounds no solid; check it with validate";
    EXPECT_EQ(mesh_boolean_error_of([&] { mesh_boolean(one_sided, a, BooleanOp::Merge); }),
              "Invalid mesh: the first mesh" + why);
    EXPECT_EQ(mesh_boolean_error_of([&] { mesh_boolean(a, one_sided, BooleanOp::Subtract); }),
              "Invalid mesh: the second mesh" + why);
}

TEST(MeshBoolean, ManyShellsAreWoundAsSolidsOneByOne) {
    // 2,500 small boxes, every other one wound inward, and a hollow box with an island in its cavity,
    // all wound inward: each shell is wound by its own nesting, not by the many boxes around it.
    std::vector<Vec3> v, v_out;
    std::vector<core::Triangle> t, t_out;
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 50; ++j) {
            const Vec3 lo{double(i), double(j), 0.0}, hi{i + 0.5, j + 0.5, 0.5};
            testing::add_box(v, t, lo, hi);
            testing::add_box(v_out, t_out, lo, hi);
            if ((i + j) % 2)
                for (std::size_t f = t.size() - 12; f < t.size(); ++f) std::swap(t[f][1], t[f][2]);
        }
    const std::size_t nested = t.size();
    for (auto [lo, hi] : {std::pair{0.0, 4.0}, {1.0, 3.0}, {1.5, 2.5}}) {
        testing::add_box(v, t, {100 + lo, lo, lo}, {100 + hi, hi, hi});
        testing::add_box(v_out, t_out, {100 + lo, lo, lo}, {100 + hi, hi, hi});
    }
    for (std::size_t f = nested; f < t.size(); ++f) std::swap(t[f][1], t[f][2]);
    // The cavity runs inward in the solid.
    for (std::size_t f = nested + 12; f < nested + 24; ++f) std::swap(t_out[f][1], t_out[f][2]);
    const core::Mesh many = core::Mesh::make(v, t), many_out = core::Mesh::make(v_out, t_out);
    // Swallows the small boxes at i, j < 10; those at i or j = 10 stick out by 0.25.
    const core::Mesh big = box_mesh({-0.25, -0.25, -1.0}, {10.25, 10.25, 1.0});
    const core::Mesh r = mesh_boolean(many, big, BooleanOp::Merge);
    expect_solid(r);
    const double sticking_out = 20 * 0.25 * 0.5 * 0.5 + (0.125 - 0.25 * 0.25 * 0.5);
    EXPECT_NEAR(r.volume(), 10.5 * 10.5 * 2 + (2500 - 121) * 0.125 + sticking_out + (64 - 8 + 1), 1e-9);
    EXPECT_EQ(r.triangles(), mesh_boolean(many_out, big, BooleanOp::Merge).triangles());
}

TEST(MeshBoolean, CrossingsAreFoundAtAnyScaleAndBesideAFarShell) {
    // Overlapping boxes, a unit shared, scaled beyond the range of floats and into their subnormal
    // numbers, and with a small box far off in the second mesh, so that its bounds would hold far more
    // grid cells than its faces.
    const double want[3] = {15, 1, 7};
    for (const double s : {1.0, 1e39, 1e-40}) {
        const core::Mesh a = box_mesh({0, 0, 0}, {2 * s, 2 * s, 2 * s});
        std::vector<Vec3> v;
        std::vector<core::Triangle> t;
        testing::add_box(v, t, {s, s, s}, {3 * s, 3 * s, 3 * s});
        const core::Mesh b = core::Mesh::make(v, t);
        testing::add_box(v, t, {100 * s, 100 * s, 100 * s}, {100.5 * s, 100.5 * s, 100.5 * s});
        const core::Mesh b_far = core::Mesh::make(v, t);
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE("scale " + std::to_string(s) + " op " + std::to_string(op));
            const double cube = s * s * s;
            const core::Mesh r = mesh_boolean(a, b, static_cast<BooleanOp>(op));
            expect_solid(r);
            EXPECT_NEAR(r.volume() / cube, want[op], 1e-12);
            const core::Mesh r_far = mesh_boolean(a, b_far, static_cast<BooleanOp>(op));
            expect_solid(r_far);
            // Summed about an origin far from the small box, so to fewer digits.
            EXPECT_NEAR(r_far.volume() / cube, want[op] + (op == 0 ? 0.125 : 0.0), 1e-9);
        }
    }
    // Boxes overlapping by less than floats tell apart near 0.7 (which they hold a little low), either
    // mesh first: the crossings along the thin overlap must all be found.
    const double thin = 5e-9;
    const core::Mesh left = box_mesh({0.1, 0.1, 0.1}, {0.7, 0.7, 0.7});
    const core::Mesh right = box_mesh({0.7 - thin, 0.3, 0.3}, {1.1, 0.5, 0.5});
    for (const auto& [first, second] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
        const core::Mesh joined = mesh_boolean(*first, *second, BooleanOp::Merge);
        expect_solid(joined);
        EXPECT_NEAR(joined.volume(), 0.6 * 0.6 * 0.6 + 0.4 * 0.2 * 0.2, 1e-14);
        EXPECT_NEAR(mesh_boolean(*first, *second, BooleanOp::Overlap).volume(), thin * 0.2 * 0.2, 1e-14);
    }
}

TEST(MeshBoolean, SpheresCarryAttributesAndDoNotDependOnThreads) {
    // Over 4096 vertices each, so that their welding takes the parallel path.
    const core::Mesh a = with_columns(uv_sphere({0, 0, 0}, 1, 64, 96), 1);
    const core::Mesh b = with_columns(uv_sphere({0.6, 0.3, 0.2}, 0.8, 56, 84), 2);
    ASSERT_GT(b.vertices().size(), 4096u);
    const double va = a.volume(), vb = b.volume();
    const core::Mesh u = mesh_boolean(a, b, BooleanOp::Merge);
    const core::Mesh i = mesh_boolean(a, b, BooleanOp::Overlap);
    const core::Mesh d = mesh_boolean(a, b, BooleanOp::Subtract);
    for (const auto* m : {&u, &i, &d}) expect_solid(*m);
    EXPECT_NEAR(u.volume() + i.volume(), va + vb, 1e-12);
    EXPECT_NEAR(d.volume() + i.volume(), va, 1e-12);
    EXPECT_GT(i.volume(), 0.3);
    // Faces carry their source's value; crossing vertices have none.
    const auto& grade = *u.face_attributes().column_by_name("grade");
    std::size_t nulls = 0;
    for (std::int64_t k = 0; k < grade.length; ++k) EXPECT_TRUE(grade.is_valid(k));
    const auto& v = *u.vertex_attributes().column_by_name("v");
    for (std::int64_t k = 0; k < v.length; ++k) nulls += v.is_null(k);
    EXPECT_GT(nulls, 0u);
    for (int threads : {1, 3, 8}) {
        tbb::task_arena(threads).execute([&] {
            for (const auto& [op, want] : {std::pair{BooleanOp::Merge, &u}, {BooleanOp::Overlap, &i},
                                           {BooleanOp::Subtract, &d}}) {
                const core::Mesh got = mesh_boolean(a, b, op);
                EXPECT_EQ(got.vertices(), want->vertices()) << threads;
                EXPECT_EQ(got.triangles(), want->triangles()) << threads;
            }
        });
    }
}

TEST(CutMesh, CubeHalvesHollowSolidsAndBadPlanes) {
    const core::Mesh cube = with_columns(box_mesh({0, 0, 0}, {1, 1, 1}), 3);
    const core::Mesh half = cut_mesh(cube, {0, 0, 0.5}, {0, 0, 1});
    expect_solid(half);
    EXPECT_NEAR(half.volume(), 0.5, 1e-15);
    const auto& grade = *half.face_attributes().column_by_name("grade");
    std::size_t cap = 0;
    for (std::int64_t k = 0; k < grade.length; ++k) cap += grade.is_null(k);
    EXPECT_EQ(cap, 6u);  // the cap over eight points, four pairs on a line
    const auto& v = *half.vertex_attributes().column_by_name("v");
    std::size_t made = 0;
    for (std::int64_t k = 0; k < v.length; ++k) made += v.is_null(k);
    EXPECT_EQ(made, 8u);  // one per crossed edge (four upright, four diagonals), shared by its faces
    const core::Mesh same = cut_mesh(cube, {0, 0, 0.5}, {0, 0, 2});
    EXPECT_EQ(same.vertices(), half.vertices());
    EXPECT_EQ(same.triangles(), half.triangles());

    // A box with a cavity, cut through the cavity: the cap is a ring and the result stays closed.
    std::vector<Vec3> hv;
    std::vector<core::Triangle> ht;
    testing::add_box(hv, ht, {0, 0, 0}, {4, 4, 4});
    const auto inner = static_cast<std::uint32_t>(ht.size());
    testing::add_box(hv, ht, {1, 1, 1}, {3, 3, 3});
    for (std::size_t k = inner; k < ht.size(); ++k) std::swap(ht[k][1], ht[k][2]);
    const core::Mesh hollow = core::Mesh::make(hv, ht);
    const core::Mesh cut = cut_mesh(hollow, {0, 0, 2}, {0, 0, 1});
    expect_solid(cut);
    EXPECT_NEAR(cut.volume(), 32 - 4, 1e-12);

    // Inward faces get an inward cap; the plane through vertices makes no new vertex.
    const core::Mesh inward = cut_mesh(box_mesh({0, 0, 0}, {1, 1, 1}, false), {0, 0, 0.5}, {0, 0, 1});
    expect_solid(inward);
    EXPECT_NEAR(inward.volume(), -0.5, 1e-15);
    const core::Mesh through = cut_mesh(cube, {1, 0, 0}, {1, 1, 0});
    expect_solid(through);
    EXPECT_NEAR(through.volume(), 0.5, 1e-15);
    EXPECT_EQ(through.vertices().size(), 6u);  // two kept, four on the plane
    // Whole mesh in front: empty, no error; whole mesh behind: unchanged.
    EXPECT_TRUE(cut_mesh(cube, {0, 0, -1}, {0, 0, 1}).triangles().empty());
    EXPECT_EQ(cut_mesh(cube, {0, 0, 2}, {0, 0, 1}).triangles(), cube.triangles());
    // An open surface is trimmed without a cap.
    const core::Mesh sheet = core::Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 2}});
    EXPECT_EQ(cut_mesh(sheet, {0, 0, 0.5}, {0, 0, 1}).triangles().size(), 2u);  // a trapezoid, fanned
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [o, n] : std::vector<std::pair<Vec3, Vec3>>{{{0, 0, 0}, {0, 0, 0}},
                                                                  {{0, 0, 0}, {0, 0, std::nan("")}},
                                                                  {{0, 0, 0}, {1e200, 0, 0}},
                                                                  {{0, 0, 0}, {1e-200, 0, 0}},
                                                                  {{inf, 0, 0}, {0, 0, 1}}})
        EXPECT_EQ(mesh_boolean_error_of([&, &n = n, &o = o] { cut_mesh(cube, o, n); }),
                  "Invalid mesh: origin must be finite and normal finite and non-zero");
}

}  // namespace
}  // namespace orvanta::blocks
