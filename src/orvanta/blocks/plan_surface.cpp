/*
 * Builds a triangulated surface over scattered points and measures points against surfaces. Points
 * are checked and triangulated by plan position, the triangles become a mesh, and a SurfaceGrid
 * over that mesh answers elevation lookups. Residuals use the same path twice: once for all
 * points, to learn which are joined by an edge, and again for the neighbours of each point. The
 * loops over points run in parallel, with each item writing only its own output slot.
 */
#include "orvanta/blocks/plan_surface.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/surface_grid.hpp"
#include "orvanta/blocks/triangulation.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Triangle t owns half-edges 3t to 3t + 2, and the step wraps inside it: 4 goes to 5, and 5 back
// to 3.
constexpr std::uint32_t plan_surface_next_edge(std::uint32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }

// Items run concurrently and in no fixed order, so item must not write anything that another index
// reads or writes.
template <class F>
void parallel_items(std::size_t n, std::size_t grain, F&& item) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) item(i);
    });
}


// The checks and the triangulation shared by the surface and its residuals.
Delaunay plan_triangulation(std::span<const Vec3> points) {
    // The elevation is checked too, although the triangulation sees only x and y, because it goes
    // into the mesh and the estimates.
    for (const Vec3& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw BlocksError::invalid_mesh("points must be finite");
    std::vector<double> xy(2 * points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        xy[2 * i] = points[i][0];
        xy[2 * i + 1] = points[i][1];
    }
    Delaunay d = delaunay(xy);
    // A failed run is reported with its own reason before the empty result is read as points on
    // one line.
    if (d.failure)
        throw BlocksError::invalid_mesh(std::string("plan coordinates out of the triangulation's range: ") +
                                        failure_name(*d.failure));
    if (d.triangles.empty()) throw BlocksError::invalid_mesh("a surface needs three points not on one line in plan");
    return d;
}

// The vertices are copied in input order because the triangles hold point indices. A CoreError is
// rethrown as a BlocksError.
core::Mesh surface_mesh(std::span<const Vec3> points, const Delaunay& d) {
    std::vector<core::Triangle> triangles(d.triangles.size() / 3);
    for (std::size_t t = 0; t < triangles.size(); ++t)
        triangles[t] = {d.triangles[3 * t], d.triangles[3 * t + 1], d.triangles[3 * t + 2]};
    try {
        return core::Mesh::make(std::vector<Vec3>(points.begin(), points.end()), std::move(triangles));
    } catch (const core::CoreError& e) {
        throw BlocksError::core(e);
    }
}

// Solves the 3 x 3 system by LU with partial pivoting; none on a zero pivot.
std::optional<std::array<double, 3>> solve3(std::array<std::array<double, 3>, 3> a, std::array<double, 3> b) {
    for (int k = 0; k < 3; ++k) {
        // Taking the largest remaining entry of the column as pivot keeps each elimination factor
        // at 1 or below in size.
        int p = k;
        for (int r = k + 1; r < 3; ++r)
            if (std::fabs(a[r][k]) > std::fabs(a[p][k])) p = r;
        // Only an exact zero is refused. A nearly singular system goes on and can give a
        // non-finite answer, which the caller has to check.
        if (a[p][k] == 0.0) return std::nullopt;
        std::swap(a[k], a[p]);
        std::swap(b[k], b[p]);
        for (int r = k + 1; r < 3; ++r) {
            const double f = a[r][k] / a[k][k];
            for (int c = k; c < 3; ++c) a[r][c] -= f * a[k][c];
            b[r] -= f * b[k];
        }
    }
    std::array<double, 3> x{};
    // Back substitution starts at the last unknown, since each row needs the ones after it.
    for (int k = 2; k >= 0; --k) {
        double s = b[k];
        for (int c = k + 1; c < 3; ++c) s -= a[k][c] * x[c];
        x[k] = s / a[k][k];
    }
    return x;
}

// Tries the neighbours' own surface first. If that cannot be built or does not cover p, it fits a
// plane with weights of one over the squared plan distance, and falls back to the weighted mean.
// No neighbour may share p's plan position, as its weight would be infinite.
double estimate_from_neighbours(const Vec3& p, std::span<const Vec3> neighbours) {
    try {
        const Delaunay d = plan_triangulation(neighbours);
        const SurfaceGrid grid(surface_mesh(neighbours, d));
        if (const auto z = grid.elevation_at(p[0], p[1])) return *z;
    } catch (const Error&) {
        // No surface of the neighbours: the fallback below.
    }
    double sw = 0, swz = 0;
    std::array<std::array<double, 3>, 3> a{};
    std::array<double, 3> b{};
    for (const Vec3& q : neighbours) {
        // Offsets are taken from p, so the constant term of the fitted plane is directly the
        // elevation at p.
        const double dx = q[0] - p[0], dy = q[1] - p[1];
        const double w = 1.0 / (dx * dx + dy * dy);
        sw += w;
        swz += w * q[2];
        a[0][0] += w;
        a[0][1] += w * dx;
        a[0][2] += w * dy;
        a[1][1] += w * dx * dx;
        a[1][2] += w * dx * dy;
        a[2][2] += w * dy * dy;
        b[0] += w * q[2];
        b[1] += w * dx * q[2];
        b[2] += w * dy * q[2];
    }
    // Only the upper half of the symmetric matrix was summed, and solve3 reads all of it.
    a[1][0] = a[0][1];
    a[2][0] = a[0][2];
    a[2][1] = a[1][2];
    const double mean = swz / sw;
    // A plane has three unknowns, so fewer than three neighbours go straight to the mean, as do a
    // zero pivot and a non-finite solution.
    if (neighbours.size() >= 3)
        if (const auto x = solve3(a, b); x && std::isfinite((*x)[0])) return (*x)[0];
    return mean;
}

}  // namespace

core::Mesh build_plan_surface(std::span<const Vec3> points) { return surface_mesh(points, plan_triangulation(points)); }

std::vector<double> plan_surface_residuals(std::span<const Vec3> points) {
    const Delaunay d = plan_triangulation(points);
    const SurfaceGrid grid(surface_mesh(points, d));
    // Each edge lands once in the list of each of its ends, in half-edge order.
    const std::size_t n = points.size();
    const auto& V = d.triangles;
    // Neighbour lists are stored end to end, with those of point i at offsets[i] up to offsets[i +
    // 1]. Counts go one slot to the right so that the running sum turns them into start positions.
    std::vector<std::uint64_t> offsets(n + 1, 0);
    for (std::uint32_t h = 0; h < V.size(); ++h) {
        ++offsets[V[h] + 1];
        // An inner edge has a half-edge from each end, but a border edge has just one, so its
        // other end is counted here. A square of two triangles has 6 half-edges and 4 border
        // edges: 10 entries for 5 edges.
        if (d.halfedges[h] == kNoHalfEdge) ++offsets[V[plan_surface_next_edge(h)] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> neighbours(offsets[n]);
    // These are write positions that move forward as the lists fill; offsets must stay intact for
    // the reads below.
    std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    // This pass has to take the same branches as the counting pass, or entries would spill into
    // the next point's list.
    for (std::uint32_t h = 0; h < V.size(); ++h) {
        neighbours[fill[V[h]]++] = V[plan_surface_next_edge(h)];
        if (d.halfedges[h] == kNoHalfEdge) neighbours[fill[V[plan_surface_next_edge(h)]]++] = V[h];
    }
    std::vector<double> out(n);
    parallel_items(n, 64, [&](std::size_t i) {
        const Vec3& p = points[i];
        // A point without edges, such as a repeated position, was left out of the triangulation,
        // so it is measured against the surface of the others.
        if (offsets[i] == offsets[i + 1]) {
            const auto z = grid.elevation_at(p[0], p[1]);
            out[i] = z ? p[2] - *z : kNaN;
            return;
        }
        std::vector<Vec3> around;
        around.reserve(offsets[i + 1] - offsets[i]);
        for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) around.push_back(points[neighbours[k]]);
        out[i] = p[2] - estimate_from_neighbours(p, around);
    });
    return out;
}

std::vector<double> vertical_distance_to_surface(const core::Mesh& mesh, std::span<const Vec3> points) {
    const SurfaceGrid grid(mesh);
    std::vector<double> out(points.size());
    parallel_items(points.size(), 1024, [&](std::size_t i) {
        const auto z = grid.elevation_at(points[i][0], points[i][1]);
        out[i] = z ? points[i][2] - *z : kNaN;
    });
    return out;
}

}  // namespace orvanta::blocks
