/*
 * Builds boxes and spheres as vertex and triangle lists and hands them to Mesh::make. Triangles
 * are wound counter-clockwise seen from outside; passing false for outward swaps two corners of
 * every triangle, which turns the mesh inside out. The box helper appends to lists the caller
 * owns, so several boxes can be gathered in one mesh.
 */
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "orvanta/core/mesh.hpp"

// Small closed meshes for the geometry tests.
namespace orvanta::blocks::testing {

using core::Mesh;
using core::Triangle;
using core::Vec3;

inline void add_box(std::vector<Vec3>& v, std::vector<Triangle>& t, const Vec3& lo, const Vec3& hi) {
    const auto b = static_cast<std::uint32_t>(v.size());
    // The bits of i choose the corner: bit 0 for x, bit 1 for y, bit 2 for z, so corner 5 is (hi
    // x, lo y, hi z). The face table relies on this numbering.
    for (int i = 0; i < 8; ++i) v.push_back({i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]});
    const Triangle faces[12] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const Triangle& f : faces) t.push_back({b + f[0], b + f[1], b + f[2]});
}

inline Mesh box_mesh(const Vec3& lo, const Vec3& hi, bool outward = true) {
    std::vector<Vec3> v;
    std::vector<Triangle> t;
    add_box(v, t, lo, hi);
    if (!outward)
        for (auto& f : t) std::swap(f[1], f[2]);
    return Mesh::make(v, t);
}

// Latitude-longitude sphere wound outward, poles on the z axis.
inline Mesh uv_sphere(const Vec3& c, double r, std::uint32_t rings, std::uint32_t segments, bool outward = true) {
    const double pi = 3.141592653589793;
    std::vector<Vec3> v{{c[0], c[1], c[2] + r}};
    for (std::uint32_t i = 1; i < rings; ++i) {
        const double th = pi * i / rings;
        for (std::uint32_t j = 0; j < segments; ++j) {
            const double ph = 2 * pi * j / segments;
            v.push_back({c[0] + r * std::sin(th) * std::cos(ph), c[1] + r * std::sin(th) * std::sin(ph),
                         c[2] + r * std::cos(th)});
        }
    }
    v.push_back({c[0], c[1], c[2] - r});
    const auto south = static_cast<std::uint32_t>(v.size() - 1);
    // Vertex 0 is the north pole and ring 1 starts at vertex 1. The modulo closes the ring: with 8
    // segments, at(2, 8) is 9, the same as at(2, 0). rings must be at least 2, since a pole needs
    // a ring to join.
    auto at = [&](std::uint32_t ring, std::uint32_t seg) { return 1 + (ring - 1) * segments + seg % segments; };
    std::vector<Triangle> t;
    for (std::uint32_t j = 0; j < segments; ++j) t.push_back({0, at(1, j), at(1, j + 1)});
    for (std::uint32_t i = 1; i + 1 < rings; ++i)
        for (std::uint32_t j = 0; j < segments; ++j) {
            t.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            t.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    for (std::uint32_t j = 0; j < segments; ++j) t.push_back({south, at(rings - 1, j + 1), at(rings - 1, j)});
    if (!outward)
        for (auto& f : t) std::swap(f[1], f[2]);
    return Mesh::make(v, t);
}

}  // namespace orvanta::blocks::testing
