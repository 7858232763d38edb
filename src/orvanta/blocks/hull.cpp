#include "orvanta/blocks/hull.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvanta/blocks/error.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;
using Face = std::array<std::uint32_t, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Face planes kept column-wise so that the visibility pass over all faces stays a tight loop.
struct Planes {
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

}  // namespace

core::Mesh build_convex_hull(std::span<const Vec3> points) {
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
    Planes planes;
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
    Planes next_planes;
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

}  // namespace orvanta::blocks
