#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::blocks {

// Plane triangulations: constrained Delaunay (crossing constraints split each other) and plain
// Delaunay in half-edge form. Half-edge h belongs to triangle h / 3 and runs from corner h to the
// next corner of its triangle; triangles are counter-clockwise.

inline constexpr std::uint32_t kNoHalfEdge = 0xFFFFFFFFu;

// Why a point was refused. The limits keep every exact predicate clear of underflow and overflow.
enum class TriangulationFailure { TooSmall, TooLarge, NaN };

// "TooSmall", "TooLarge" or "NAN".
const char* failure_name(TriangulationFailure failure) noexcept;

// NaN, non-zero below 2^-142 in magnitude, or above 2^201 in magnitude.
std::optional<TriangulationFailure> check_coordinate(double value) noexcept;

struct TriangulationFaces {
    std::vector<std::uint32_t> corners;     // three vertices per face, counter-clockwise
    std::vector<std::uint32_t> twins;       // per half-edge, the opposite one or kNoHalfEdge
    std::vector<std::uint8_t> constrained;  // per half-edge, 1 on a constraint edge
};

class ConstrainedDelaunay {
public:
    struct Inserted {
        std::uint32_t vertex = 0;
        bool created = false;
        std::optional<TriangulationFailure> failure;  // set: nothing was inserted
    };

    ConstrainedDelaunay();
    ~ConstrainedDelaunay();
    ConstrainedDelaunay(const ConstrainedDelaunay&) = delete;
    ConstrainedDelaunay& operator=(const ConstrainedDelaunay&) = delete;

    // A point at exactly the position of an existing vertex returns that vertex. u is checked before v.
    Inserted insert(double u, double v);

    // Makes the segment a-b a chain of constraint edges: it is split at vertices lying on it and at
    // its crossings with earlier constraints, which become new vertices (numbered after the others).
    void add_constraint(std::uint32_t a, std::uint32_t b);

    std::uint32_t vertex_count() const noexcept;
    double u(std::uint32_t vertex) const noexcept;
    double v(std::uint32_t vertex) const noexcept;

    // Empty while every vertex lies on one line.
    TriangulationFaces faces();

private:
    struct Impl;
    Impl* impl_;
};

struct Delaunay {
    std::vector<std::uint32_t> triangles;  // three point indices per triangle
    std::vector<std::uint32_t> halfedges;  // twin of each half-edge, kNoHalfEdge on the convex hull
    std::vector<std::uint32_t> hull;       // convex-hull points, counter-clockwise
    std::optional<TriangulationFailure> failure;  // set: a coordinate was refused, nothing else is
};

// Delaunay triangulation of n points given as x0, y0, x1, y1, ... A point repeating an earlier
// position is left out. Points all on one line give no triangles. The first refused coordinate
// (x before y) ends the call with its failure and no triangles.
Delaunay delaunay(std::span<const double> xy);

}  // namespace orvanta::blocks
