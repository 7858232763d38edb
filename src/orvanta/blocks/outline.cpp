/*
 * Builds closed outline rings around 3D points as seen in a plane through their centroid.
 * build_outline checks the input, projects the points onto the frame's two axes and triangulates
 * them. The ring is the triangulation's hull or, with max_edge, what remains after triangles
 * behind overlong boundary edges are removed from the outside in. The ring is then turned
 * counter-clockwise, optionally offset by buffer, which may yield several rings, and lifted back
 * to 3D.
 */
#include "orvanta/blocks/outline.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <string>
#include <utility>

#include "orvanta/base/number_text.hpp"
#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/triangulation.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

// Half-edges 3t to 3t+2 belong to triangle t, so the step wraps inside it: 3 to 4, 4 to 5, 5 back
// to 3.
constexpr std::uint32_t next_edge(std::uint32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
constexpr std::uint32_t prev_edge(std::uint32_t h) { return next_edge(next_edge(h)); }

// Origin c and the perpendicular unit axes u and v; by default the horizontal plane.
struct Frame {
    Vec3 c{}, u{1, 0, 0}, v{0, 1, 0};
};

Frame outline_frame(std::span<const Vec3> points, std::optional<std::array<double, 2>> plane) {
    Frame f;
    if (!points.empty()) {
        for (const Vec3& p : points)
            for (int a = 0; a < 3; ++a) f.c[a] += p[a];
        for (int a = 0; a < 3; ++a) f.c[a] /= static_cast<double>(points.size());
    }
    if (plane) {
        // Both angles are in degrees. {90, 0} gives the default axes up to rounding, while {0, 90}
        // gives u along y and v along z, a vertical plane.
        const double a = (*plane)[0] * 0.017453292519943295, d = (*plane)[1] * 0.017453292519943295;
        f.u = {std::sin(a), std::cos(a), 0.0};
        f.v = {-std::cos(a) * std::cos(d), std::sin(a) * std::cos(d), std::sin(d)};
    }
    return f;
}

// Offsets the ring through integer coordinates: the ring and the widest result fit well inside the
// offset library's exact range once scaled.
std::vector<std::vector<std::array<double, 2>>> offset_ring(const std::vector<std::array<double, 2>>& ring,
                                                            double buffer) {
    double reach = 0.0;
    for (const auto& p : ring) reach = std::max({reach, std::fabs(p[0]), std::fabs(p[1])});
    reach += std::fabs(buffer);
    // Maps the largest coordinate plus the buffer to 2^50. With coordinates up to 6 and a buffer
    // of 2, reach is 8 and scale 2^47. The fallback avoids dividing by zero.
    const double scale = reach > 0 ? std::ldexp(1.0, 50) / reach : 1.0;
    ClipperLib::Path path;
    path.reserve(ring.size());
    for (const auto& p : ring)
        path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(p[0] * scale)),
                          static_cast<ClipperLib::cInt>(std::llround(p[1] * scale)));
    // Round joins drawn in steps of about 0.1 radian.
    const double radius = std::fabs(buffer) * scale;
    // A chord spanning 0.1 radian strays from its arc by radius * (1 - cos(0.05)), which is the
    // tolerance the library takes. The floor of 0.25 keeps tiny radii from asking for detail finer
    // than the integer grid.
    ClipperLib::ClipperOffset offset(2.0, std::max(radius * (1.0 - std::cos(0.05)), 0.25));
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    offset.Execute(solution, buffer * scale);
    std::vector<std::vector<std::array<double, 2>>> out;
    for (const ClipperLib::Path& contour : solution) {
        if (contour.empty()) continue;
        std::vector<std::array<double, 2>> r;
        r.reserve(contour.size());
        for (const ClipperLib::IntPoint& q : contour)
            r.push_back({static_cast<double>(q.X) / scale, static_cast<double>(q.Y) / scale});
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<std::vector<Vec3>> build_outline(std::span<const Vec3> points, std::optional<double> max_edge,
                                             double buffer, std::optional<std::array<double, 2>> plane) {
    for (const Vec3& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            throw BlocksError::outline("points and buffer must be finite");
    if (!std::isfinite(buffer)) throw BlocksError::outline("points and buffer must be finite");
    // Written as a negated comparison so that NaN is rejected too. Infinity passes and removes no
    // triangle.
    if (max_edge && !(*max_edge > 0)) throw BlocksError::outline("max_edge must be positive");

    const Frame f = outline_frame(points, plane);
    const std::size_t n = points.size();
    std::vector<double> xy(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Only the u and v parts survive, so a point's offset from the plane is dropped and the
        // outline is flat.
        const Vec3 d{points[i][0] - f.c[0], points[i][1] - f.c[1], points[i][2] - f.c[2]};
        xy[2 * i] = f.u[0] * d[0] + f.u[1] * d[1] + f.u[2] * d[2];
        xy[2 * i + 1] = f.v[0] * d[0] + f.v[1] * d[1] + f.v[2] * d[2];
    }
    const Delaunay t = delaunay(xy);
    if (t.failure)
        throw BlocksError::outline(std::string("plane coordinates out of the triangulation's range: ") +
                                   failure_name(*t.failure));
    if (t.triangles.empty()) throw BlocksError::outline("an outline needs three points not on one line");

    std::vector<std::uint32_t> ring;
    if (!max_edge) {
        ring = t.hull;
    } else {
        const auto& V = t.triangles;
        const auto& W = t.halfedges;
        // Half-edge h runs from V[h] to the next corner of its triangle; W[h] is its twin in the
        // neighbouring triangle, or kNoHalfEdge on the hull.
        const auto edge_length = [&](std::uint32_t h) {
            const std::uint32_t a = V[h], b = V[next_edge(h)];
            return std::hypot(xy[2 * b] - xy[2 * a], xy[2 * b + 1] - xy[2 * a + 1]);
        };
        // Flags in boundary are only ever set: a point that reaches the outline stays on it.
        std::vector<std::uint8_t> alive(V.size() / 3, 1), boundary(n, 0);
        // Longest first; equal lengths take the larger half-edge first.
        std::priority_queue<std::pair<double, std::uint32_t>> queue;
        for (std::uint32_t h = 0; h < V.size(); ++h) {
            if (W[h] != kNoHalfEdge) continue;
            boundary[V[h]] = 1;
            queue.emplace(edge_length(h), h);
        }
        while (!queue.empty()) {
            const auto [length, h] = queue.top();
            // The queue yields the longest edge first, so once one fits, all the rest do. With
            // max_edge 2, a length of 2.5 is opened and a length of exactly 2 ends the loop.
            if (*max_edge >= length) break;
            queue.pop();
            const std::uint32_t tri = h / 3, opposite = V[prev_edge(h)];
            // Opening the triangle at a point already on the boundary would make the outline touch itself.
            if (!alive[tri] || boundary[opposite]) continue;
            alive[tri] = 0;
            boundary[opposite] = 1;
            for (std::uint32_t side : {next_edge(h), prev_edge(h)}) {
                // The newly exposed side is queued as its twin, whose triangle is the one to
                // remove if that side is too long as well.
                const std::uint32_t g = W[side];
                if (g != kNoHalfEdge && alive[g / 3]) queue.emplace(edge_length(g), g);
            }
        }
        constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> successor(n, kNone);
        for (std::uint32_t h = 0; h < V.size(); ++h) {
            if (!alive[h / 3]) continue;
            // An edge is on the outline when its own triangle is alive and none is alive across
            // it. One successor per point is enough because the removal rule keeps the outline
            // from touching itself.
            if (W[h] == kNoHalfEdge || !alive[W[h] / 3]) successor[V[h]] = V[next_edge(h)];
        }
        // Interior points have no successor, so the walk begins at the lowest-numbered outline
        // point.
        std::uint32_t start = 0;
        while (start < n && successor[start] == kNone) ++start;
        std::uint32_t at = start;
        do {
            // A ring visits each point once; more steps would mean a broken boundary.
            if (at >= n || successor[at] == kNone || ring.size() >= n)
                throw BlocksError::outline("the outline's boundary does not close");
            ring.push_back(at);
            at = successor[at];
        } while (at != start);
    }

    std::vector<std::array<double, 2>> plane_ring;
    plane_ring.reserve(ring.size());
    for (std::uint32_t k : ring) plane_ring.push_back({xy[2 * k], xy[2 * k + 1]});
    // Twice the signed area by the shoelace sum. The unit square taken as (0,0), (0,1), (1,1),
    // (1,0) sums to -2 and is reversed.
    double area2 = 0.0;
    for (std::size_t i = 0; i < plane_ring.size(); ++i) {
        const auto& a = plane_ring[i];
        const auto& b = plane_ring[(i + 1) % plane_ring.size()];
        area2 += a[0] * b[1] - a[1] * b[0];
    }
    if (area2 < 0) std::reverse(plane_ring.begin(), plane_ring.end());

    std::vector<std::vector<std::array<double, 2>>> rings;
    // A zero buffer bypasses the integer grid, so the ring keeps its projected coordinates
    // unrounded.
    if (buffer != 0.0) {
        rings = offset_ring(plane_ring, buffer);
        // Shrinking by more than the shape's half-width leaves no contour.
        if (rings.empty()) throw BlocksError::outline("a buffer of " + plain_number(buffer) + " erases the outline");
    } else {
        rings.push_back(std::move(plane_ring));
    }
    std::vector<std::vector<Vec3>> out;
    out.reserve(rings.size());
    for (const auto& r : rings) {
        std::vector<Vec3> ring3;
        ring3.reserve(r.size());
        // Inverts the projection as c + x*u + y*v, which returns points of the plane, not the
        // original input points.
        for (const auto& p : r)
            ring3.push_back({f.c[0] + p[0] * f.u[0] + p[1] * f.v[0], f.c[1] + p[0] * f.u[1] + p[1] * f.v[1],
                             f.c[2] + p[0] * f.u[2] + p[1] * f.v[2]});
        out.push_back(std::move(ring3));
    }
    return out;
}

}  // namespace orvanta::blocks
