#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/core/polylines.hpp"
#include "orvanta/core/table.hpp"

namespace orvanta::core {

using Triangle = std::array<std::uint32_t, 3>;

// Asks for the corners of triangles[i + kCornersAhead] when that triangle lies before `end`: passes
// over a mesh's triangles jump about its vertex list and would otherwise wait on every corner they
// read. Corners outside the vertices are not asked for.
inline constexpr std::size_t kCornersAhead = 16;
inline void fetch_corners_ahead(std::span<const Vec3> vertices, std::span<const Triangle> triangles, std::size_t i,
                                std::size_t end) noexcept {
    if (i + kCornersAhead >= end) return;
    for (const std::uint32_t v : triangles[i + kCornersAhead])
        if (v < vertices.size()) __builtin_prefetch(vertices.data() + v);
}

// Undirected edge, smaller index first.
using EdgeKey = std::pair<std::uint32_t, std::uint32_t>;
inline EdgeKey edge_key(std::uint32_t a, std::uint32_t b) noexcept { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }
struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t{k.first} << 32) | k.second);
    }
};

enum class MeshProblemKind : std::uint8_t {
    DegenerateFace = 0,
    DuplicateFace = 1,
    DuplicateVertex = 2,
    BoundaryEdge = 3,
    NonManifoldEdge = 4,
    NonManifoldVertex = 5,
    InconsistentWinding = 6,
    InwardShell = 7,
    SelfIntersection = 8,
};
// "degenerate_face", "duplicate_face", ...
std::string_view mesh_problem_name(MeshProblemKind kind) noexcept;

struct MeshProblem {
    MeshProblemKind kind;
    std::optional<std::uint32_t> face;
    std::optional<std::uint32_t> vertex;
    std::optional<std::uint8_t> edge;
    std::optional<std::uint32_t> other;
    friend auto operator<=>(const MeshProblem&, const MeshProblem&) = default;
};

struct MeshReport {
    std::vector<MeshProblem> problems;
    std::uint64_t degenerate_faces = 0;
    std::uint64_t duplicate_faces = 0;
    std::uint64_t duplicate_vertices = 0;
    std::uint64_t boundary_edges = 0;
    std::uint64_t non_manifold_edges = 0;
    std::uint64_t non_manifold_vertices = 0;
    std::uint64_t inconsistent_edges = 0;
    std::uint64_t shells = 0;
    std::uint64_t inward_shells = 0;
    std::uint64_t self_intersections = 0;
    bool is_closed = false;
};

// Triangulated surface or solid with per-vertex and per-face attributes. The corner order of a
// triangle is its winding: the normal is (B - A) x (C - A).
class Mesh {
public:
    // Throws InvalidGeometry for a non-finite vertex, then for an index outside the vertices.
    static Mesh make(std::vector<Vec3> vertices, std::vector<Triangle> triangles);

    const std::vector<Vec3>& vertices() const noexcept { return vertices_; }
    const std::vector<Triangle>& triangles() const noexcept { return triangles_; }
    const AttributeTable& vertex_attributes() const noexcept { return vertex_attributes_; }
    const AttributeTable& face_attributes() const noexcept { return face_attributes_; }
    std::uint64_t boundary_edges() const noexcept { return boundary_edges_; }
    bool closed() const noexcept { return closed_; }
    std::array<Vec3, 3> triangle_corners(std::size_t i) const noexcept {
        const Triangle& t = triangles_[i];
        return {vertices_[t[0]], vertices_[t[1]], vertices_[t[2]]};
    }
    std::optional<std::pair<Vec3, Vec3>> bounding_box() const;

    Mesh with_vertex_column(std::string_view name, columnar::ArrayPtr values) const;
    Mesh with_face_column(std::string_view name, columnar::ArrayPtr values) const;
    Mesh with_attributes(AttributeTable vertex_table, AttributeTable face_table) const&;
    // The same, moving this mesh's vertices and triangles instead of copying them.
    Mesh with_attributes(AttributeTable vertex_table, AttributeTable face_table) &&;
    Mesh to_length_unit(std::string_view unit, std::optional<std::string> crs) const;
    Mesh to_crs(std::string_view target) const;
    template <class Map>
    Mesh with_mapped_vertices(Map&& map) const {
        Mesh out = *this;
        for (Vec3& v : out.vertices_) v = map(v);
        return out;
    }

    double area() const noexcept;
    // Throws InvalidGeometry "volume needs a closed mesh".
    double volume() const;

    // Everything that keeps the mesh from being a clean closed solid.
    MeshReport validate(double tolerance) const;
    // Welded, without degenerate, duplicate or unused parts, each piece wound by its nesting.
    Mesh repair(double tolerance) const;
    // Fans over every walkable loop of boundary edges.
    Mesh fill_holes() const;
    // Lines where planes cut the mesh, one feature per line with the face columns and "offset".
    Polylines section(const Vec3& origin, const Vec3& normal, std::span<const double> offsets) const;

    std::optional<std::string> crs;
    std::optional<std::string> length_unit;

private:
    Mesh() = default;

    std::vector<Vec3> vertices_;
    std::vector<Triangle> triangles_;
    AttributeTable vertex_attributes_;
    AttributeTable face_attributes_;
    std::uint64_t boundary_edges_ = 0;
    bool closed_ = false;
};

bool triangle_is_degenerate(const std::vector<Vec3>& vertices, const Triangle& t) noexcept;
// Signed solid angle of the triangle (a, b, c) seen from the origin.
double triangle_solid_angle(const Vec3& a, const Vec3& b, const Vec3& c) noexcept;
// Six times the signed volume of the triangles seen from `origin`.
double signed_volume_sum(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles,
                         const Vec3& origin) noexcept;
// The triangles' solid angle seen from `p` over 4 pi.
double winding_number(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles, const Vec3& p) noexcept;
bool point_in_shell(const std::vector<Vec3>& vertices, std::span<const Triangle> triangles, const Vec3& p) noexcept;
// True when a vertex of some edge of P passes through the inside of Q.
bool edge_crosses_triangle(const std::array<Vec3, 3>& p, const std::array<Vec3, 3>& q) noexcept;
namespace testing {
// While one lives, Mesh::validate joins long fans by the arcs of their faces wherever it can, whatever
// that costs: small test meshes then take the paths that only large ones take for speed.
inline bool validate_by_arcs_always = false;
class ValidateByArcsAlways {
public:
    ValidateByArcsAlways() { validate_by_arcs_always = true; }
    ~ValidateByArcsAlways() { validate_by_arcs_always = false; }
    ValidateByArcsAlways(const ValidateByArcsAlways&) = delete;
    ValidateByArcsAlways& operator=(const ValidateByArcsAlways&) = delete;
};
}  // namespace testing

// Each vertex's target: the smallest earlier representative within the tolerance, or itself.
std::vector<std::uint32_t> weld_vertices(const std::vector<Vec3>& vertices, double tolerance);
// Per closed shell: wound against its nesting (cavities inward, everything else outward).
std::vector<bool> shells_needing_flip(const std::vector<Vec3>& vertices,
                                      const std::vector<std::vector<Triangle>>& shells);
// The edges of the live triangles (all when `live` is empty) bucketed by their smaller vertex: bucket v
// holds entries[start[v], start[v + 1]), each the larger vertex in the high 32 bits and the face in
// the low ones, sorted. Linear (a counting sort) and parallel; the result does not depend on threads.
// Every index of a live triangle must be below `vertex_count`.
struct EdgeBuckets {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> entries;
};
EdgeBuckets bucket_edges(std::size_t vertex_count, const std::vector<Triangle>& triangles,
                         const std::vector<std::uint8_t>& live);
// Winds each piece of faces joined by edges one way, then each closed piece against its nesting
// (cavities inward, everything else outward); degenerate faces stay as they are. False when a piece
// cannot be wound one way (it is one-sided).
bool wind_pieces(const std::vector<Vec3>& vertices, std::vector<Triangle>& triangles);

}  // namespace orvanta::core
