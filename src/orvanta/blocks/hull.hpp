#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "orvanta/core/mesh.hpp"

namespace orvanta::blocks {

// A cloud read where it lies: coordinate j of point i is the double at
// base + i * row_stride + j * column_stride (bytes, at any address); with two columns z is 0.
struct PointRows {
    const char* base = nullptr;
    std::size_t count = 0;
    std::ptrdiff_t row_stride = 0, column_stride = 0;
    int columns = 3;

    core::Vec3 operator[](std::size_t i) const {
        const char* row = base + static_cast<std::ptrdiff_t>(i) * row_stride;
        core::Vec3 p{0.0, 0.0, 0.0};
        for (int j = 0; j < columns; ++j) std::memcpy(&p[j], row + j * column_stride, sizeof(double));
        return p;
    }
};

// The points of a cloud that can be on its hull, in input order. A point is left out only where it
// surely lies strictly inside a polytope of the cloud's own points (its extreme points, or a sample of
// it), decided exactly or beyond every rounding, so the hull of these is the hull of the cloud.
struct HullCloud {
    std::vector<core::Vec3> points;
};

// Reads the cloud once, in parallel; the rows are not read again. Throws BlocksError InvalidMesh for a
// non-finite coordinate, no points or more than one mesh can index.
HullCloud hull_candidates(const PointRows& rows);

// The closed surface of the convex hull of the points, wound outward; vertices are the points used,
// in ascending input order. Throws BlocksError InvalidMesh.
core::Mesh build_convex_hull(HullCloud cloud);
core::Mesh build_convex_hull(std::span<const core::Vec3> points);

}  // namespace orvanta::blocks
