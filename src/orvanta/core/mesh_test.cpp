#include "orvanta/core/mesh.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/test_util.hpp"

namespace orvanta::core {
namespace {

using namespace columnar;
using testing::error_of;

// Unit-ish box from lo to hi, 12 triangles wound outward.
void add_box(std::vector<Vec3>& v, std::vector<Triangle>& t, Vec3 lo, Vec3 hi) {
    const auto b = static_cast<std::uint32_t>(v.size());
    for (int i = 0; i < 8; ++i) v.push_back({i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]});
    const Triangle faces[12] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const Triangle& f : faces) t.push_back({b + f[0], b + f[1], b + f[2]});
}

Mesh cube(bool outward = true) {
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    add_box(v, t, {0, 0, 0}, {1, 1, 1});
    if (!outward)
        for (auto& f : t) std::swap(f[1], f[2]);
    return Mesh::make(v, t);
}

Mesh tetra(bool flip_one = false) {
    std::vector<Triangle> t{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    if (flip_one) std::swap(t[2][1], t[2][2]);
    return Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, t);
}

TEST(Mesh, ConstructionAndTopology) {
    EXPECT_EQ(error_of([] { Mesh::make({{std::nan(""), 0, 0}}, {{0, 1, 5}}); }),
              "invalid geometry: mesh vertices must be finite");
    EXPECT_EQ(error_of([] { Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}); }),
              "invalid geometry: triangle index outside the vertices");
    const auto empty = Mesh::make({}, {});
    EXPECT_FALSE(empty.closed());
    EXPECT_FALSE(empty.bounding_box());
    EXPECT_TRUE(std::signbit(empty.area()));
    const auto tri = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    EXPECT_EQ(tri.boundary_edges(), 3u);
    EXPECT_FALSE(tri.closed());
    EXPECT_TRUE(tetra().closed());
    EXPECT_TRUE(tetra(true).closed());
    // Degenerate faces play no part in the topology.
    auto t = tetra().triangles();
    t.push_back({0, 0, 1});
    EXPECT_TRUE(Mesh::make(tetra().vertices(), t).closed());
    const auto flat = Mesh::make({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}, {0, 0, 1}});
    EXPECT_EQ(flat.boundary_edges(), 0u);
    EXPECT_FALSE(flat.closed());
    // Two tetrahedra sharing an edge: that edge is used four times.
    std::vector<Vec3> v = tetra().vertices();
    v.push_back({0, -1, 0});
    v.push_back({0.5, -0.5, -1});
    auto tt = tetra().triangles();
    for (Triangle f : std::vector<Triangle>{{0, 1, 4}, {0, 4, 5}, {1, 5, 4}, {0, 5, 1}}) tt.push_back(f);
    const auto shared = Mesh::make(v, tt);
    EXPECT_FALSE(shared.closed());
    EXPECT_EQ(shared.boundary_edges(), 0u);
}

// Straightforward edge-use count over the non-degenerate triangles, for comparing against make.
std::pair<std::uint64_t, bool> reference_topology(const std::vector<Vec3>& v, const std::vector<Triangle>& t) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const Triangle& f : t) {
        if (triangle_is_degenerate(v, f)) continue;
        for (int k = 0; k < 3; ++k) ++uses[std::minmax(f[k], f[(k + 1) % 3])];
    }
    std::uint64_t once = 0;
    bool all_two = !uses.empty();
    for (const auto& [edge, n] : uses) {
        once += n == 1;
        all_two &= n == 2;
    }
    return {once, all_two};
}

TEST(Mesh, TopologyMatchesAReferenceCountOnRandomMeshes) {
    std::mt19937 rng(20261215);
    auto pick = [&](std::size_t n) { return static_cast<std::uint32_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Vec3> v;
        std::vector<Triangle> t;
        // Closed boxes (some far apart, some sharing corners through a weld), then damage.
        const int boxes = round % 50 == 0 ? 1500 : 1 + static_cast<int>(pick(6));
        for (int b = 0; b < boxes; ++b) {
            const double x = 3.0 * b;
            add_box(v, t, {x, 0, 0}, {x + 1, 1, 1});
        }
        const int kind = round % 6;
        if (kind == 1 || kind == 3)  // flipped faces keep it closed
            for (auto& f : t)
                if (pick(4) == 0) std::swap(f[1], f[2]);
        if (kind == 2) t.erase(t.begin() + pick(t.size()));  // open
        if (kind == 3) t.push_back(t[pick(t.size())]);  // duplicate: non-manifold
        if (kind == 4) {  // random triangles, including degenerate and repeated corners
            for (int i = 0; i < 40; ++i) v.push_back({double(pick(3)), double(pick(3)), double(pick(3))});
            for (int i = 0; i < 60; ++i) t.push_back({pick(v.size()), pick(v.size()), pick(v.size())});
        }
        if (kind == 5) {  // degenerate faces added to a closed surface
            t.push_back({0, 0, 1});
            v.push_back({0.5, 0, 0});
            t.push_back({0, static_cast<std::uint32_t>(v.size() - 1), 1});
        }
        if (round % 4 == 1 || round % 100 == 0) {  // more unused vertices than edges: sparse buckets
            const std::size_t unused = 3 * t.size() + 1 + pick(50);
            for (std::size_t i = 0; i < unused; ++i) v.push_back({double(pick(100)), -double(pick(100)), 0.5});
        }
        std::shuffle(t.begin(), t.end(), rng);
        // Renumber the vertices so buckets are not laid out in box order.
        std::vector<std::uint32_t> perm(v.size());
        std::iota(perm.begin(), perm.end(), 0u);
        std::shuffle(perm.begin(), perm.end(), rng);
        std::vector<Vec3> pv(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) pv[perm[i]] = v[i];
        for (auto& f : t)
            for (auto& i : f) i = perm[i];
        const auto [once, closed] = reference_topology(pv, t);
        std::optional<Mesh> one, many;
        tbb::task_arena(1).execute([&] { one = Mesh::make(pv, t); });
        tbb::task_arena(8).execute([&] { many = Mesh::make(pv, t); });
        for (const Mesh* m : {&*one, &*many}) {
            ASSERT_EQ(m->boundary_edges(), once) << "round " << round;
            ASSERT_EQ(m->closed(), closed) << "round " << round;
            ASSERT_EQ(m->triangles(), t);
            ASSERT_EQ(m->vertices().size(), pv.size());
        }
        if (kind == 0 || kind == 1) EXPECT_TRUE(closed);
        if (kind == 2 || kind == 3) EXPECT_FALSE(closed);
    }
}

TEST(Mesh, TopologyOfFansGivesEveryRunLengthAroundTheApex) {
    // The apex is the smaller vertex of two edges of each fan face: even runs of 2 to 28 edge uses,
    // each edge used once, twice or more as faces repeat, the rim open or closed into a cone.
    for (std::uint32_t n = 1; n <= 12; ++n)
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<Vec3> v{{0, 0, 1}};
            std::vector<Triangle> t;
            for (std::uint32_t i = 0; i < n; ++i) {
                const double a = 6.283185307179586 * i / n;
                v.push_back({std::cos(a), std::sin(a), 0});
            }
            const std::uint32_t rim_end = variant == 0 ? n : n + 1;  // variant 0 leaves the rim open
            for (std::uint32_t i = 1; i < rim_end; ++i) t.push_back({0, i, i % n + 1});
            if (variant >= 2 && !t.empty()) t.push_back(t.front());  // an edge used three or four times
            if (variant == 3 && t.size() > 2) t.push_back({0, t[1][2], t[1][1]});
            std::shuffle(t.begin(), t.end(), std::mt19937(n * 4 + variant));
            const auto [once, closed] = reference_topology(v, t);
            for (int threads : {1, 8}) {
                std::optional<Mesh> m;
                tbb::task_arena(threads).execute([&] { m = Mesh::make(v, t); });
                ASSERT_EQ(m->boundary_edges(), once) << n << " " << variant;
                ASSERT_EQ(m->closed(), closed) << n << " " << variant;
            }
        }
}

TEST(Mesh, DegeneracyAtItsThresholdAndAtExtremeScalesFollowsTheRootedMeasure) {
    // Corners found by bisection on either side of where the rooted measure flips, at scales where
    // squares would leave the double range. The measure is a sine, taken of the sides each scaled by a
    // power of two to near 1: the same numbers as unscaled wherever these neither under- nor overflow,
    // and beyond that range a triangle of sine 1e-146 at 1e150 is degenerate all the same.
    const auto near_one = [](const Vec3& v) {
        int power = 0;
        std::frexp(std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}), &power);
        return Vec3{std::ldexp(v[0], -power), std::ldexp(v[1], -power), std::ldexp(v[2], -power)};
    };
    const auto rooted = [&](const Vec3& a, const Vec3& b, const Vec3& c) {
        const Vec3 ab = near_one({b[0] - a[0], b[1] - a[1], b[2] - a[2]});
        const Vec3 ac = near_one({c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        const Vec3 n{ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
        const auto len = [](const Vec3& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
        return len(n) <= len(ac) * (len(ab) * 1e-10);
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int cases = 0;
    for (double scale : {1e-300, 1e-160, 1e-3, 1.0, 3e5, 1e150, 1e290}) {
        for (int i = 0; i < 300; ++i) {
            // C off the line AB by h in z alone, so that h moves the measure by far less than its margin.
            const Vec3 a{0.0, 0.0, 0.0};
            const Vec3 b{u(rng) * scale, u(rng) * scale, 0.0};
            const double t = u(rng) * 2;
            const auto corner = [&](double h) { return Vec3{t * b[0], t * b[1], h * scale * 1e-8}; };
            double lo = 0.0, hi = 1.0;
            if (rooted(a, b, corner(lo)) == rooted(a, b, corner(hi))) continue;
            for (int k = 0; k < 80; ++k) {
                const double mid = (lo + hi) / 2;
                (rooted(a, b, corner(mid)) == rooted(a, b, corner(lo)) ? lo : hi) = mid;
            }
            for (double h : {lo, hi}) {
                const std::vector<Vec3> v{a, b, corner(h)};
                const bool want = rooted(v[0], v[1], v[2]);
                ASSERT_EQ(triangle_is_degenerate(v, {0, 1, 2}), want) << scale << " " << i;
                ASSERT_EQ(Mesh::make(v, {{0, 1, 2}}).boundary_edges(), want ? 0u : 3u) << scale << " " << i;
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 100);
}

TEST(Mesh, ChecksOfLongListsKeepTheirOrderOnAnyThreadCount) {
    // Lists longer than one parallel chunk, with the fault far from the start.
    std::vector<Vec3> v(50000, Vec3{0, 0, 0});
    std::vector<Triangle> t(50000, Triangle{0, 1, 2});
    auto bad_vertex = v;
    bad_vertex.back()[1] = INFINITY;
    auto bad_index = t;
    bad_index.back()[2] = static_cast<std::uint32_t>(v.size());
    for (int threads : {1, 8}) {
        tbb::task_arena(threads).execute([&] {
            EXPECT_EQ(error_of([&] { Mesh::make(bad_vertex, bad_index); }), "invalid geometry: mesh vertices must be finite");
            EXPECT_EQ(error_of([&] { Mesh::make(v, bad_index); }), "invalid geometry: triangle index outside the vertices");
            EXPECT_FALSE(Mesh::make(v, t).closed());  // every face degenerate
        });
    }
}

TEST(Mesh, WithAttributesOnATemporaryMovesTheGeometry) {
    auto m = cube().with_face_column("id", make_float64_array(std::vector<double>(12, 1)));
    const Vec3* data = m.vertices().data();
    const AttributeTable faces = m.face_attributes();
    EXPECT_THROW(std::move(m).with_attributes(m.vertex_attributes(), tetra().face_attributes()), CoreError);
    ASSERT_EQ(m.vertices().size(), 8u);  // a refused call leaves the mesh whole
    const Mesh moved = std::move(m).with_attributes(m.vertex_attributes(), faces);
    EXPECT_EQ(moved.vertices().data(), data);
    EXPECT_EQ(moved.face_attributes().num_columns(), 1u);
    EXPECT_EQ(moved.triangles().size(), 12u);
}

TEST(Mesh, AreaVolumeAndSolidAngles) {
    EXPECT_DOUBLE_EQ(cube().volume(), 1.0);
    EXPECT_DOUBLE_EQ(cube().area(), 6.0);
    EXPECT_DOUBLE_EQ(cube(false).volume(), -1.0);
    auto t = cube().triangles();
    t.pop_back();
    EXPECT_EQ(error_of([&] { Mesh::make(cube().vertices(), t).volume(); }),
              "invalid geometry: volume needs a closed mesh");
    const auto& c = cube();
    EXPECT_TRUE(point_in_shell(c.vertices(), c.triangles(), {0.5, 0.5, 0.5}));
    EXPECT_FALSE(point_in_shell(c.vertices(), c.triangles(), {2.5, 0.5, 0.5}));
    EXPECT_TRUE(point_in_shell(cube(false).vertices(), cube(false).triangles(), {0.5, 0.5, 0.5}));
    EXPECT_EQ(shells_needing_flip(c.vertices(), {c.triangles()}), std::vector<bool>{false});
    EXPECT_EQ(shells_needing_flip(c.vertices(), {cube(false).triangles()}), std::vector<bool>{true});
    const std::array<Vec3, 3> a{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
    const std::array<Vec3, 3> pierce{Vec3{0.2, 0.2, -1}, Vec3{0.3, 0.2, 1}, Vec3{0.2, 0.3, 1}};
    const std::array<Vec3, 3> touch{Vec3{0, 0, 0}, Vec3{0, 0, 1}, Vec3{-1, 0, 0}};
    EXPECT_TRUE(edge_crosses_triangle(pierce, a));
    EXPECT_FALSE(edge_crosses_triangle(touch, a));
    EXPECT_FALSE(edge_crosses_triangle(a, touch));
    // Two faces of a turned thin slab's hull that share one corner, the other face's corners below each
    // plane: rounding put the shared corner across the plane, and its edge crossed near the corner.
    const std::array<Vec3, 3> p{Vec3{-0x1.9f76eb01caa37p+6, -0x1.72b08ca9ba3dap+5, -0x1.7a200af42dc8dp+6},
                                Vec3{-0x1.20ed07c443635p+9, -0x1.01bbd1c2276b2p+8, -0x1.06e1f54c7c3d5p+9},
                                Vec3{-0x1.9e54342740a75p+5, -0x1.71b9261651372p+4, -0x1.79264bfa163dap+5}};
    const std::array<Vec3, 3> q{Vec3{-0x1.7839be26f33acp+8, -0x1.4fbdeccd343eap+7, -0x1.567c79b852e3bp+8},
                                Vec3{-0x1.9e54342740a75p+5, -0x1.71b9261651372p+4, -0x1.79264bfa163dap+5},
                                Vec3{-0x1.aaa621aebcb5fp+8, -0x1.7c9de51bcfc97p+7, -0x1.843a4459cfe9cp+8}};
    EXPECT_FALSE(edge_crosses_triangle(p, q));
    EXPECT_FALSE(edge_crosses_triangle(q, p));
    // Crossings shallower than rounding: ends 1e-17 off a plane, and ends 2^-60 off a turned plane through
    // the origin, where every rounded side is 0. The edge's other end on the plane only touches it.
    const std::array<Vec3, 3> flat{Vec3{0.2, 0.25, 1e-17}, Vec3{0.3, 0.25, -1e-17}, Vec3{0.25, 0.3, 1e-17}};
    EXPECT_TRUE(edge_crosses_triangle(flat, a));
    const std::array<Vec3, 3> turned{Vec3{3, 0, -1}, Vec3{0, 3, -2}, Vec3{-3, -3, 3}};
    const double e = 0x1p-60;
    EXPECT_TRUE(edge_crosses_triangle({Vec3{e, 0, 0}, Vec3{-e, 0, 0}, Vec3{0, e, 0}}, turned));
    EXPECT_TRUE(edge_crosses_triangle({Vec3{0, 0, -e}, Vec3{0, 0, e}, Vec3{0, e, 0}}, turned));
    EXPECT_FALSE(edge_crosses_triangle({Vec3{e, 0, 0}, Vec3{0, 0, 0}, Vec3{0, e, 0}}, turned));
    EXPECT_FALSE(edge_crosses_triangle({Vec3{e, 0, 0}, Vec3{2 * e, 0, 0}, Vec3{0, e, 0}}, turned));
    // A long face of a cone at survey coordinates and a needle's side 1e-11 from it, apart by exact
    // signs: the needle edge's crossing point, rounded to the coordinates' last place (some 1e-9),
    // fell inside the face by more than the margin.
    const std::array<Vec3, 3> cone_face{Vec3{0x1.f456666666666p+18, 0x1.abffe6d24c82dp+22, 0x1.349dee5287146p+10},
                                        Vec3{0x1.f4565b82f53d1p+18, 0x1.abffe7ced8f0ap+22, 0x1.3483867a22d92p+10},
                                        Vec3{0x1.f4565bd3c6e11p+18, 0x1.abffe7cf6dbdep+22, 0x1.34836b41384c3p+10}};
    const std::array<Vec3, 3> needle_side{Vec3{0x1.f45666664b612p+18, 0x1.abffe702bf351p+22, 0x1.349ef7479ef6ap+10},
                                          Vec3{0x1.f45666665820dp+18, 0x1.abffe702c0a7p+22, 0x1.349ef703f1043p+10},
                                          Vec3{0x1.f45666665820dp+18, 0x1.abffe6a1d9f6ap+22, 0x1.349ce55678189p+10}};
    EXPECT_FALSE(edge_crosses_triangle(cone_face, needle_side));
    EXPECT_FALSE(edge_crosses_triangle(needle_side, cone_face));
}

TEST(Mesh, WeldingTakesTheSmallestRepresentative) {
    EXPECT_EQ(weld_vertices({{0, 0, 0}, {0.08, 0, 0}, {0.16, 0, 0}}, 0.1), (std::vector<std::uint32_t>{0, 0, 2}));
    EXPECT_EQ(weld_vertices({{0, 0, -0.0}, {0, 0, 0}}, 0.0), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(weld_vertices({{0, 0, 0}, {0.1, 0, 0}}, 0.1), (std::vector<std::uint32_t>{0, 0}));
    // Extreme cells saturate, and so do their neighbours: no wrap-around from one end to the other.
    EXPECT_EQ(weld_vertices({{1e300, 0, 0}, {-1e300, 0, 0}, {1e300, 0, 0}}, 1e-300),
              (std::vector<std::uint32_t>{0, 1, 0}));
}

TEST(MeshValidate, ReportsEachKindOfProblem) {
    EXPECT_EQ(error_of([] { tetra().validate(-0.5); }), "invalid geometry: tolerance must be finite and >= 0");
    EXPECT_EQ(error_of([] { tetra().validate(std::nan("")); }), "invalid geometry: tolerance must be finite and >= 0");
    const auto clean = tetra().validate(-0.0);
    EXPECT_TRUE(clean.problems.empty());
    EXPECT_EQ(clean.shells, 1u);
    EXPECT_TRUE(clean.is_closed);

    const auto one = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).validate(0);
    ASSERT_EQ(one.problems.size(), 3u);
    for (std::uint8_t k = 0; k < 3; ++k)
        EXPECT_EQ(one.problems[k], (MeshProblem{MeshProblemKind::BoundaryEdge, 0u, std::uint32_t{k}, k, std::nullopt}));
    EXPECT_FALSE(one.is_closed);

    const auto flipped = tetra(true).validate(0);
    EXPECT_EQ(flipped.inconsistent_edges, 3u);
    EXPECT_EQ(flipped.inward_shells, 0u);
    EXPECT_TRUE(flipped.is_closed);
    for (const auto& p : flipped.problems) EXPECT_EQ(p.kind, MeshProblemKind::InconsistentWinding);

    auto inward = tetra().triangles();
    for (auto& f : inward) std::swap(f[1], f[2]);
    const auto in = Mesh::make(tetra().vertices(), inward).validate(0);
    ASSERT_EQ(in.problems.size(), 1u);
    EXPECT_EQ(in.problems[0], (MeshProblem{MeshProblemKind::InwardShell, 0u, std::nullopt, std::nullopt, std::nullopt}));

    std::vector<Vec3> v;
    std::vector<Triangle> t;
    add_box(v, t, {0, 0, 0}, {4, 4, 4});
    add_box(v, t, {1, 1, 1}, {2, 2, 2});
    const auto nested = Mesh::make(v, t).validate(0);
    EXPECT_EQ(nested.shells, 2u);
    ASSERT_EQ(nested.inward_shells, 1u);
    EXPECT_EQ(nested.problems[0].face, 12u);

    // A repeated face: duplicate, three non-manifold edges, not closed, not crossing.
    auto dup = tetra().triangles();
    dup.push_back({dup[1][2], dup[1][0], dup[1][1]});
    const auto d = Mesh::make(tetra().vertices(), dup).validate(0);
    EXPECT_EQ(d.duplicate_faces, 1u);
    EXPECT_EQ(d.problems[0], (MeshProblem{MeshProblemKind::DuplicateFace, 4u, std::nullopt, std::nullopt, 1u}));
    EXPECT_EQ(d.non_manifold_edges, 3u);
    EXPECT_EQ(d.self_intersections, 0u);
    EXPECT_FALSE(d.is_closed);

    // Two triangles sharing only a vertex.
    const auto bow = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {0, 3, 4}})
                         .validate(0);
    EXPECT_EQ(bow.non_manifold_vertices, 1u);
    EXPECT_EQ(bow.boundary_edges, 6u);
    EXPECT_EQ(bow.shells, 2u);

    // Piercing triangles, with a degenerate face that is reported and otherwise ignored.
    const auto pierce = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.2, -1}, {0.3, 0.2, 1}, {0.2, 0.3, 1}},
                                   {{0, 1, 2}, {3, 4, 5}, {0, 1, 1}})
                            .validate(0);
    EXPECT_EQ(pierce.degenerate_faces, 1u);
    EXPECT_EQ(pierce.problems[0].kind, MeshProblemKind::DegenerateFace);
    ASSERT_EQ(pierce.self_intersections, 1u);
    EXPECT_EQ(pierce.problems.back(),
              (MeshProblem{MeshProblemKind::SelfIntersection, 1u, std::nullopt, std::nullopt, 0u}));

    const auto near = Mesh::make({{0, 0, 0}, {0.001, 0, 0}}, {});
    EXPECT_EQ(near.validate(0).duplicate_vertices, 0u);
    EXPECT_EQ(near.validate(0.01).duplicate_vertices, 1u);
}

TEST(MeshValidate, ShellOrientationIsTheExactSignOfItsVolume) {
    const auto turned = [](std::vector<Triangle> t) {
        for (auto& f : t) std::swap(f[1], f[2]);
        return t;
    };
    struct Case {
        const char* name;
        std::vector<Vec3> v;
        std::vector<Triangle> t;
    };
    std::vector<Case> cases;
    cases.push_back({"tetra", tetra().vertices(), tetra().triangles()});
    // Ties in x and y at the greatest corner.
    cases.push_back({"cube", cube().vertices(), cube().triangles()});
    // A pyramid pointing along +x over a five-pointed star.
    {
        Case star{"star", {{0, 0, 0}, {3, 0, 0}}, {}};
        for (std::uint32_t k = 0; k < 10; ++k) {
            const double a = k * 0.6283185307179586, r = k % 2 ? 0.3 : 1.0;
            star.v.push_back({0, r * std::cos(a), r * std::sin(a)});
        }
        for (std::uint32_t k = 0; k < 10; ++k) {
            const std::uint32_t b = 2 + k, c = 2 + (k + 1) % 10;
            star.t.push_back({1, b, c});
            star.t.push_back({0, c, b});
        }
        cases.push_back(star);
    }
    // A rod 1000 long and 1e-6 across at survey coordinates, whose volume rounds away.
    {
        Case rod{"rod", {}, {}};
        add_box(rod.v, rod.t, {512345.6, 7012345.8, 1234.5}, {513345.6, 7012345.8 + 1e-6, 1234.5 + 1e-6});
        cases.push_back(rod);
    }
    for (const double scale : {1e-300, 1e300}) {
        Case c{"scaled cube", cube().vertices(), cube().triangles()};
        for (Vec3& p : c.v)
            for (double& x : p) x *= scale;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const Mesh out = Mesh::make(c.v, c.t), in = Mesh::make(c.v, turned(c.t));
        EXPECT_EQ(out.validate(0).inward_shells, 0u) << c.name;
        EXPECT_EQ(in.validate(0).inward_shells, 1u) << c.name;
        EXPECT_EQ(in.repair(0).validate(0).inward_shells, 0u) << c.name;
        EXPECT_FALSE(std::isnan(out.volume())) << c.name;
        EXPECT_FALSE(std::signbit(in.repair(0).volume())) << c.name;
    }
    // A triangle and its reverse enclose nothing, which is not outward.
    EXPECT_EQ(Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 1}}).validate(0).inward_shells, 1u);
    // Volumes past the largest double are infinite, never inf - inf.
    EXPECT_EQ(Mesh::make(cases[5].v, cases[5].t).volume(), HUGE_VAL);
    EXPECT_EQ(Mesh::make(cases[5].v, turned(cases[5].t)).volume(), -HUGE_VAL);
}

TEST(MeshValidate, ShellsThatTheirGreatestCornerMisjudgesAreJudgedByTheExactVolume) {
    struct Case {
        const char* name;
        std::vector<Vec3> v;
        std::vector<Triangle> out;
    };
    std::vector<Case> cases;
    {
        // A sliver 1000 m long and a few micrometres across at survey coordinates, sheared so that its
        // volume's products round, with a dent whose faces fold flat onto the face they share the far
        // tip's edge with (a fin at its greatest corner): the summed volume rounds to the wrong sign.
        // Coordinates are multiples of 2^-22 m, so the fold is exactly flat.
        const double u = 0x1p-22, length = 1000.0 * 0x1p22, s = 15.0, dent = 1938372207.0;
        const auto at = [&](double x, double y, double z) {
            return Vec3{512345.5 + x * u, 7012345.75 + (6 * x + y) * u, 1234.5 + (x + 6 * y + z) * u};
        };
        cases.push_back({"fin",
                         {at(length, 0, 0), at(0, s, 0), at(0, -s, 0), at(0, 0, s), at(dent, 3, 0)},
                         {{0, 2, 1}, {0, 3, 2}, {1, 2, 3}, {1, 4, 0}, {0, 4, 3}, {3, 4, 1}}});
        ASSERT_LT(signed_volume_sum(cases[0].v, cases[0].out, cases[0].v[0]), 0.0);
    }
    {
        // A double cone over a figure eight whose large lobe runs counter-clockwise and whose small one,
        // holding the greatest corner, clockwise: its faces meet only along a segment, its volume is
        // positive, and only the fans of the small lobe are wound inward.
        Case eight{"figure eight", {{-3, 0, 2}, {-3, 0, -2}}, {}};
        const double rim[8][2] = {{-1, 1}, {-4, 2}, {-6, 0}, {-4, -2}, {-1, -1}, {2, 1}, {3, 0}, {2, -1}};
        for (const auto& p : rim) eight.v.push_back({p[0], p[1], 0});
        for (std::uint32_t k = 0; k < 8; ++k) {
            const std::uint32_t a = 2 + k, b = 2 + (k + 1) % 8;
            eight.out.push_back({0, a, b});
            eight.out.push_back({1, b, a});
        }
        cases.push_back(eight);
    }
    for (const Case& c : cases) {
        std::vector<Triangle> in = c.out;
        for (auto& f : in) std::swap(f[1], f[2]);
        const Mesh outward = Mesh::make(c.v, c.out), inward = Mesh::make(c.v, in);
        const auto report = outward.validate(0);
        ASSERT_TRUE(report.is_closed) << c.name;
        EXPECT_EQ(report.self_intersections, 0u) << c.name;
        EXPECT_EQ(report.inward_shells, 0u) << c.name;
        EXPECT_EQ(inward.validate(0).inward_shells, 1u) << c.name;
        EXPECT_EQ(outward.repair(0).triangles(), c.out) << c.name;
        EXPECT_EQ(inward.repair(0).triangles(), c.out) << c.name;
    }
    EXPECT_EQ(Mesh::make(cases[1].v, cases[1].out).volume(), 16.0);
}

TEST(MeshValidate, NestingIsFoundAtExtremeScales) {
    for (const double scale : {1e-300, 1e-150, 1.0, 1e150, 1e300}) {
        std::vector<Vec3> v;
        std::vector<Triangle> t;
        add_box(v, t, {0, 0, 0}, {4 * scale, 4 * scale, 4 * scale});
        add_box(v, t, {scale, scale, scale}, {2 * scale, 2 * scale, 2 * scale});
        const Mesh nested = Mesh::make(v, t);
        EXPECT_EQ(nested.validate(0).inward_shells, 1u) << scale;
        const Mesh fixed = nested.repair(0);
        EXPECT_EQ(fixed.validate(0).inward_shells, 0u) << scale;
        EXPECT_NEAR(winding_number(v, t, {1.5 * scale, 1.5 * scale, 1.5 * scale}), 2.0, 1e-9) << scale;
    }
}

// The crossing pairs of validate against a test of every pair.
void expect_crossings_of_all_pairs(const std::vector<Vec3>& v, const std::vector<Triangle>& t, std::size_t at_least) {
    const auto mesh = Mesh::make(v, t);
    // Two faces that cross share the crossing point, so their boxes (exact bounds of their corners)
    // overlap: pairs whose boxes lie apart need no test.
    std::vector<std::array<double, 6>> boxes(t.size());
    std::vector<bool> degenerate(t.size());
    for (std::uint32_t f = 0; f < t.size(); ++f) {
        degenerate[f] = triangle_is_degenerate(v, t[f]);
        for (int k = 0; k < 3; ++k) {
            const auto c = [&](int corner) { return v[t[f][corner]][k]; };
            boxes[f][k] = std::min({c(0), c(1), c(2)});
            boxes[f][k + 3] = std::max({c(0), c(1), c(2)});
        }
    }
    const auto apart = [&](std::uint32_t a, std::uint32_t b) {
        for (int k = 0; k < 3; ++k)
            if (boxes[a][k + 3] < boxes[b][k] || boxes[b][k + 3] < boxes[a][k]) return true;
        return false;
    };
    std::vector<MeshProblem> expected;
    for (std::uint32_t a = 0; a < t.size(); ++a)
        for (std::uint32_t b = a + 1; b < t.size(); ++b) {
            if (degenerate[a] || degenerate[b] || apart(a, b)) continue;
            int shared = 0;
            for (auto x : t[a])
                for (auto y : t[b]) shared += x == y;
            if (shared >= 2) continue;
            const auto ca = mesh.triangle_corners(a), cb = mesh.triangle_corners(b);
            if (edge_crosses_triangle(ca, cb) || edge_crosses_triangle(cb, ca))
                expected.push_back({MeshProblemKind::SelfIntersection, b, std::nullopt, std::nullopt, a});
        }
    std::sort(expected.begin(), expected.end());
    ASSERT_GE(expected.size(), at_least);
    // As the search goes by cost, and with long fans joined by their arcs wherever it can be.
    for (const bool by_arcs : {false, true}) {
        std::optional<testing::ValidateByArcsAlways> always;
        if (by_arcs) always.emplace();
        std::vector<MeshProblem> got;
        for (const auto& p : mesh.validate(0).problems)
            if (p.kind == MeshProblemKind::SelfIntersection) got.push_back(p);
        if (got == expected) continue;
        // The pairs missed and those reported wrongly or twice, as (face, other).
        std::vector<MeshProblem> missing, extra;
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        const auto pairs = [](const std::vector<MeshProblem>& rows) {
            std::string s;
            for (std::size_t k = 0; k < rows.size() && k < 12; ++k)
                s += " (" + std::to_string(*rows[k].face) + ", " + std::to_string(*rows[k].other) + ")";
            return s + (rows.size() > 12 ? " ..." : "");
        };
        ADD_FAILURE() << (by_arcs ? "by arcs" : "by cost") << ": " << got.size() << " pairs, " << expected.size()
                      << " expected; missing " << missing.size() << ":" << pairs(missing) << "; extra " << extra.size()
                      << ":" << pairs(extra);
    }
}

TEST(MeshValidate, CrossingPairsMatchAllPairs) {
    // A soup of small triangles, some sharing vertices, large enough for the bucketed search.
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0.0, 10.0), d(-0.8, 0.8);
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const Vec3 c{u(rng), u(rng), u(rng) / 5};
        for (int k = 0; k < 3; ++k) v.push_back({c[0] + d(rng), c[1] + d(rng), c[2] + d(rng)});
        t.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    for (std::uint32_t i = 0; i + 1 < 400; i += 7) t.push_back({3 * i, 3 * i + 4, 3 * i + 5});
    expect_crossings_of_all_pairs(v, t, 21);
}

// Where the crossing tables place their meshes: at the origin, at survey coordinates, and shrunk there.
struct Placement {
    double scale;
    Vec3 offset;
};
const Placement kPlacements[] = {{1.0, {0, 0, 0}}, {1.0, {512345.6, 7012345.8, 1234.5}}, {1e-3, {512345.6, 7012345.8, 1234.5}}};

std::string placed_name(const char* name, const Placement& at) {
    return std::string(name) + " at scale " + std::to_string(at.scale) + " offset " + std::to_string(at.offset[0]);
}

TEST(MeshValidate, CrossingPairsOfFansAroundAnApexMatchAllPairs) {
    // Long thin faces around an apex, each case a rim of n points visited `step` at a time, at the
    // origin, at survey offsets and a thousand times smaller.
    constexpr double kTau = 6.283185307179586;
    struct Case {
        const char* name;
        std::uint32_t n, step;
        Vec3 apex;
        std::function<Vec3(std::uint32_t, double)> rim;  // (index, angle)
        std::size_t at_least;
    };
    const auto flat = [](double r) { return [r](std::uint32_t, double a) { return Vec3{r * std::cos(a), r * std::sin(a), 0.0}; }; };
    const auto dented = [](std::function<double(std::uint32_t)> radius) {
        return [radius](std::uint32_t k, double a) { return Vec3{radius(k) * std::cos(a), radius(k) * std::sin(a), 0.0}; };
    };
    const std::vector<Case> cases{
        {"flat cone (convex)", 200, 1, {0.3, -0.2, 1e-3}, flat(500), 0},
        {"wavy rim as a star winding three times", 200, 3, {0.3, -0.2, 1e-3},
         [](std::uint32_t, double a) { return Vec3{500 * std::cos(a), 500 * std::sin(a), 40 * std::sin(5 * a)}; }, 10},
        {"wavy rim as a star winding seven times", 200, 7, {0.3, -0.2, 1e-3},
         [](std::uint32_t, double a) { return Vec3{500 * std::cos(a), 500 * std::sin(a), 40 * std::sin(5 * a)}; }, 10},
        {"one point pushed inward", 200, 1, {0.3, -0.2, 1e-3}, dented([](std::uint32_t k) { return k == 50 ? 300.0 : 500.0; }), 0},
        {"points pushed inward and outward", 200, 1, {0.3, -0.2, 1e-3},
         dented([](std::uint32_t k) { return k % 17 == 0 ? 120.0 : k % 23 == 0 ? 900.0 : 500.0; }), 0},
        {"a wavy rim pushed in and out", 300, 1, {0, 0, 20},
         [](std::uint32_t k, double a) {
             const double r = k % 5 == 0 ? 200.0 : 500.0;
             return Vec3{r * std::cos(a), r * std::sin(a), 60 * std::sin(7 * a)};
         },
         0},
        {"a wavy rim winding twice", 201, 2, {0.3, -0.2, 1e-3},
         [](std::uint32_t, double a) { return Vec3{500 * std::cos(a), 500 * std::sin(a), 40 * std::sin(5 * a)}; }, 10},
        {"a dented rim winding twice at a height", 201, 2, {0.3, -0.2, 50},
         [](std::uint32_t k, double a) {
             const double r = 400.0 + 100 * (k % 2);
             return Vec3{r * std::cos(a), r * std::sin(a), 30 * std::cos(3 * a)};
         },
         1},
        // The apex far over one side of the rim: the fan is star-shaped only about a tilted line.
        {"an oblique dented cone", 200, 1, {450, 0, 30},
         dented([](std::uint32_t k) { return k == 100 ? 480.0 : k == 20 ? 300.0 : 500.0; }), 0},
        // Every other point ahead of the next: the fan turns back and its faces overlap.
        {"a bow-tie that turns back", 200, 1, {0.3, -0.2, 0.0},
         [](std::uint32_t k, double a) {
             const double b = a + (k % 2 ? 1.5 * kTau / 200 : 0.0), r = k % 2 ? 450.0 : 500.0;
             return Vec3{r * std::cos(b), r * std::sin(b), 40 * std::sin(2.7 * k)};
         },
         1},
    };
    for (const Case& c : cases)
        for (const Placement& at : kPlacements) {
            SCOPED_TRACE(placed_name(c.name, at));
            const double scale = at.scale;
            const Vec3& offset = at.offset;
            const auto place = [&](const Vec3& p) {
                return Vec3{scale * p[0] + offset[0], scale * p[1] + offset[1], scale * p[2] + offset[2]};
            };
            std::vector<Vec3> v{place(c.apex)};
            for (std::uint32_t k = 0; k < c.n; ++k) v.push_back(place(c.rim(k, kTau * k / c.n)));
            std::vector<Triangle> t;
            for (std::uint32_t k = 0; k < c.n; ++k) t.push_back({0, 1 + k * c.step % c.n, 1 + (k + 1) * c.step % c.n});
            expect_crossings_of_all_pairs(v, t, c.at_least);
        }
    // Two convex shells through each other: a convex shell spares only its own pairs.
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    add_box(v, t, {0, 0, 0}, {2, 2, 2});
    add_box(v, t, {1, 0.5, 0.5}, {3, 1.5, 1.5});
    expect_crossings_of_all_pairs(v, t, 8);
}

// A double cone: apexes top and bottom over a rim of n points (angle 2 pi k / n, radius r(k), height
// z(k)), wound outward, turned by a fixed rotation so that no box is aligned with the axes.
struct DoubleCone {
    std::vector<Vec3> v;
    std::vector<Triangle> t;
};
DoubleCone double_cone(std::uint32_t n, const Vec3& top, const Vec3& bottom, const std::function<double(std::uint32_t)>& r,
                       const std::function<double(std::uint32_t)>& z) {
    DoubleCone c;
    c.v = {top, bottom};
    for (std::uint32_t k = 0; k < n; ++k) {
        const double a = 6.283185307179586 * k / n;
        c.v.push_back({r(k) * std::cos(a), r(k) * std::sin(a), z(k)});
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        c.t.push_back({0, 2 + k, 2 + (k + 1) % n});
        c.t.push_back({1, 2 + (k + 1) % n, 2 + k});
    }
    return c;
}

void turn_and_place(std::vector<Vec3>& v, double scale, const Vec3& offset) {
    const double c1 = std::cos(0.7), s1 = std::sin(0.7), c2 = std::cos(1.9), s2 = std::sin(1.9);
    for (Vec3& p : v) {
        const Vec3 q{c1 * p[0] - s1 * p[1], s1 * p[0] + c1 * p[1], p[2]};
        const Vec3 o{q[0], c2 * q[1] - s2 * q[2], s2 * q[1] + c2 * q[2]};
        p = {scale * o[0] + offset[0], scale * o[1] + offset[1], scale * o[2] + offset[2]};
    }
}

TEST(MeshValidate, CrossingPairsOfRandomFansMatchAllPairs) {
    // Fans around an apex with rims pushed in and out, waved, visited once or twice round, the apex
    // anywhere over or beside the rim: whether the fan is star-shaped decides which pairs are skipped.
    std::mt19937_64 rng(89);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::size_t crossing = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto n = static_cast<std::uint32_t>(33 + 120 * u(rng)) | 1u;
        const std::uint32_t step = u(rng) < 0.2 ? 2u : 1u;
        const double wave = u(rng) < 0.5 ? 0.0 : 80 * u(rng), turns = std::floor(1 + 6 * u(rng));
        const double push = u(rng);
        std::vector<Vec3> v{{600 * (u(rng) - 0.5), 600 * (u(rng) - 0.5), u(rng) < 0.3 ? 1e-3 : 200 * (u(rng) - 0.5)}};
        for (std::uint32_t k = 0; k < n; ++k) {
            const double a = 6.283185307179586 * k / n, r = u(rng) < push * 0.2 ? 500 * (0.1 + 1.8 * u(rng)) : 500.0;
            v.push_back({r * std::cos(a), r * std::sin(a), wave * std::sin(turns * a)});
        }
        std::vector<Triangle> t;
        for (std::uint32_t k = 0; k < n; ++k) t.push_back({0, 1 + k * step % n, 1 + (k + 1) * step % n});
        turn_and_place(v, u(rng) < 0.5 ? 1.0 : 1e-3, u(rng) < 0.5 ? Vec3{0, 0, 0} : Vec3{512345.6, 7012345.8, 1234.5});
        const auto mesh = Mesh::make(v, t);
        for (const auto& p : mesh.validate(0).problems) crossing += p.kind == MeshProblemKind::SelfIntersection;
        expect_crossings_of_all_pairs(v, t, 0);
    }
    EXPECT_GT(crossing, 100u);
}

TEST(MeshValidate, CrossingPairsOfDentedDoubleConesMatchAllPairs) {
    // Flat and tall double cones with rim points pushed in or out, apexes pushed through, other shells
    // piercing them and two busy corners on one edge, at the origin, at survey offsets and a thousand
    // times smaller: the search takes the busy fans out and joins them against the rest.
    struct Case {
        const char* name;
        double h;
        std::function<double(std::uint32_t)> r;
        Vec3 top_shift, bottom_shift;
        bool box, spindle;
        std::size_t at_least;
    };
    const auto one = [](double at) { return [at](std::uint32_t k) { return k == 37 ? at : 500.0; }; };
    const auto five = [](std::uint32_t k) {
        return k == 3 ? 200.0 : k == 50 ? 499.0 : k == 51 ? 650.0 : k == 120 ? 480.0 : k == 200 ? 900.0 : 500.0;
    };
    // `count` rim points pushed out by 10 to 30 %, spread round the rim.
    const auto out = [](std::uint32_t count) {
        return [count](std::uint32_t k) { return (37 * k) % 240 < count ? 500.0 * (1.1 + 0.2 * ((13 * k) % 7) / 6.0) : 500.0; };
    };
    const std::vector<Case> cases{
        {"convex", 1e-3, one(500), {}, {}, false, false, 0},
        {"one point pushed out by a tenth", 1e-3, out(1), {}, {}, false, false, 0},
        {"5 points pushed out", 1e-3, out(5), {}, {}, false, false, 0},
        {"20 points pushed out", 1e-3, out(20), {}, {}, false, false, 0},
        {"200 points pushed out", 1e-3, out(200), {}, {}, false, false, 0},
        {"20 points pushed out, tall", 80, out(20), {}, {}, false, false, 0},
        {"200 points pushed out, pierced", 1e-3, out(200), {}, {}, true, false, 4},
        {"20 points pushed out, the top apex pushed through", 50, out(20), {150, 20, -100}, {}, false, false, 1},
        {"20 points pushed out, the bottom apex above the top fan", 50, out(20), {}, {200, 0, 95}, false, false, 1},
        {"one point pushed in", 1e-3, one(300), {}, {}, false, false, 0},
        {"one point pushed out", 1e-3, one(700), {}, {}, false, false, 0},
        {"five points pushed in and out", 1e-3, five, {}, {}, false, false, 0},
        {"five points pushed, tall", 80, five, {}, {}, false, false, 0},
        {"the top apex pushed through, off centre", 50, one(300), {150, 20, -100}, {}, false, false, 1},
        {"the bottom apex above the top fan", 50, one(300), {}, {200, 0, 95}, false, false, 1},
        {"the bottom apex just under the top fan", 50, five, {}, {0, 0, 99.9}, false, false, 0},
        {"a box piercing a dented cone", 50, one(300), {}, {}, true, false, 4},
        {"a box piercing a flat dented cone", 1e-3, five, {}, {}, true, false, 4},
        {"a dented cone on a flat base", 50, five, {}, {0, 0, 50}, false, false, 0},
        {"a dented cone on a flat base, pierced", 50, five, {}, {0, 0, 50}, true, false, 4},
        {"a flat top (the first corner) over a dented cone, pierced", 50, one(300), {0, 0, -50}, {}, true, false, 4},
        {"a wavy top without a cone (the first corner) pierced by the other apex", 50, one(300), {0, 0, -50},
         {200, 0, 95}, false, false, 1},
        {"two busy corners on one edge", 60, one(300), {}, {}, false, true, 0},
        {"two busy corners on one edge, pierced", 60, five, {}, {}, true, true, 4},
    };
    for (const Case& c : cases)
        for (const Placement& at : kPlacements) {
            SCOPED_TRACE(placed_name(c.name, at));
            const double scale = at.scale;
            const Vec3& offset = at.offset;
            const Vec3 top{c.top_shift[0], c.top_shift[1], c.h + c.top_shift[2]};
            const Vec3 bottom{c.bottom_shift[0], c.bottom_shift[1], -c.h + c.bottom_shift[2]};
            const bool wavy = std::string(c.name).starts_with("a wavy");
            const auto z = [&](std::uint32_t k) { return wavy ? 40 * std::sin(5 * 6.283185307179586 * k / 240) : 0.0; };
            auto [v, t] = double_cone(240, top, bottom, c.r, z);
            if (c.spindle) {
                // The rim opened between its last and first points, the apexes joined across the gap.
                t.erase(t.end() - 2, t.end());
                t.push_back({0, 2 + 239, 1});
                t.push_back({0, 1, 2});
            }
            if (c.box) {
                add_box(v, t, {100, 10, -45}, {120, 25, 45});
                add_box(v, t, {-3, -2, -0.5 * c.h}, {4, 3, 1.5 * c.h});
            }
            turn_and_place(v, scale, offset);
            expect_crossings_of_all_pairs(v, t, c.at_least);
        }
    // Faces crossing the line through the apexes (one through the top apex), ending on it, crossing it
    // beyond an apex, and off it through a fan; and a second double cone on its side whose fans pierce
    // the first's: pairs of busy fans and of a busy fan and other faces are joined by their arcs about a
    // line through an apex.
    for (const Placement& at : kPlacements) {
        SCOPED_TRACE(placed_name("faces on the line of the apexes", at));
        auto [v, t] = double_cone(240, {0, 0, 50}, {0, 0, -50}, out(20), [](std::uint32_t) { return 0.0; });
        const std::vector<Vec3> extra{{-20, 0, 30},  {20, 0, 30},  {0, 0, 70},    // across the line, through the apex
                                      {0, 0, 20},    {30, 5, 80},  {40, -5, 80},  // a corner on the line
                                      {-5, -5, 60},  {5, -5, 60},  {0, 10, 60},   // across the line above the apex
                                      {100, 0, -60}, {300, 10, 10}, {300, -10, 10}};  // off it, through the bottom fan
        for (std::uint32_t k = 0; k < extra.size(); k += 3) {
            const auto b = static_cast<std::uint32_t>(v.size());
            v.insert(v.end(), extra.begin() + k, extra.begin() + k + 3);
            t.push_back({b, b + 1, b + 2});
        }
        turn_and_place(v, at.scale, at.offset);
        expect_crossings_of_all_pairs(v, t, 6);
    }
    for (const Placement& at : kPlacements) {
        SCOPED_TRACE(placed_name("a double cone pierced by another", at));
        auto [v, t] = double_cone(240, {0, 0, 50}, {0, 0, -50}, out(20), [](std::uint32_t) { return 0.0; });
        auto [w, s] = double_cone(200, {0, 0, 60}, {0, 0, -60}, [](std::uint32_t k) { return k % 9 == 0 ? 170.0 : 150.0; },
                                  [](std::uint32_t) { return 0.0; });
        const auto base = static_cast<std::uint32_t>(v.size());
        for (const Vec3& p : w) v.push_back({300 + p[2], p[0], p[1]});  // its axis along x, through the first's fans
        for (const Triangle& f : s) t.push_back({f[0] + base, f[1] + base, f[2] + base});
        turn_and_place(v, at.scale, at.offset);
        expect_crossings_of_all_pairs(v, t, 8);
    }
    // A flat fan (no cone) first, crossed by the fans of a later tilted double cone: pairs of a fan
    // without a cone and a later one with are joined at the later one's turn.
    for (const double scale : {1.0, 1e-3}) {
        auto [v, t] = double_cone(240, {0, 0, 0}, {0, 0, -50}, [](std::uint32_t k) { return k == 37 ? 300.0 : 500.0; },
                                  [](std::uint32_t) { return 0.0; });
        auto [w, s] = double_cone(120, {0, 0, 60}, {0, 0, -60}, [](std::uint32_t k) { return k == 7 ? 60.0 : 100.0; },
                                  [](std::uint32_t k) { return 30 * std::sin(6.283185307179586 * k / 120); });
        const auto base = static_cast<std::uint32_t>(v.size());
        for (const Vec3& p : w) v.push_back({p[0] + 250, p[1] + 10, p[2]});
        for (const Triangle& f : s) t.push_back({f[0] + base, f[1] + base, f[2] + base});
        turn_and_place(v, scale, {512345.6, 7012345.8, 1234.5});
        expect_crossings_of_all_pairs(v, t, 4);
    }
    // One dented cone over a base of rim triangles (three ring corners each, fanned from the first rim
    // point), pierced by a box and by a second base pushed up through the cone.
    for (const double lift : {0.0, 30.0})
        for (const double scale : {1.0, 1e-3}) {
            const auto r = [](std::uint32_t k) { return k == 37 || k == 150 ? 300.0 : 500.0; };
            auto [v, t] = double_cone(240, {0, 0, 50}, {0, 0, -50}, r, [](std::uint32_t) { return 0.0; });
            t.erase(std::remove_if(t.begin(), t.end(), [](const Triangle& f) { return f[0] == 1; }), t.end());
            for (std::uint32_t k = 1; k + 1 < 240; ++k) t.push_back({2, 2 + k + 1, 2 + k});
            if (lift > 0.0) {
                v[2 + 120][2] = lift;  // the base's far point pushed up through the cone's faces
            }
            add_box(v, t, {100, 10, -45}, {120, 25, 45});
            turn_and_place(v, scale, {512345.6, 7012345.8, 1234.5});
            expect_crossings_of_all_pairs(v, t, 4);
        }
}

TEST(MeshValidate, CrossingPairsOfRandomDentedDoubleConesMatchAllPairs) {
    std::mt19937_64 rng(88);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto n = static_cast<std::uint32_t>(40 + 160 * u(rng));
        const double h = u(rng) < 0.5 ? 1e-3 : 100 * u(rng);
        std::map<std::uint32_t, double> pushed;
        for (int d = 1 + static_cast<int>(5 * u(rng)); d-- > 0;)
            pushed[static_cast<std::uint32_t>(n * u(rng))] = 500 * (0.2 + 1.4 * u(rng));
        const auto r = [&](std::uint32_t k) { return pushed.count(k) ? pushed[k] : 500.0; };
        const double lift = u(rng) < 0.3 ? 40 * (u(rng) - 0.5) : 0.0;
        const auto z = [&](std::uint32_t k) { return k % 7 == 0 ? lift : 0.0; };
        Vec3 top{0, 0, h}, bottom{0, 0, -h};
        if (u(rng) < 0.3) top = {300 * (u(rng) - 0.5), 300 * (u(rng) - 0.5), h * (4 * u(rng) - 2)};
        auto [v, t] = double_cone(n, top, bottom, r, z);
        if (u(rng) < 0.3) {
            const Vec3 lo{600 * (u(rng) - 0.5), 600 * (u(rng) - 0.5), -20 * u(rng)};
            add_box(v, t, lo, {lo[0] + 40 * u(rng) + 1, lo[1] + 40 * u(rng) + 1, lo[2] + 20 * u(rng) + 1});
        }
        turn_and_place(v, u(rng) < 0.5 ? 1.0 : 1e-3, u(rng) < 0.5 ? Vec3{0, 0, 0} : Vec3{512345.6, 7012345.8, 1234.5});
        expect_crossings_of_all_pairs(v, t, 0);
    }
}

// Shells for the busy-fan tables, added to one mesh: a double cone over rim points given by index and
// angle (apexes first, wound as double_cone winds), a closed three-sided prism over a base triangle
// and a thin needle from p to q, both wound outward.
constexpr double kTurn = 6.283185307179586;
using Rim = std::function<Vec3(std::uint32_t, double)>;

void add_cone(std::vector<Vec3>& v, std::vector<Triangle>& t, std::uint32_t n, const Vec3& top, const Vec3& bottom,
              const Rim& rim) {
    const auto b = static_cast<std::uint32_t>(v.size());
    v.push_back(top);
    v.push_back(bottom);
    for (std::uint32_t k = 0; k < n; ++k) v.push_back(rim(k, kTurn * k / n));
    for (std::uint32_t k = 0; k < n; ++k) {
        t.push_back({b, b + 2 + k, b + 2 + (k + 1) % n});
        t.push_back({b + 1, b + 2 + (k + 1) % n, b + 2 + k});
    }
}

void add_prism(std::vector<Vec3>& v, std::vector<Triangle>& t, std::array<Vec3, 3> base, const Vec3& along) {
    const Vec3 e{base[1][0] - base[0][0], base[1][1] - base[0][1], base[1][2] - base[0][2]};
    const Vec3 f{base[2][0] - base[0][0], base[2][1] - base[0][1], base[2][2] - base[0][2]};
    const Vec3 n{e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
    if (n[0] * along[0] + n[1] * along[1] + n[2] * along[2] < 0.0) std::swap(base[1], base[2]);
    const auto b = static_cast<std::uint32_t>(v.size());
    for (const Vec3& p : base) v.push_back(p);
    for (const Vec3& p : base) v.push_back({p[0] + along[0], p[1] + along[1], p[2] + along[2]});
    t.push_back({b, b + 2, b + 1});
    t.push_back({b + 3, b + 4, b + 5});
    for (std::uint32_t j = 0; j < 3; ++j) {
        const std::uint32_t i = (j + 1) % 3;
        t.push_back({b + j, b + i, b + 3 + i});
        t.push_back({b + j, b + 3 + i, b + 3 + j});
    }
}

// Two unit directions across the unit direction u, right-handed with it.
std::pair<Vec3, Vec3> across(const Vec3& u) {
    // u times the axis it is least along.
    const double x = std::abs(u[0]), y = std::abs(u[1]), z = std::abs(u[2]);
    const int m = x <= y && x <= z ? 0 : y <= z ? 1 : 2;
    Vec3 e1{0, 0, 0};
    e1[(m + 1) % 3] = u[(m + 2) % 3];
    e1[(m + 2) % 3] = -u[(m + 1) % 3];
    const double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    for (double& c : e1) c /= l1;
    return {e1, {u[1] * e1[2] - u[2] * e1[1], u[2] * e1[0] - u[0] * e1[2], u[0] * e1[1] - u[1] * e1[0]}};
}

Vec3 unit(const Vec3& d) {
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return {d[0] / l, d[1] / l, d[2] / l};
}

void add_needle(std::vector<Vec3>& v, std::vector<Triangle>& t, const Vec3& p, const Vec3& q, double radius) {
    const Vec3 d{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const auto [e1, e2] = across(unit(d));
    std::array<Vec3, 3> base;
    for (int j = 0; j < 3; ++j) {
        const double c = radius * std::cos(kTurn * j / 3), s = radius * std::sin(kTurn * j / 3);
        base[j] = {p[0] + c * e1[0] + s * e2[0], p[1] + c * e1[1] + s * e2[1], p[2] + c * e1[2] + s * e2[2]};
    }
    add_prism(v, t, base, d);
}

// A double cone with apexes p and q over a circle of radius r about their midpoint, across p - q.
void add_cone_about(std::vector<Vec3>& v, std::vector<Triangle>& t, std::uint32_t n, const Vec3& p, const Vec3& q,
                    double r) {
    const Vec3 m{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
    const auto frame = across(unit({q[0] - p[0], q[1] - p[1], q[2] - p[2]}));
    const Vec3 e1 = frame.first, e2 = frame.second;
    add_cone(v, t, n, p, q, [&](std::uint32_t, double a) {
        const double c = r * std::cos(a), s = r * std::sin(a);
        return Vec3{m[0] + c * e1[0] + s * e2[0], m[1] + c * e1[1] + s * e2[1], m[2] + c * e1[2] + s * e2[2]};
    });
}

Rim circle(double r, double z = 0.0, double turn = 0.0) {
    return [=](std::uint32_t, double a) { return Vec3{r * std::cos(a + turn), r * std::sin(a + turn), z}; };
}

Rim pushed(std::function<double(std::uint32_t)> r) {
    return [r](std::uint32_t k, double a) { return Vec3{r(k) * std::cos(a), r(k) * std::sin(a), 0.0}; };
}

// The rim of radius 500 with its point `at` replaced.
Rim one_moved(std::uint32_t at, Vec3 to) {
    return [at, to](std::uint32_t k, double a) { return k == at ? to : Vec3{500 * std::cos(a), 500 * std::sin(a), 0.0}; };
}

// The busy-fan tables at the origin unturned (where exact coincidences stay exact) and turned at each
// of kPlacements.
struct BusyPlacement {
    bool turn;
    Placement at;
};
const BusyPlacement kBusyPlacements[] = {
    {false, kPlacements[0]}, {true, kPlacements[0]}, {true, kPlacements[1]}, {true, kPlacements[2]}};

std::string busy_name(const char* name, const BusyPlacement& at) {
    return placed_name(name, at.at) + (at.turn ? " turned" : " unturned");
}

TEST(MeshValidate, CrossingPairsOfBusyFansAboutTheirApexLineMatchAllPairs) {
    // Double cones of 255 to 600 rim points (busy fans, either side of 256 faces), rims pushed in and out, apex
    // lines near or through rim corners and edges, fans folded across that line, and needles, boxes and
    // other cones crossing them by the apexes, across the apex line and across the rim; two cones on
    // one apex line; nearly flat cones whose top and bottom fans truly cross. A search that joins fans by
    // their angles about a line, or parts near-coplanar faces by a plane, must find the same pairs once.
    struct Case {
        const char* name;
        std::uint32_t n;
        Vec3 top, bottom;
        Rim rim;
        std::function<void(std::vector<Vec3>&, std::vector<Triangle>&)> more;
        std::size_t at_least;
        double gap = 1.0;  // the finest height the crossings rest on (not asserted where rounding hides it)
    };
    const auto none = [](std::vector<Vec3>&, std::vector<Triangle>&) {};
    const auto needle = [](Vec3 p, Vec3 q, double radius = 0.5) {
        return [=](std::vector<Vec3>& v, std::vector<Triangle>& t) { add_needle(v, t, p, q, radius); };
    };
    const auto box = [](Vec3 lo, Vec3 hi) {
        return [=](std::vector<Vec3>& v, std::vector<Triangle>& t) { add_box(v, t, lo, hi); };
    };
    // A needle through the fan around apex a, from above it on one side to below it on the other.
    const auto by_apex = [](Vec3 a) {
        return [=](std::vector<Vec3>& v, std::vector<Triangle>& t) {
            add_needle(v, t, {a[0] - 20, a[1] + 1, a[2] + 10}, {a[0] + 20, a[1] + 1, a[2] - 30}, 0.3);
        };
    };
    const auto five = [](std::uint32_t k) {
        return k == 0 ? 650.0 : k == 3 ? 200.0 : k == 50 ? 499.0 : k == 51 ? 650.0 : k == 120 ? 480.0
               : k == 200 ? 900.0 : 500.0;
    };
    const Vec3 edge_middle{250 * (1 + std::cos(kTurn / 256)), 250 * std::sin(kTurn / 256), 0.0};
    // A rim point folded over its neighbour to the middle of the next face and lowered below the
    // bottom fan there: across nearly flat fans a top face then crosses a bottom face and another top face.
    const auto folded = [](double gap) {
        return [gap](std::uint32_t k, double a) {
            const double b = k == 40 ? a + 1.5 * kTurn / 256 : a, r = k == 40 ? 480.0 : 500.0;
            return Vec3{r * std::cos(b), r * std::sin(b), k == 40 ? -0.3 * gap : 0.0};
        };
    };
    const auto flat_folded = [&](const char* name, double gap) {
        return Case{name, 256, {0, 0, gap / 2}, {0, 0, -gap / 2}, folded(gap), none, 3, gap};
    };
    // A busy double cone about the line from the top apex (0, 0, 100) through p, its apexes on that
    // line before the top apex and beyond p.
    const auto spindle = [](Vec3 p) {
        return [=](std::vector<Vec3>& v, std::vector<Triangle>& t) {
            const Vec3 d{p[0], p[1], p[2] - 100};
            add_cone_about(v, t, 256, {-0.3 * d[0], -0.3 * d[1], 100 - 0.3 * d[2]},
                           {1.5 * d[0], 1.5 * d[1], 100 + 1.5 * d[2]}, 150);
        };
    };
    // A second cone about the apex line of the first.
    const auto second = [](std::uint32_t n, double h, double r, double turn, double bottom = 0.0) {
        return [=](std::vector<Vec3>& v, std::vector<Triangle>& t) {
            add_cone(v, t, n, {0, 0, h}, {0, 0, bottom == 0.0 ? -h : bottom}, circle(r, 0.0, turn));
        };
    };
    const std::vector<Case> cases{
        {"one point pushed out of a flat cone, a needle across the rim there", 256, {0, 0, 1e-3}, {0, 0, -1e-3},
         pushed([](std::uint32_t k) { return k == 37 ? 900.0 : 500.0; }),
         needle({400 * std::cos(kTurn * 37 / 256), 400 * std::sin(kTurn * 37 / 256), -5},
                {1000 * std::cos(kTurn * 37 / 256), 1000 * std::sin(kTurn * 37 / 256), 5}),
         16},
        {"five points pushed in and out, a box across the rim", 300, {0, 0, 80}, {0, 0, -80}, pushed(five),
         box({470, -20, -10}, {560, 20, 10}), 36},
        {"twenty points pushed out, a needle by the top apex", 600, {0, 0, 40}, {0, 0, -40},
         pushed([](std::uint32_t k) { return k % 30 == 7 ? 560.0 + 17 * (k % 11) : 500.0; }), by_apex({0, 0, 40}), 16},
        {"every third point pushed out, a needle across the apex line", 400, {0, 0, 80}, {0, 0, -80},
         pushed([](std::uint32_t k) { return k % 3 == 0 ? 560.0 : 500.0; }), needle({-700, 3, 20}, {700, -3, 25}), 12},
        {"points pushed in and out in turn, a tilted busy cone through the top apex", 257, {0, 0, 60}, {0, 0, -60},
         pushed([](std::uint32_t k) { return k % 2 ? 430.0 : 500.0; }),
         [](std::vector<Vec3>& v, std::vector<Triangle>& t) {
             add_cone_about(v, t, 256, {-80, 10, 30}, {80, -10, 110}, 40);
         },
         500},
        {"255 rim points, a needle by the top apex", 255, {0, 0, 50}, {0, 0, -50}, pushed(five), by_apex({0, 0, 50}), 10},
        {"256 rim points, a needle by the bottom apex", 256, {0, 0, 50}, {0, 0, -50}, pushed(five),
         needle({-20, 1, -60}, {20, 1, -20}, 0.3), 10},
        // The apex line through a rim point pulled onto it, and within 1e-12 of it.
        {"the apex line through a rim point", 256, {40, 0, 100}, {-40, 0, -100}, one_moved(0, {0, 0, 0}),
         by_apex({40, 0, 100}), 16},
        {"the apex line 1e-12 from a rim point", 256, {40, 0, 100}, {-40, 0, -100}, one_moved(0, {0, 5e-10, 0}),
         by_apex({40, 0, 100}), 16},
        {"the apex line 1e-12 from a rim point, a needle along it", 256, {40, 0, 100}, {-40, 0, -100},
         one_moved(100, {-2.5e-10, 4e-10, 0}), needle({44, 0, 110}, {-44, 0, -110}, 1e-2), 500},
        {"every sixteenth rim point 1e-12 from the apex line, a needle round it", 256, {0, 0, 100}, {0, 0, -100},
         pushed([](std::uint32_t k) { return k % 16 == 5 ? 5e-10 : 500.0; }), needle({0, 0, -150}, {0, 0, 150}, 1e-2), 500},
        {"the apex line through a rim corner on the circle", 256, {560, 0, 100}, {440, 0, -100}, circle(500),
         box({480, -15, -8}, {530, 15, 8}), 16},
        {"the apex line through the middle of a rim edge", 256,
         {edge_middle[0] + 60, edge_middle[1], 100}, {edge_middle[0] - 60, edge_middle[1], -100}, circle(500),
         box({480, -5, -8}, {530, 20, 8}), 14},
        // A busy spindle about the line from the top apex through a rim corner (exactly, 1e-12 inside it,
        // through the middle of a rim edge): its fans and the top fan cross about that line.
        {"a spindle on the line from the top apex through a rim corner", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         spindle({500, 0, 0}), 100},
        {"a spindle on the line from the top apex 1e-12 inside a rim corner", 256, {0, 0, 100}, {0, 0, -100},
         one_moved(0, {500 + 5e-10, 0, 0}), spindle({500, 0, 0}), 100},
        {"a spindle on the line from the top apex through the middle of a rim edge", 256, {0, 0, 100}, {0, 0, -100},
         circle(500), spindle(edge_middle), 100},
        // Faces of the fans across the apex line.
        {"a rim point pushed through the apex line", 256, {0, 0, 80}, {0, 0, -80},
         one_moved(10, {-150 * std::cos(kTurn * 10 / 256), -150 * std::sin(kTurn * 10 / 256), 0}),
         needle({-700, 3, 10}, {700, -3, 12}), 24},
        {"the apex line outside the rim, a dented rim", 300, {0, 0, 100}, {1400, 0, -100},
         pushed([](std::uint32_t k) { return k % 50 == 3 ? 250.0 : 500.0; }), needle({-700, 3, 10}, {700, -3, 12}), 12},
        // Needles and boxes about the apex line.
        {"a needle round the apex line through the top apex", 600, {0, 0, 100}, {0, 0, -100}, circle(500),
         needle({0, 0, 50}, {0, 0, 150}, 1e-2), 550},
        {"a needle with an edge on the apex line through the top apex", 300, {0, 0, 100}, {0, 0, -100}, pushed(five),
         [](std::vector<Vec3>& v, std::vector<Triangle>& t) {
             add_prism(v, t, {Vec3{0, 0, 50}, Vec3{0.02, 0, 50}, Vec3{0, 0.02, 50}}, {0, 0, 100});
         },
         70},
        {"a slab across the apex line and the rim", 256, {0, 0, 80}, {0, 0, -80}, pushed(five),
         box({-600, -0.5, -3}, {600, 0.5, 3}), 12},
        // Two cones on one apex line: rims at other angles, at the same angles, 1e-7 apart, and the
        // top apexes at one point (two corners, no line between them).
        {"two cones on one apex line, rims at other angles", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         second(300, 150, 300, 0.0), 1000},
        // At the same angles the faces of the two cones meet only edge to edge: no pair crosses.
        {"two cones on one apex line, rims at the same angles", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         second(256, 150, 300, 0.0), 0},
        {"two cones on one apex line, rims 1e-7 apart", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         second(256, 150, 300, 1e-7), 1000},
        {"two cones on one apex line, the top apexes at one point", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         second(256, 100, 600, kTurn / 512, -40), 500},
        // The top apexes a little apart: near them the fans' faces lie within the rounding of the
        // coordinates of one another at any angle where placed far off and small.
        {"two cones on one apex line, the top apexes 1e-5 apart", 256, {0, 0, 100}, {0, 0, -100}, circle(500),
         second(300, 100 + 1e-5, 600, kTurn / 512, -40), 500},
        {"two cones with the top apexes at one point, a tilted rim, the top fans crossing", 256, {0, 0, 100},
         {0, 0, -100}, circle(500),
         [](std::vector<Vec3>& v, std::vector<Triangle>& t) {
             add_cone(v, t, 300, {0, 0, 100}, {0, 0, -40}, [](std::uint32_t, double a) {
                 return Vec3{600 * std::cos(a), 600 * std::sin(a), 150 * std::cos(a)};
             });
         },
         500},
        // Nearly flat cones, top and bottom fans 1e-9 to 1e-3 apart, a rim point folded so that
        // faces truly cross.
        flat_folded("fans 1e-9 apart, one rim point folded", 1e-9),
        flat_folded("fans 1e-6 apart, one rim point folded", 1e-6),
        flat_folded("fans 1e-3 apart, one rim point folded", 1e-3),
        {"fans 1e-6 apart, the bottom apex over the top fan", 256, {0, 0, 5e-7}, {150, 0, 1e-6}, pushed(five), none, 16,
         1e-6},
    };
    for (const Case& c : cases)
        for (const BusyPlacement& at : kBusyPlacements) {
            SCOPED_TRACE(busy_name(c.name, at));
            std::vector<Vec3> v;
            std::vector<Triangle> t;
            add_cone(v, t, c.n, c.top, c.bottom, c.rim);
            c.more(v, t);
            if (at.turn) turn_and_place(v, at.at.scale, at.at.offset);
            // Heights below a few units of the last place of the coordinates are lost to rounding.
            const double ulp = std::abs(at.at.offset[1]) * 0x1p-52;
            const bool kept = c.gap * at.at.scale > 64 * ulp;
            expect_crossings_of_all_pairs(v, t, kept ? c.at_least : 0);
        }
}

TEST(MeshValidate, CrossingPairsOfRandomBusyFansAboutTheirApexLineMatchAllPairs) {
    // Busy double cones with rims pushed out and in (1, 5, 20 points or a third of them), apexes off the
    // axis with the line between them through or within 1e-12 of a rim point, rim points folded or
    // pushed through that line, fans from 1e-9 to 100 apart, crossed by needles, boxes and other busy
    // cones by the apexes, along and across the apex line and across the rim.
    std::mt19937_64 rng(600);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::size_t crossing = 0;
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        const auto n = static_cast<std::uint32_t>(u(rng) < 0.2 ? 255 + 3 * u(rng) : 256 + 345 * u(rng));
        const auto pick = [&](std::uint32_t below) {
            return std::min(below - 1, static_cast<std::uint32_t>(below * u(rng)));
        };
        const double h = u(rng) < 0.4 ? std::pow(10.0, -9 + 6 * u(rng)) : 1 + 99 * u(rng);
        std::vector<Vec3> rim(n);
        for (std::uint32_t k = 0; k < n; ++k) rim[k] = {500 * std::cos(kTurn * k / n), 500 * std::sin(kTurn * k / n), 0.0};
        const std::uint32_t counts[] = {1, 5, 20, n / 3};
        for (std::uint32_t d = counts[pick(4)]; d-- > 0;) {
            const double by = u(rng) < 0.7 ? 1.02 + 0.8 * u(rng) : 0.2 + 0.78 * u(rng);
            for (double& c : rim[pick(n)]) c *= by;
        }
        // A rim point folded over its neighbour and lowered, or pushed through the axis.
        const double bend = u(rng);
        if (bend < 0.15) {
            const std::uint32_t j = pick(n);
            const double a = kTurn * (j + 1.5) / n;
            rim[j] = {480 * std::cos(a), 480 * std::sin(a), -0.3 * h};
        } else if (bend < 0.3) {
            for (double& c : rim[pick(n)]) c *= -(0.1 + 0.5 * u(rng));
        }
        Vec3 top{0, 0, h}, bottom{0, 0, -h};
        const double apexes = u(rng);
        if (apexes < 0.25) {
            top = {300 * (u(rng) - 0.5), 300 * (u(rng) - 0.5), h};
            bottom = {300 * (u(rng) - 0.5), 300 * (u(rng) - 0.5), -h};
        } else if (apexes < 0.6) {
            // The apex line through rim point j, pulled in or left on the rim, then perhaps moved 1e-12
            // (of the rim's size) off the line.
            const std::uint32_t j = pick(n);
            if (u(rng) < 0.5)
                for (double& c : rim[j]) c *= u(rng);
            const Vec3 s{120 * (u(rng) - 0.5), 120 * (u(rng) - 0.5), h};
            top = {rim[j][0] + s[0], rim[j][1] + s[1], rim[j][2] + s[2]};
            bottom = {rim[j][0] - s[0], rim[j][1] - s[1], rim[j][2] - s[2]};
            if (u(rng) < 0.5) rim[j][0] += 5e-10;
        }
        std::vector<Vec3> v;
        std::vector<Triangle> t;
        add_cone(v, t, n, top, bottom, [&](std::uint32_t k, double) { return rim[k]; });
        const Vec3 line{top[0] - bottom[0], top[1] - bottom[1], top[2] - bottom[2]};
        const auto on_line = [&](double s) {
            return Vec3{bottom[0] + s * line[0], bottom[1] + s * line[1], bottom[2] + s * line[2]};
        };
        const double other = u(rng);
        if (other < 0.15) {
            // By an apex, from above it to below it.
            const Vec3& a = u(rng) < 0.5 ? top : bottom;
            const Vec3 d{40 * (u(rng) - 0.5), 40 * (u(rng) - 0.5), 10 + 20 * u(rng)};
            add_needle(v, t, {a[0] - d[0], a[1] - d[1], a[2] + d[2]}, {a[0] + d[0], a[1] + d[1], a[2] - d[2]},
                       0.01 + u(rng));
        } else if (other < 0.3) {
            // Across the apex line, through it or beside it.
            const Vec3 c = on_line(u(rng)), d{1400 * (u(rng) - 0.5), 1400 * (u(rng) - 0.5), 20 * (u(rng) - 0.5)};
            const double off = u(rng) < 0.5 ? 0.0 : 5 * u(rng);
            add_needle(v, t, {c[0] - d[0], c[1] - d[1] + off, c[2] - d[2]},
                       {c[0] + d[0], c[1] + d[1] + off, c[2] + d[2]}, 0.5);
        } else if (other < 0.45) {
            // Along the apex line, round it, through one apex or both.
            add_needle(v, t, on_line(u(rng) < 0.5 ? 0.25 : -0.2), on_line(1.2), u(rng) < 0.5 ? 1e-2 : 1e-6);
        } else if (other < 0.55) {
            // Across the rim.
            const double a = kTurn * u(rng), w = 5 + 30 * u(rng);
            add_box(v, t, {470 * std::cos(a) - w, 470 * std::sin(a) - w, -5 - 10 * u(rng)},
                    {530 * std::cos(a) + w, 530 * std::sin(a) + w, 5 + 10 * u(rng)});
        } else if (other < 0.7) {
            // A second cone on the apex line, its rim about a point of it.
            const std::uint32_t m = 256 + pick(145);
            const double r = 200 + 400 * u(rng), turn = u(rng) < 0.3 ? 0.0 : u(rng) < 0.5 ? 1e-7 : u(rng);
            const Vec3 c = on_line(0.5 + 0.2 * (u(rng) - 0.5));
            const Vec3 p = on_line(u(rng) < 0.2 ? 1.0 : 1.5 * u(rng)), q = on_line(-0.5 * u(rng));
            add_cone(v, t, m, p, q, [&](std::uint32_t, double a) {
                return Vec3{c[0] + r * std::cos(a + turn), c[1] + r * std::sin(a + turn), c[2]};
            });
        } else if (other < 0.8) {
            // A busy cone tilted through the top apex.
            const Vec3 d{200 * (u(rng) - 0.5), 200 * (u(rng) - 0.5), 200 * (u(rng) - 0.5)};
            add_cone_about(v, t, 256, {top[0] - d[0], top[1] - d[1], top[2] - d[2]}, {top[0] + d[0], top[1] + d[1], top[2] + d[2]},
                           10 + 60 * u(rng));
        }
        const BusyPlacement& at = kBusyPlacements[pick(4)];
        if (at.turn) turn_and_place(v, at.at.scale, at.at.offset);
        const auto mesh = Mesh::make(v, t);
        std::size_t found = 0;
        for (const auto& p : mesh.validate(0).problems) found += p.kind == MeshProblemKind::SelfIntersection;
        crossing += found;
        expect_crossings_of_all_pairs(v, t, 0);
    }
    EXPECT_GT(crossing, 1000u);
}

TEST(MeshRepair, WeldsDropsAndWindsByNesting) {
    EXPECT_EQ(error_of([] { tetra().repair(INFINITY); }), "invalid geometry: tolerance must be finite and >= 0");
    const auto fixed = tetra(true).repair(0);
    EXPECT_GT(fixed.volume(), 0.0);
    EXPECT_EQ(fixed.validate(0).problems.size(), 0u);
    EXPECT_EQ(tetra().repair(0).triangles(), tetra().triangles());

    std::vector<Vec3> v;
    std::vector<Triangle> t;
    add_box(v, t, {0, 0, 0}, {4, 4, 4});
    add_box(v, t, {1, 1, 1}, {2, 2, 2});
    const auto nested = Mesh::make(v, t).repair(0);
    EXPECT_DOUBLE_EQ(nested.volume(), 64.0 - 1.0);

    // Weld, drop the collapsed and duplicate faces and unused vertices, keep rows in order.
    const auto m = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.05, 0, 0}, {9, 9, 9}, {0, 0, 1}},
                              {{0, 1, 2}, {2, 1, 0}, {0, 3, 2}, {3, 1, 5}})
                       .with_face_column("id", make_float64_array({10, 11, 12, 13}))
                       .with_vertex_column("v", make_float64_array({0, 1, 2, 3, 4, 5}));
    const auto r = m.repair(0.1);
    EXPECT_EQ(r.vertices().size(), 4u);
    EXPECT_EQ(r.triangles().size(), 2u);
    EXPECT_EQ(r.face_attributes().column(0)->values<double>()[1], 13.0);
    EXPECT_EQ(r.vertex_attributes().column(0)->values<double>()[3], 5.0);
    EXPECT_EQ(r.triangles()[1], (Triangle{0, 3, 1}));  // wound like its neighbour
    const auto none = Mesh::make(v, {}).repair(0);
    EXPECT_TRUE(none.vertices().empty());
}

// The walk as first written: faces on an edge found by a binary search of all sorted edges.
bool wind_pieces_by_search(const std::vector<Vec3>& vertices, std::vector<Triangle>& triangles) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    std::vector<std::uint8_t> state(triangles.size(), 2);
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        if (triangle_is_degenerate(vertices, triangles[f])) {
            state[f] = 0;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const EdgeKey e = edge_key(triangles[f][k], triangles[f][(k + 1) % 3]);
            edges.emplace_back((std::uint64_t{e.first} << 32) | e.second, static_cast<std::uint32_t>(f));
        }
    }
    std::sort(edges.begin(), edges.end());
    bool one_way = true;
    std::vector<std::vector<std::uint32_t>> closed_pieces;
    for (std::size_t s = 0; s < triangles.size(); ++s) {
        if (state[s] != 2) continue;
        state[s] = 0;
        std::vector<std::uint32_t> queue{static_cast<std::uint32_t>(s)};
        bool closed = true;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t f = queue[q];
            const Triangle& t = triangles[f];
            const Triangle cur = state[f] == 0 ? t : Triangle{t[0], t[2], t[1]};
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t x = cur[k], y = cur[(k + 1) % 3];
                const EdgeKey e = edge_key(x, y);
                const std::uint64_t key = (std::uint64_t{e.first} << 32) | e.second;
                auto lo = std::lower_bound(edges.begin(), edges.end(), std::pair{key, std::uint32_t{0}});
                auto hi = lo;
                while (hi != edges.end() && hi->first == key) ++hi;
                if (hi - lo != 2) {
                    closed = false;
                    continue;
                }
                const std::uint32_t g = lo->second == f ? (lo + 1)->second : lo->second;
                bool same = false;
                for (int m = 0; m < 3; ++m)
                    if (triangles[g][m] == x && triangles[g][(m + 1) % 3] == y) same = true;
                if (state[g] != 2) {
                    one_way &= (state[g] == 1) == same;
                    continue;
                }
                state[g] = same ? 1 : 0;
                queue.push_back(g);
            }
        }
        if (closed) closed_pieces.push_back(std::move(queue));
    }
    for (std::size_t p = 0; p < triangles.size(); ++p)
        if (state[p] == 1) std::swap(triangles[p][1], triangles[p][2]);
    std::vector<std::vector<Triangle>> shells;
    for (const auto& piece : closed_pieces) {
        auto& tris = shells.emplace_back();
        for (std::uint32_t p : piece) tris.push_back(triangles[p]);
    }
    const auto flips = shells_needing_flip(vertices, shells);
    for (std::size_t i = 0; i < flips.size(); ++i)
        if (flips[i])
            for (std::uint32_t p : closed_pieces[i]) std::swap(triangles[p][1], triangles[p][2]);
    return one_way;
}

TEST(MeshRepair, WindingMatchesTheSearchingWalkOnRandomShells) {
    // Nested and separate boxes, faces turned at random, shuffled, with a degenerate face, a fin
    // on an edge, a missing face and a one-sided piece among the cases.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<Vec3> v;
        std::vector<Triangle> t;
        const int boxes = 1 + trial % 4;
        for (int b = 0; b < boxes; ++b) {
            const double s = trial % 2 ? 1.0 + b : 4.0 - b, o = trial % 2 ? 3.0 * b : 0.5 * b;
            add_box(v, t, {o, o, o}, {o + s, o + s, o + s});
        }
        for (auto& f : t)
            if (rng() % 3 == 0) std::swap(f[1], f[2]);
        std::shuffle(t.begin(), t.end(), rng);
        if (trial % 5 == 1) t.push_back({t[0][0], t[0][1], t[0][0]});
        if (trial % 5 == 2) t.push_back({t[0][0], t[0][1], t[3][2]});
        if (trial % 5 == 3) t.pop_back();
        if (trial % 5 == 4) {
            const auto b = static_cast<std::uint32_t>(v.size());
            v.insert(v.end(), {{9, 0, 0}, {10, 0, 0}, {9, 1, 0}, {10, 1, 0}, {9.5, 0.5, 1}});
            // A strip closed on itself with a half twist.
            for (const Triangle& f : {Triangle{0, 1, 4}, Triangle{1, 3, 4}, Triangle{3, 2, 4}, Triangle{2, 0, 4},
                                      Triangle{0, 3, 1}, Triangle{0, 2, 3}, Triangle{0, 3, 2}})
                t.push_back({b + f[0], b + f[1], b + f[2]});
        }
        std::vector<Triangle> want = t;
        const bool want_ok = wind_pieces_by_search(v, want);
        for (int threads : {1, 4}) {
            tbb::task_arena arena(threads);
            std::vector<Triangle> mine = t;
            const bool ok = arena.execute([&] { return wind_pieces(v, mine); });
            EXPECT_EQ(ok, want_ok) << trial;
            EXPECT_EQ(mine, want) << trial;
        }
    }
}

TEST(BucketEdges, FaceRangesGiveTheBucketsOfOneSortOnAnyThreadCount) {
    // Enough faces for several ranges; a few vertices shared by many faces, repeated corners, and
    // faces left out by the live mask.
    std::mt19937 rng(11);
    const std::uint32_t vertices = 3000;
    std::vector<Triangle> t(70000);
    for (auto& f : t)
        for (auto& c : f) c = rng() % 4 == 0 ? rng() % 8 : rng() % vertices;
    t[5] = {7, 7, 7};
    t[40000] = {3, 9, 3};
    std::vector<std::uint8_t> live(t.size());
    for (auto& l : live) l = rng() % 5 != 0;
    for (const auto& mask : {std::vector<std::uint8_t>{}, live}) {
        std::vector<std::vector<std::uint64_t>> want(vertices);
        for (std::uint32_t f = 0; f < t.size(); ++f) {
            if (!mask.empty() && !mask[f]) continue;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = t[f][k], b = t[f][(k + 1) % 3];
                want[std::min(a, b)].push_back((std::uint64_t{std::max(a, b)} << 32) | f);
            }
        }
        for (auto& bucket : want) std::sort(bucket.begin(), bucket.end());
        for (int threads : {1, 3, 8}) {
            const EdgeBuckets got = tbb::task_arena(threads).execute([&] { return bucket_edges(vertices, t, mask); });
            ASSERT_EQ(got.start.size(), vertices + 1u);
            for (std::uint32_t v = 0; v < vertices; ++v)
                ASSERT_EQ(std::vector<std::uint64_t>(got.entries.begin() + static_cast<std::ptrdiff_t>(got.start[v]),
                                                     got.entries.begin() + static_cast<std::ptrdiff_t>(got.start[v + 1])),
                          want[v])
                    << threads << " " << v;
            EXPECT_EQ(got.start.back(), got.entries.size());
        }
    }
}

TEST(MeshFillHoles, ClosesLoopsWithFans) {
    auto t = cube().triangles();
    t.erase(t.begin(), t.begin() + 2);
    const auto open = Mesh::make(cube().vertices(), t).with_face_column("rock", make_float64_array(std::vector<double>(10, 1)));
    const auto filled = open.fill_holes();
    EXPECT_EQ(filled.triangles().size(), 12u);
    EXPECT_TRUE(filled.closed());
    EXPECT_DOUBLE_EQ(filled.volume(), 1.0);
    EXPECT_TRUE(filled.face_attributes().column(0)->is_null(11));
    EXPECT_FALSE(filled.face_attributes().column(0)->is_null(9));
    // A face column that promised no nulls gets them for the new faces.
    const auto strict = RecordBatch::make(make_schema({Field("rock", float64(), false)}),
                                          {make_float64_array(std::vector<double>(10, 1))});
    const auto refilled = open.with_attributes(open.vertex_attributes(), strict).fill_holes();
    EXPECT_TRUE(refilled.face_attributes().field(0).nullable);
    EXPECT_TRUE(refilled.face_attributes().column(0)->is_null(11));
    const auto one = Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).fill_holes();
    EXPECT_EQ(one.triangles().back(), (Triangle{0, 2, 1}));
    EXPECT_TRUE(one.closed());
    EXPECT_EQ(cube().fill_holes().triangles(), cube().triangles());
    EXPECT_EQ(Mesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).fill_holes().face_attributes().num_rows(), 2);
}

TEST(MeshSection, CutsRingsAndSplitsByFaceRows) {
    const double half[] = {0.5};
    const auto ring = cube().section({0, 0, 0}, {0, 0, 2}, half);
    ASSERT_EQ(ring.feature_count(), 1u);
    EXPECT_EQ(ring.closed(), std::vector<bool>{true});
    EXPECT_EQ(ring.vertices().size(), 8u);
    EXPECT_DOUBLE_EQ(ring.area()[0], 1.0);
    EXPECT_DOUBLE_EQ(ring.length()[0], 4.0);
    EXPECT_EQ(ring.attributes().field(0).name, "offset");
    // Counter-clockwise from above with an upward normal, clockwise with a downward one.
    auto signed_area = [](const Polylines& p) {
        double s = 0;
        const auto& v = p.vertices();
        for (std::size_t j = 0; j < v.size(); ++j) s += v[j][0] * v[(j + 1) % v.size()][1] - v[(j + 1) % v.size()][0] * v[j][1];
        return s / 2;
    };
    EXPECT_GT(signed_area(ring), 0.0);
    const double minus_half[] = {-0.5};
    EXPECT_LT(signed_area(cube().section({0, 0, 0}, {0, 0, -1}, minus_half)), 0.0);
    const double top[] = {1.0}, bottom[] = {0.0}, twice[] = {0.5, 0.5};
    EXPECT_EQ(cube().section({0, 0, 0}, {0, 0, 1}, top).feature_count(), 1u);
    EXPECT_EQ(cube().section({0, 0, 0}, {0, 0, 1}, bottom).feature_count(), 0u);
    EXPECT_EQ(cube().section({0, 0, 0}, {0, 0, 1}, twice).feature_count(), 2u);
    EXPECT_EQ(cube().section({0, 0, 0}, {0, 0, 1}, {}).feature_count(), 0u);

    EXPECT_EQ(error_of([&] { cube().section({0, 0, 0}, {0, 0, 0}, half); }),
              "invalid geometry: origin must be finite and normal finite and non-zero");
    EXPECT_EQ(error_of([&] { cube().section({0, 0, 0}, {1e200, 0, 0}, half); }),
              "invalid geometry: origin must be finite and normal finite and non-zero");
    const double nan[] = {std::nan("")};
    EXPECT_EQ(error_of([&] { cube().section({0, 0, 0}, {0, 0, 1}, nan); }), "invalid geometry: offsets must be finite");
    const auto reserved = cube().with_face_column("offset", make_float64_array(std::vector<double>(12, 0)));
    EXPECT_EQ(error_of([&] { reserved.section({0, 0, 0}, {0, 0, 1}, half); }),
              "invalid geometry: face attribute `offset` is reserved for the section offset");

    // Side faces carry two rock codes: the ring splits into open lines where they change.
    std::vector<double> rock(12, 1.0);
    rock[4] = rock[5] = 2.0;  // the y = 0 side
    const auto split = cube().with_face_column("rock", make_float64_array(rock)).section({0, 0, 0}, {0, 0, 1}, half);
    ASSERT_EQ(split.feature_count(), 2u);
    EXPECT_EQ(split.closed(), (std::vector<bool>{false, false}));
    EXPECT_EQ(split.attributes().field(0).name, "rock");
    EXPECT_DOUBLE_EQ(split.length()[0] + split.length()[1], 4.0);

    // An open strip gives open lines from boundary to boundary.
    const auto strip = Mesh::make({{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}, {{0, 2, 1}, {1, 2, 3}});
    const auto line = strip.section({0, 0, 0}, {0, 0, 1}, half);
    ASSERT_EQ(line.feature_count(), 1u);
    EXPECT_EQ(line.closed(), std::vector<bool>{false});
    EXPECT_DOUBLE_EQ(line.length()[0], 1.0);
}

}  // namespace
}  // namespace orvanta::core
