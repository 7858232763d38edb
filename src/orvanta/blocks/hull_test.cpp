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

core::Mesh one_face_list_at_a_time(std::span<const Vec3> input) {
    const std::span<const Vec3> points = input;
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

    // Planes and tests on the points less the middle of their box.
    Vec3 low = points[0], high = points[0];
    for (const Vec3& p : points)
        for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], p[a]), high[a] = std::max(high[a], p[a]);
    const Vec3 middle{(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2};
    std::vector<Vec3> shifted(n);
    for (std::size_t k = 0; k < n; ++k) shifted[k] = sub(points[k], middle);
    const std::span<const Vec3> at = shifted;

    const auto u32 = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
    std::vector<Face> faces{{u32(f), u32(e), u32(d)}, {u32(f), u32(d), u32(l)}, {u32(f), u32(l), u32(e)},
                            {u32(e), u32(l), u32(d)}};
    Vec3 centre{};
    for (std::size_t k : {f, e, d, l})
        for (int a = 0; a < 3; ++a) centre[a] += at[k][a];
    for (int a = 0; a < 3; ++a) centre[a] /= 4.0;
    ReferencePlanes planes;
    planes.resize(4);
    for (std::size_t k = 0; k < 4; ++k) {
        planes.set(k, faces[k], at);
        const Vec3 nk{planes.nx[k], planes.ny[k], planes.nz[k]};
        if (dot(nk, centre) > planes.off[k]) {
            std::swap(faces[k][1], faces[k][2]);
            planes.set(k, faces[k], at);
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
                    const double x = at[k][0], y = at[k][1], z = at[k][2];
                    bool any = false;
                    for (std::size_t f = 0; f < count && !any; ++f)
                        any = planes.nx[f] * x + planes.ny[f] * y + planes.nz[f] * z - planes.off[f] > tau;
                    sees[k - i] = any;
                }
            });
            screened = count;
        }
        const double x = at[i][0], y = at[i][1], z = at[i][2];
        const std::size_t count = faces.size();
        if (!sees[i % kBatch]) {
            bool any = false;
            for (std::size_t k = screened; k < count && !any; ++k)
                any = planes.nx[k] * x + planes.ny[k] * y + planes.nz[k] * z - planes.off[k] > tau;
            if (!any) continue;
        }
        visible.assign(count, 0);
        bool any = false;
        const auto corner = [&](std::size_t k) {
            return faces[k][0] == i || faces[k][1] == i || faces[k][2] == i;
        };
        const auto value = [&](std::size_t k) {
            return planes.nx[k] * x + planes.ny[k] * y + planes.nz[k] * z - planes.off[k];
        };
        for (std::size_t k = 0; k < count; ++k) {
            const bool v = !corner(k) && value(k) > tau;
            visible[k] = v;
            any |= v;
        }
        if (!any) continue;
        // A face the point lies above within the tolerance is visible too when, across a horizon edge, its
        // far corner stands above the new face there by more than the tolerance.
        for (bool grew = true; grew;) {
            grew = false;
            sorted.clear();
            for (std::size_t k = 0; k < count; ++k)
                if (visible[k])
                    for (int s = 0; s < 3; ++s)
                        sorted.push_back((std::uint64_t{faces[k][s]} << 32) | faces[k][(s + 1) % 3]);
            std::sort(sorted.begin(), sorted.end());
            const auto listed = [&](std::uint32_t a, std::uint32_t b) {
                return std::binary_search(sorted.begin(), sorted.end(), (std::uint64_t{a} << 32) | b);
            };
            std::vector<std::size_t> taken;
            for (std::size_t k = 0; k < count; ++k) {
                if (visible[k] || corner(k) || !(value(k) > 0.0)) continue;
                for (int s = 0; s < 3; ++s) {
                    const std::uint32_t a = faces[k][s], b = faces[k][(s + 1) % 3], r = faces[k][(s + 2) % 3];
                    if (!listed(b, a) || listed(a, b)) continue;
                    ReferencePlanes one;
                    one.resize(1);
                    one.set(0, {b, a, u32(i)}, at);
                    if (one.nx[0] * at[r][0] + one.ny[0] * at[r][1] + one.nz[0] * at[r][2] - one.off[0] > tau) {
                        taken.push_back(k);
                        break;
                    }
                }
            }
            for (std::size_t k : taken) visible[k] = 1;
            grew = !taken.empty();
        }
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
            next_planes.set(out, next_faces.back(), at);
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

void expect_no_repeated_corner(const core::Mesh& m) {
    for (const core::Triangle& t : m.triangles())
        ASSERT_TRUE(t[0] != t[1] && t[1] != t[2] && t[2] != t[0]) << t[0] << " " << t[1] << " " << t[2];
}

// Slabs a thousand and a hundred tolerances thick. A point just above a wide face beside a sliver left
// folds that added up until points saw faces apart from one another, and each insertion then made more
// faces than the last until memory ran out: these were refused as flat. Now they are built; a slab whose
// faces still run away is named too thin rather than flat, as it spans space by far more than the
// tolerance.
TEST(ConvexHull, ThinSlabsBuiltOrNamedTooThin) {
    for (const auto& [thickness, seed, builds] : {std::tuple{1e-6, 0, true}, {1e-6, 1, true}, {1e-6, 2, true},
                                                  {1e-7, 0, false}}) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Vec3> pts(400);
        for (auto& p : pts) p = {u(rng), u(rng), thickness * u(rng)};
        SCOPED_TRACE(::testing::Message() << thickness << " seed " << seed);
        if (!builds) {
            expect_invalid(pts, "the cloud is too thin for the hull's tolerance");
            continue;
        }
        const core::Mesh m = build_convex_hull(pts);
        EXPECT_TRUE(m.closed());
        expect_no_repeated_corner(m);
        expect_outward(m);
        EXPECT_GT(m.volume(), 0.0);
        expect_same_hull(pts, "slab");
    }
}

// A 10 cm cloud at projected coordinates: planes formed from the coordinates themselves rounded by
// more than the tolerance, listing inner points as vertices and faces with a repeated corner. Its
// points lie on a grid of 2^-24 so that the translate is exact: the hull is then the same.
TEST(ConvexHull, SmallCloudFarFromTheOriginAsAtTheOrigin) {
    std::mt19937_64 rng(10);
    std::uniform_int_distribution<int> u(0, 1677721);  // 0.1 m in steps of 2^-24
    std::vector<Vec3> near(3000), far(3000);
    const Vec3 shift{500000.0, 7000000.0, 300.0};
    for (std::size_t k = 0; k < near.size(); ++k) {
        for (int a = 0; a < 3; ++a) near[k][a] = std::ldexp(double(u(rng)), -24);
        for (int a = 0; a < 3; ++a) far[k][a] = near[k][a] + shift[a];
    }
    const core::Mesh at_origin = build_convex_hull(near), away = build_convex_hull(far);
    expect_no_repeated_corner(away);
    EXPECT_TRUE(away.closed());
    EXPECT_TRUE(away.triangles() == at_origin.triangles());
    ASSERT_EQ(away.vertices().size(), at_origin.vertices().size());
    for (std::size_t k = 0; k < away.vertices().size(); ++k)
        for (int a = 0; a < 3; ++a) ASSERT_EQ(away.vertices()[k][a], at_origin.vertices()[k][a] + shift[a]);
    expect_same_hull(far, "far from the origin");
}

// The deepest fold between neighbouring faces: how far a face's far corner stands above its neighbour.
double deepest_fold(const core::Mesh& m) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    const auto& t = m.triangles();
    for (std::uint32_t f = 0; f < t.size(); ++f)
        for (int s = 0; s < 3; ++s)
            edges.push_back({(std::uint64_t{t[f][s]} << 32) | t[f][(s + 1) % 3], t[f][(s + 2) % 3]});
    std::sort(edges.begin(), edges.end());
    double deepest = -INFINITY;
    for (std::uint32_t f = 0; f < t.size(); ++f) {
        const auto k = m.triangle_corners(f);
        Vec3 n = cross(sub(k[1], k[0]), sub(k[2], k[0]));
        const double len = norm(n);
        n = {n[0] / len, n[1] / len, n[2] / len};
        for (int s = 0; s < 3; ++s) {
            const std::uint64_t reverse = (std::uint64_t{t[f][(s + 1) % 3]} << 32) | t[f][s];
            const auto it = std::lower_bound(edges.begin(), edges.end(), std::pair{reverse, std::uint32_t{0}});
            if (it == edges.end() || it->first != reverse) continue;
            deepest = std::max(deepest, dot(n, sub(m.vertices()[it->second], k[0])));
        }
    }
    return deepest;
}

std::vector<Vec3> on_dented_body(std::size_t n, std::uint64_t seed) {
    std::vector<Vec3> pts = on_sphere(n, seed);
    for (auto& p : pts) {
        const double r = 10 * (1 + 0.2 * std::sin(3 * p[0]) * std::sin(3 * p[1]) * std::sin(3 * p[2]));
        p = {p[0] * r, p[1] * r, p[2] * r};
    }
    return pts;
}

// On a dented body the hull bridges each dent with long slivers beside wide faces. A point just above a
// wide face, within the tolerance, left it folded against the new sliver by many tolerances; the folds
// added up until points saw faces apart from one another and the faces ran away (at 600,000 points).
TEST(ConvexHull, NoFoldDeeperThanTheToleranceOnADentedBody) {
    const std::vector<Vec3> pts = on_dented_body(100000, 1);
    const core::Mesh m = build_convex_hull(pts);
    EXPECT_TRUE(m.closed());
    expect_no_repeated_corner(m);
    EXPECT_EQ(m.vertices().size(), m.triangles().size() / 2 + 2);
    Vec3 lo = pts[0], hi = pts[0];
    for (const Vec3& p : pts)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    EXPECT_LE(deepest_fold(m), 1e-9 * norm(sub(hi, lo)));  // the tolerance is 1e-9 of a shorter span
    expect_same_hull(on_dented_body(6000, 2), "dented body");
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
// every point looks at it. The faces then left open are refused, not returned as a hull.
TEST(ConvexHull, FaceWithoutAPlaneLeavesNoOpenHull) {
    for (const auto& [scale, seed] : {std::pair{1.5e-79, 14}, {7e-80, 15}, {6e-80, 15}}) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Vec3> pts(3000);
        for (auto& p : pts) p = {scale * u(rng), scale * u(rng), scale * u(rng)};
        SCOPED_TRACE(scale);
        expect_invalid(pts, "the cloud is too thin or too small for the hull's tolerance");
    }
}

}  // namespace
}  // namespace orvanta::blocks
