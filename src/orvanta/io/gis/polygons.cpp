/*
 * Sorts the rings of a feature into exteriors and holes by counting how many other rings contain
 * each ring's first vertex. assemble_polygons takes these depths from ring_depths, pairs
 * even-depth rings with rings one level deeper that start inside them, and emits copies that
 * prepared has oriented and closed.
 */
#include "orvanta/io/gis/polygons.hpp"

#include <algorithm>

namespace orvanta::io {

bool point_in_ring(std::span<const Vec3> ring, double x, double y) noexcept {
    const std::size_t n = ring.size();
    if (n == 0) return false;
    bool inside = false;
    for (std::size_t j = 0; j < n; ++j) {
        const Vec3& a = ring[j];
        const Vec3& b = ring[j + 1 == n ? 0 : j + 1];
        // An end exactly at y counts as not above it, so a ring rising through a vertex at that
        // height counts one crossing, not two. A horizontal edge never reaches the division below.
        if ((y < a[1]) != (y < b[1])) {
            if (x < (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0]) inside = !inside;
        }
    }
    return inside;
}

std::vector<std::uint64_t> ring_depths(std::span<const std::span<const Vec3>> parts) {
    std::vector<std::uint64_t> depths(parts.size(), 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // An empty part keeps depth 0 and becomes a polygon with one empty ring.
        if (parts[i].empty()) continue;
        const Vec3& p = parts[i][0];
        for (std::size_t k = 0; k < parts.size(); ++k)
            if (k != i && point_in_ring(parts[k], p[0], p[1])) ++depths[i];
    }
    return depths;
}

double twice_signed_area(std::span<const Vec3> ring) noexcept {
    double s = -0.0;
    const std::size_t n = ring.size();
    for (std::size_t j = 0; j < n; ++j) {
        const Vec3& a = ring[j];
        const Vec3& b = ring[j + 1 == n ? 0 : j + 1];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return s;
}

namespace {

std::vector<Vec3> prepared(std::span<const Vec3> part, bool exterior) {
    std::vector<Vec3> ring(part.begin(), part.end());
    const double s = twice_signed_area(part);
    // A zero or NaN area fails s > 0, so such an exterior is reversed while such a hole keeps its
    // order. Closing comes after, to repeat the new first vertex.
    if (exterior ? !(s > 0) : s > 0) std::reverse(ring.begin(), ring.end());
    if (!ring.empty()) ring.push_back(ring.front());
    return ring;
}

bool holds_first(std::span<const Vec3> outer, std::span<const Vec3> part) {
    return !part.empty() && point_in_ring(outer, part[0][0], part[0][1]);
}

}  // namespace

std::vector<Polygon> assemble_polygons(std::span<const std::span<const Vec3>> parts) {
    const std::vector<std::uint64_t> depth = ring_depths(parts);
    const std::size_t n = parts.size();
    // Holes are marked in a pass of their own because a hole may precede its exterior in part
    // order.
    std::vector<bool> placed(n, false);
    for (std::size_t e = 0; e < n; ++e) {
        if (depth[e] % 2 != 0) continue;
        for (std::size_t h = 0; h < n; ++h)
            if (h != e && depth[h] % 2 == 1 && depth[h] == depth[e] + 1 && holds_first(parts[e], parts[h]))
                placed[h] = true;
    }
    // Exteriors in part order: even depths, and odd ones left without an exterior.
    std::vector<Polygon> out;
    for (std::size_t e = 0; e < n; ++e) {
        const bool exterior = depth[e] % 2 == 0;
        if (!exterior && placed[e]) continue;
        Polygon polygon;
        polygon.push_back(prepared(parts[e], true));
        if (exterior) {
            for (std::size_t h = 0; h < n; ++h)
                if (h != e && depth[h] % 2 == 1 && depth[h] == depth[e] + 1 && holds_first(parts[e], parts[h]))
                    polygon.push_back(prepared(parts[h], false));
        }
        out.push_back(std::move(polygon));
    }
    return out;
}

}  // namespace orvanta::io
