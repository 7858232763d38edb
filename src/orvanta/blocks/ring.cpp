/*
 * Tests plan points against a closed polygon and measures their distance to its edges.
 * ring_contains counts edge crossings, ring_distance takes the nearest edge, and
 * signed_ring_distance joins the two by making the distance negative inside. The collect functions
 * apply these to many points and ignore their height.
 */
#include "orvanta/blocks/ring.hpp"

#include <cmath>
#include <limits>

#include "orvanta/base/scaling.hpp"
#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {

bool ring_contains(std::span<const Vec2> ring, double x, double y) noexcept {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Vec2& a = ring[i];
        const Vec2& b = ring[j];
        // Casts a ray towards larger x and flips on each edge it meets. The half-open test on y
        // counts a shared vertex once and skips horizontal edges, so the division never sees zero
        // height. A NaN coordinate fails the comparisons and ends up outside.
        if ((y < a[1]) != (y < b[1]) && x < (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0]) inside = !inside;
    }
    return inside;
}

namespace {

// Plan distance from (x, y) to the segment a-b, computed so that a far point or a long edge, whose
// squares overflow, keeps its finite distance.
double segment_distance(double x, double y, const Vec2& a, const Vec2& b) {
    const double hx = b[0] - a[0], hy = b[1] - a[1];
    double t = 0.0;
    // An edge without length keeps t at 0, so the distance is measured to a.
    if (hx * hx + hy * hy > 0.0) {
        t = plan_projection(x - a[0], y - a[1], hx, hy);
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
    }
    return length3(x - (a[0] + t * hx), y - (a[1] + t * hy), 0.0);
}

}  // namespace

double ring_distance(double x, double y, std::span<const Vec2> ring) {
    const std::size_t n = ring.size();
    if (n < 2) throw BlocksError::invalid_mesh("polygon needs \u2265 2 vertices");
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        // The modulo supplies the closing edge from the last vertex to the first.
        const double d = segment_distance(x, y, ring[i], ring[(i + 1) % n]);
        // A NaN distance never wins, so a NaN point keeps infinity.
        if (d < best) best = d;
    }
    return best;
}

double signed_ring_distance(double x, double y, std::span<const Vec2> ring) {
    const double d = ring_distance(x, y, ring);
    return ring.size() >= 3 && ring_contains(ring, x, y) ? -d : d;
}

std::vector<bool> collect_points_in_ring(std::span<const Vec3> points, std::span<const Vec2> ring) {
    std::vector<bool> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = ring_contains(ring, points[i][0], points[i][1]);
    return out;
}

// A ring that is too short throws only if there is at least one point to measure.
std::vector<double> collect_polygon_distances(std::span<const Vec3> points, std::span<const Vec2> ring, bool signed_) {
    std::vector<double> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        out[i] = signed_ ? signed_ring_distance(points[i][0], points[i][1], ring)
                         : ring_distance(points[i][0], points[i][1], ring);
    return out;
}

}  // namespace orvanta::blocks
