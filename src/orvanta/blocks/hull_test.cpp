#include "orvanta/blocks/hull.hpp"

#include <gtest/gtest.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

// The hull as first written: every point tested against every face, the face list rebuilt at each
// insertion. Kept here as the reference the faster search must match bit for bit.
using Face = std::array<std::uint32_t, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

struct ReferencePlanes {
    std::vector<double> nx, ny, nz, off;

    void resize(std::size_t n) {
        nx.resize(n);
        ny.resize(n);
        nz.resize(n);
        off.resize(n);
    }
    void set(std::size_t f, const Face& face, std::span<const Vec3> p) {
        const Vec3& a = p[face[0]];
        Vec3 n = cross(sub(p[face[1]], a), sub(p[face[2]], a));
        const double len = norm(n);
        // A zero length gives a NaN plane, which no point sees.
        n = {n[0] / len, n[1] / len, n[2] / len};
        nx[f] = n[0];
        ny[f] = n[1];
        nz[f] = n[2];
        off[f] = dot(n, a);
    }
};

core::Mesh one_face_list_at_a_time(std::span<const Vec3> points) {
    for (const Vec3& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw BlocksError::invalid_mesh("points must be finite");
    if (points.empty()) throw BlocksError::invalid_mesh("no points");
    if (points.size() > std::numeric_limits<std::uint32_t>::max())
        throw BlocksError::invalid_mesh("too many points for one mesh");
    const std::size_t n = points.size();

    // Starting tetrahedron; every search keeps the later point on ties.
    std::size_t f = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (points[i][0] <= points[f][0]) f = i;
    const Vec3& pf = points[f];
    std::size_t e = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = norm(sub(points[i], pf));
        if (d >= best) best = d, e = i;
    }
    const Vec3 fe = sub(points[e], pf);
    std::size_t d = 0;
    best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dist = norm(cross(sub(points[i], pf), fe));
        if (dist >= best) best = dist, d = i;
    }
    const Vec3 m = cross(fe, sub(points[d], pf));
    std::size_t l = 0;
    best = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dist = std::fabs(dot(sub(points[i], pf), m));
        if (dist >= best) best = dist, l = i;
    }
    const double length = norm(fe);
    const double tau = 1e-9 * length;
    const double m_len = norm(m);
    if (length * tau >= m_len) throw BlocksError::invalid_mesh("points are collinear or coplanar");
    const Vec3 unit_m{m[0] / m_len, m[1] / m_len, m[2] / m_len};
    if (std::fabs(dot(unit_m, sub(points[l], pf))) <= tau)
        throw BlocksError::invalid_mesh("points are collinear or coplanar");

    const auto u32 = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
    std::vector<Face> faces{{u32(f), u32(e), u32(d)}, {u32(f), u32(d), u32(l)}, {u32(f), u32(l), u32(e)},
                            {u32(e), u32(l), u32(d)}};
    Vec3 centre{};
    for (std::size_t k : {f, e, d, l})
        for (int a = 0; a < 3; ++a) centre[a] += points[k][a];
    for (int a = 0; a < 3; ++a) centre[a] /= 4.0;
    ReferencePlanes planes;
    planes.resize(4);
    for (std::size_t k = 0; k < 4; ++k) {
        planes.set(k, faces[k], points);
        const Vec3 nk{planes.nx[k], planes.ny[k], planes.nz[k]};
        if (dot(nk, centre) > planes.off[k]) {
            std::swap(faces[k][1], faces[k][2]);
            planes.set(k, faces[k], points);
        }
    }

    std::vector<std::uint8_t> visible;
    std::vector<std::uint64_t> edges, sorted;
    std::vector<Face> next_faces;
    ReferencePlanes next_planes;
    // Each batch of points is first tested in parallel against the faces at its start. Later insertions
    // keep the surviving faces in order ahead of the faces they add, so those tested faces stay a prefix
    // of the list with the very planes tested; a point that saw none of them only needs the faces added
    // since, and the outcome is the one point-by-point insertion gives.
    constexpr std::size_t kBatch = 4096;
    std::vector<std::uint8_t> sees(kBatch);
    std::size_t screened = 0;  // leading faces whose planes the batch was tested against
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kBatch == 0) {
            const std::size_t end = std::min(n, i + kBatch), count = faces.size();
            tbb::parallel_for(tbb::blocked_range<std::size_t>(i, end, 256), [&](const auto& r) {
                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                    const double x = points[k][0], y = points[k][1], z = points[k][2];
                    bool any = false;
                    for (std::size_t f = 0; f < count && !any; ++f)
                        any = planes.nx[f] * x + planes.ny[f] * y + planes.nz[f] * z - planes.off[f] > tau;
                    sees[k - i] = any;
                }
            });
            screened = count;
        }
        const double x = points[i][0], y = points[i][1], z = points[i][2];
        const std::size_t count = faces.size();
        if (!sees[i % kBatch]) {
            bool any = false;
            for (std::size_t k = screened; k < count && !any; ++k)
                any = planes.nx[k] * x + planes.ny[k] * y + planes.nz[k] * z - planes.off[k] > tau;
            if (!any) continue;
        }
        visible.assign(count, 0);
        bool any = false;
        for (std::size_t k = 0; k < count; ++k) {
            const bool v = planes.nx[k] * x + planes.ny[k] * y + planes.nz[k] * z - planes.off[k] > tau;
            visible[k] = v;
            any |= v;
        }
        if (!any) continue;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < screened; ++k) kept += !visible[k];
        screened = kept;
        edges.clear();
        for (std::size_t k = 0; k < count; ++k) {
            if (!visible[k]) continue;
            const Face& fc = faces[k];
            for (int s = 0; s < 3; ++s)
                edges.push_back((std::uint64_t{fc[s]} << 32) | fc[(s + 1) % 3]);
        }
        // Reverse look-ups go through a sorted copy; the listing order alone decides the new faces.
        sorted = edges;
        std::sort(sorted.begin(), sorted.end());
        next_faces.clear();
        next_planes.resize(0);
        next_planes.resize(count + edges.size());
        std::size_t out = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (visible[k]) continue;
            next_faces.push_back(faces[k]);
            next_planes.nx[out] = planes.nx[k];
            next_planes.ny[out] = planes.ny[k];
            next_planes.nz[out] = planes.nz[k];
            next_planes.off[out] = planes.off[k];
            ++out;
        }
        for (std::uint64_t edge : edges) {
            const std::uint64_t reverse = (edge << 32) | (edge >> 32);
            if (std::binary_search(sorted.begin(), sorted.end(), reverse)) continue;
            next_faces.push_back({static_cast<std::uint32_t>(edge >> 32), static_cast<std::uint32_t>(edge), u32(i)});
            next_planes.set(out, next_faces.back(), points);
            ++out;
        }
        next_planes.resize(out);
        std::swap(faces, next_faces);
        std::swap(planes, next_planes);
    }

    std::vector<std::uint32_t> used;
    used.reserve(faces.size() * 3);
    for (const Face& fc : faces) used.insert(used.end(), fc.begin(), fc.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<Vec3> vertices;
    vertices.reserve(used.size());
    for (std::uint32_t k : used) vertices.push_back(points[k]);
    std::vector<core::Triangle> triangles;
    triangles.reserve(faces.size());
    const auto position = [&](std::uint32_t k) {
        return static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), k) - used.begin());
    };
    for (const Face& fc : faces) triangles.push_back({position(fc[0]), position(fc[1]), position(fc[2])});
    try {
        return core::Mesh::make(std::move(vertices), std::move(triangles));
    } catch (const core::CoreError& err) {
        throw BlocksError::invalid_mesh(err.display());
    }
}

void expect_invalid(const std::vector<Vec3>& pts, const std::string& text) {
    try {
        build_convex_hull(pts);
        FAIL() << "no error";
    } catch (const BlocksError& e) {
        EXPECT_EQ(e.kind(), BlocksError::Kind::InvalidMesh);
        EXPECT_EQ(std::string(e.what()), "Invalid mesh: " + text);
    }
}

// Every face's normal points away from the centroid of the vertices.
void expect_outward(const core::Mesh& m) {
    Vec3 c{};
    for (const Vec3& v : m.vertices())
        for (int a = 0; a < 3; ++a) c[a] += v[a] / static_cast<double>(m.vertices().size());
    for (std::size_t t = 0; t < m.triangles().size(); ++t) {
        const auto k = m.triangle_corners(t);
        const Vec3 e1{k[1][0] - k[0][0], k[1][1] - k[0][1], k[1][2] - k[0][2]};
        const Vec3 e2{k[2][0] - k[0][0], k[2][1] - k[0][1], k[2][2] - k[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        EXPECT_GT(n[0] * (k[0][0] - c[0]) + n[1] * (k[0][1] - c[1]) + n[2] * (k[0][2] - c[2]), 0.0) << t;
    }
}

TEST(ConvexHull, CubeCornersInteriorRepeatsAndFacePoints) {
    std::vector<Vec3> pts{{0.5, 0.5, 0.5}};  // interior, first
    for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    pts.push_back({1, 1, 1});          // a corner again
    pts.push_back({0.5, 0.5, 1.0});    // on a face
    pts.push_back({0.5, 0.5, 1 + 1e-12});  // within the tolerance of a face
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_EQ(m.vertices().size(), 8u);
    EXPECT_EQ(m.triangles().size(), 12u);
    EXPECT_TRUE(m.closed());
    EXPECT_NEAR(m.volume(), 1.0, 1e-15);
    expect_outward(m);
    // Vertices are the used points in ascending input order: corner 0 first, not the later copy of (1,1,1).
    EXPECT_EQ(m.vertices()[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(m.vertices()[7], (Vec3{1, 1, 1}));
}

TEST(ConvexHull, RandomCloudIsClosedOutwardAndHoldsEveryPoint) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts(2000);
    for (auto& p : pts) p = {g(rng), g(rng), 3 * g(rng)};
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_TRUE(m.closed());
    EXPECT_GT(m.volume(), 0.0);
    expect_outward(m);
    EXPECT_EQ(m.vertices().size(), m.triangles().size() / 2 + 2);  // Euler for a triangulated sphere
}

TEST(ConvexHull, Failures) {
    const double nan = std::nan("");
    expect_invalid({{0, 0, nan}}, "points must be finite");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, INFINITY, 0}, {0, 0, 1}}, "points must be finite");
    expect_invalid({}, "no points");
    expect_invalid({{0, 0, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.3, 0.2, 0}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, "points are collinear or coplanar");
    expect_invalid({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-12}}, "points are collinear or coplanar");
}

// Within the tolerance, the faces a point of a slab this thin sees fall apart into patches, and each
// insertion then made more faces than the last until memory ran out. (Other seeds stop short of that
// and keep their many faces.)
TEST(ConvexHull, ThinSlabFailsAsFlatWithoutRunningAway) {
    for (const std::uint64_t seed : {0, 1, 3}) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Vec3> pts(400);
        for (auto& p : pts) p = {u(rng), u(rng), 1e-7 * u(rng)};
        SCOPED_TRACE(seed);
        expect_invalid(pts, "points are collinear or coplanar");
    }
}

void expect_same_hull(const std::vector<Vec3>& pts, const char* name) {
    const core::Mesh want = one_face_list_at_a_time(pts);
    const core::Mesh got = build_convex_hull(pts);
    ASSERT_EQ(got.vertices().size(), want.vertices().size()) << name;
    ASSERT_EQ(got.triangles().size(), want.triangles().size()) << name;
    EXPECT_TRUE(got.vertices() == want.vertices()) << name;
    EXPECT_TRUE(got.triangles() == want.triangles()) << name;
}

std::vector<Vec3> on_sphere(std::size_t n, std::uint64_t seed, double noise = 0.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    std::vector<Vec3> pts(n);
    for (auto& p : pts) {
        const Vec3 d{g(rng), g(rng), g(rng)};
        const double r = (1.0 + noise * g(rng)) / norm(d);
        p = {d[0] * r, d[1] * r, d[2] * r};
    }
    return pts;
}

// The faster search against the reference on clouds whose points mostly lie on the hull, in random and
// in sweeping order, with coplanar and repeated points and points within the tolerance of the surface.
TEST(ConvexHull, SameFacesInTheSameOrderAsTestingEveryFace) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    {
        const std::vector<Vec3> pts = on_sphere(8000, 3);
        expect_same_hull(pts, "sphere");
        std::vector<Vec3> swept = pts;
        std::sort(swept.begin(), swept.end(), [](const Vec3& a, const Vec3& b) { return a[2] < b[2]; });
        expect_same_hull(swept, "sphere swept by height");
    }
    // Noise of a few tolerances: many points sit within the tolerance band of a face.
    expect_same_hull(on_sphere(8000, 4, 3e-9), "sphere within the tolerance");
    {
        std::vector<Vec3> pts(100000);
        for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
        expect_same_hull(pts, "box");
        for (auto& p : pts) p = {p[0] * 1e3 + 4.5e5, p[1] * 1e3 + 6.9e6, p[2] * 50.0 + 1200.0};
        expect_same_hull(pts, "box far from the origin");
    }
    {
        // A grid on the faces of a box and through it: coplanar points everywhere, corners last.
        std::vector<Vec3> pts;
        for (int i = 0; i <= 20; ++i)
            for (int j = 0; j <= 20; ++j)
                for (int k = 0; k <= 20; ++k) pts.push_back({i * 0.05, j * 0.1, k * 0.025});
        std::shuffle(pts.begin(), pts.end(), rng);
        expect_same_hull(pts, "grid");
    }
    {
        // Repeats of hull points, and a cylinder whose caps and side hold many coplanar points.
        std::vector<Vec3> pts = on_sphere(3000, 5);
        for (std::size_t k = 0; k < 3000; k += 3) pts.push_back(pts[k]);
        for (int k = 0; k < 4000; ++k) {
            const double a = 6.283185307179586 * (k % 200) / 200;
            pts.push_back({std::cos(a), std::sin(a), double(k / 200 % 2) * 2.0 + 0.5});
        }
        std::shuffle(pts.begin(), pts.end(), rng);
        expect_same_hull(pts, "repeats and a cylinder");
    }
    {
        // A thin slab: the cloud is nearly flat, so many faces are nearly parallel.
        std::vector<Vec3> pts(30000);
        for (auto& p : pts) p = {u(rng), u(rng), 1e-3 * u(rng)};
        expect_same_hull(pts, "slab");
    }
    // Enough points on the hull that the face list is compacted, and the index numbers its faces anew,
    // after the index has reached its final depth.
    expect_same_hull(on_sphere(20000, 6), "sphere past the last refinement");
}

// Clouds so small that the normal of a face underflows: its plane is not finite, no point sees it, and
// every point looks at it.
TEST(ConvexHull, FaceWithoutAPlaneAsTestingEveryFace) {
    for (const auto& [scale, seed] : {std::pair{1.5e-79, 14}, {7e-80, 15}, {6e-80, 15}}) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Vec3> pts(3000);
        for (auto& p : pts) p = {scale * u(rng), scale * u(rng), scale * u(rng)};
        SCOPED_TRACE(scale);
        expect_same_hull(pts, "tiny box");
    }
}

}  // namespace
}  // namespace orvanta::blocks
