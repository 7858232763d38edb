/*
 * Triangulates a region of a plane bounded by segments and returns triangles in welded vertex
 * indices. plane_frame supplies 2D axes, triangulate_in_plane projects the points, runs a
 * constrained Delaunay triangulation and picks the triangles inside, and weld_plane_triangles
 * enters the new points into the welder. Only this last step changes the welder. The steps share
 * one numbering: input vertices come first, in order of creation, followed by the vertices made
 * where constraints cross.
 */
#include "orvanta/blocks/retriangulate.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/triangulation.hpp"

namespace orvanta::blocks {
namespace {

Vec3 retriangulate_cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Needs a non-zero vector; a zero length would give NaN components.
Vec3 normalised(const Vec3& a) {
    const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return {a[0] / l, a[1] / l, a[2] / l};
}

}  // namespace

// Picks a coordinate axis along which n is not largest, so the cross product cannot vanish. For n
// = (0, 0, 1) the axis is x, giving u = (0, -1, 0) and v = (1, 0, 0). v needs no scaling, since n
// and u are perpendicular unit vectors.
PlaneFrame plane_frame(const Vec3& n) {
    Vec3 axis{0, 0, 1};
    if (std::fabs(n[2]) >= std::max(std::fabs(n[0]), std::fabs(n[1])))
        axis = {1, 0, 0};
    else if (std::fabs(n[0]) > std::fabs(n[1]))
        axis = {0, 1, 0};
    const Vec3 u = normalised(retriangulate_cross(axis, n));
    return {u, retriangulate_cross(n, u), n};
}

PlaneTriangles triangulate_in_plane(const Vec3& origin, const PlaneFrame& frame,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> constraints,
                                    std::span<const std::uint32_t> free_points, const VertexWelder& welder,
                                    bool even_odd) {
    ConstrainedDelaunay cdt;
    std::unordered_map<std::uint32_t, std::uint32_t> vertex_of;
    PlaneTriangles out;
    std::vector<std::uint32_t>& output_index = out.welded;
    auto add = [&](std::uint32_t index) {
        // Constraint ends recur from segment to segment, so each index is projected and inserted
        // once.
        if (vertex_of.count(index)) return;
        const Vec3& p = welder.position(index);
        const Vec3 d{p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
        const double u = frame.u[0] * d[0] + frame.u[1] * d[1] + frame.u[2] * d[2];
        const double v = frame.v[0] * d[0] + frame.v[1] * d[1] + frame.v[2] * d[2];
        const auto r = cdt.insert(u, v);
        if (r.failure) throw BlocksError::invalid_mesh(std::string("triangulation failed: ") + failure_name(*r.failure));
        // Two indices can project to the same spot. The later one then shares the existing vertex
        // and adds no entry, which keeps output_index[k] matched to triangulation vertex k.
        if (r.created) output_index.push_back(index);
        vertex_of.emplace(index, r.vertex);
    };
    // All points go in before the first constraint, so any vertex numbered past output_index must
    // come from a crossing. Inserting a point later would break that split.
    for (const auto& [a, b] : constraints) {
        add(a);
        add(b);
    }
    for (std::uint32_t f : free_points) add(f);
    TriangulationFaces faces;
    try {
        for (const auto& [a, b] : constraints) {
            const std::uint32_t va = vertex_of.at(a), vb = vertex_of.at(b);
            // Ends that fell on one vertex leave no segment to insert.
            if (va != vb) cdt.add_constraint(va, vb);
        }
        faces = cdt.faces();
    } catch (const std::length_error&) {
        throw;
    } catch (const std::logic_error&) {
        // Crossing points rounded into a knot the triangulation could not untie: refuse the input
        // rather than hand back a broken surface.
        throw BlocksError::invalid_mesh("triangulation failed: crossing lines too close together to be inserted");
    }
    for (std::uint32_t k = static_cast<std::uint32_t>(output_index.size()); k < cdt.vertex_count(); ++k) {
        const double u = cdt.u(k), v = cdt.v(k);
        out.made.push_back({origin[0] + u * frame.u[0] + v * frame.v[0], origin[1] + u * frame.u[1] + v * frame.v[1],
                            origin[2] + u * frame.u[2] + v * frame.v[2]});
    }
    const std::size_t count = faces.corners.size() / 3;
    // Label 2 means not reached. Half-edge h belongs to triangle h / 3, and a missing twin marks
    // the outer border.
    std::vector<std::uint8_t> label(count, 2);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> stack;
    for (std::uint32_t t = 0; t < count; ++t) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t h = 3 * t + i;
            if (faces.twins[h] != kNoHalfEdge) continue;
            // Under even-odd, a constrained border edge already counts as one crossing, so its
            // triangle starts at 1. Otherwise only triangles open to the outside are seeded, with
            // 0.
            if (even_odd)
                stack.push_back({t, faces.constrained[h] ? 1 : 0});
            else if (!faces.constrained[h])
                stack.push_back({t, 0});
        }
    }
    while (!stack.empty()) {
        const auto [t, l] = stack.back();
        stack.pop_back();
        // Several neighbours may have queued the same triangle; the first visit settles it.
        if (label[t] != 2) continue;
        label[t] = l;
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t h = 3 * t + i;
            const std::uint32_t g = faces.twins[h];
            if (g == kNoHalfEdge || label[g / 3] != 2) continue;
            if (faces.constrained[h]) {
                if (!even_odd) continue;
                // Crossing a constraint flips the parity. For a square within a square, the band
                // between them gets 1 and the middle gets 0, so the middle becomes a hole.
                stack.push_back({g / 3, static_cast<std::uint8_t>(l ^ 1)});
            } else {
                stack.push_back({g / 3, l});
            }
        }
    }
    for (std::uint32_t t = 0; t < count; ++t) {
        // Without even-odd, the triangles the flood never reached are the enclosed ones.
        const bool keep = even_odd ? label[t] == 1 : label[t] == 2;
        if (keep) out.kept.push_back({faces.corners[3 * t], faces.corners[3 * t + 1], faces.corners[3 * t + 2]});
    }
    return out;
}

std::vector<core::Triangle> weld_plane_triangles(PlaneTriangles&& t, VertexWelder& welder) {
    // Appending here extends welded to cover every triangulation vertex, which the lookups below
    // rely on.
    for (const Vec3& p : t.made) t.welded.push_back(welder.insert(p));
    std::vector<core::Triangle> out;
    for (const auto& k : t.kept) {
        const core::Triangle tri{t.welded[k[0]], t.welded[k[1]], t.welded[k[2]]};
        // Welding can merge corners, and such a triangle has no area left.
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) continue;
        out.push_back(tri);
    }
    return out;
}

// The triangulation finishes reading the welder before welding starts to change it.
std::vector<core::Triangle> retriangulate_in_plane(const Vec3& origin, const PlaneFrame& frame,
                                                   std::span<const std::pair<std::uint32_t, std::uint32_t>> constraints,
                                                   std::span<const std::uint32_t> free_points, VertexWelder& welder,
                                                   bool even_odd) {
    return weld_plane_triangles(triangulate_in_plane(origin, frame, constraints, free_points, welder, even_odd),
                                welder);
}

}  // namespace orvanta::blocks
