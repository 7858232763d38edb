#include "orvanta/drillholes/position.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace orvanta::drillholes {

std::array<double, 3> position_at_depth(std::span<const Station> st, double d) noexcept {
    const std::size_t n = st.size();
    if (n == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    const double inf = std::numeric_limits<double>::infinity();
    // A station at +inf ends the path: it answers for +inf itself and is no end to interpolate towards,
    // so that finite depths lie where they lie without it.
    if (st[n - 1].depth == inf) {
        if (d == inf) return {st[n - 1].x, st[n - 1].y, st[n - 1].z};
        if (n > 1) return position_at_depth(st.first(n - 1), d);
    }
    if (n == 1) return {st[0].x, st[0].y, st[0].z};
    std::size_t base = 0, size = n;
    while (size > 1) {
        const std::size_t half = size / 2;
        if (d >= st[base + half].depth) base += half;
        size -= half;
    }
    const std::size_t c = d >= st[base].depth ? base + 1 : base;
    const std::size_t k = c == 0 ? 1 : std::min(c, n - 1);
    const Station& a = st[k - 1];
    const Station& b = st[k];
    const double t = (d - a.depth) / (b.depth - a.depth);
    // At an infinite depth a component the segment does not move stays put rather than 0 x inf.
    auto along = [&](double from, double to) { return to == from && std::isinf(t) ? from : (to - from) * t + from; };
    return {along(a.x, b.x), along(a.y, b.y), along(a.z, b.z)};
}

std::vector<SolidRun> solid_runs_along_hole(std::span<const Station> stations, double step, double tolerance,
                                            const ContainsFn& contains) {
    std::vector<SolidRun> runs;
    if (stations.empty()) return runs;
    const double end = stations.back().depth;
    const double dstep = step > 0 ? step : std::max(end, 1.0);
    auto side = [&](double d) { return contains(position_at_depth(stations, d)); };
    bool current = side(0.0);
    double start = 0.0;
    // Samples are visited as they are made, so a small step costs time but no memory.
    double a = 0.0;
    auto visit = [&](double b) {
        const bool at_b = side(b);
        if (at_b != current) {
            double lo = a, hi = b;
            while (hi - lo > tolerance) {
                const double mid = std::midpoint(lo, hi);
                // Neighbouring depths: no tolerance <= 0 could ever be met.
                if (mid == lo || mid == hi) break;
                if (side(mid) == current)
                    lo = mid;
                else
                    hi = mid;
            }
            runs.push_back({start, hi, current});
            start = hi;
            current = at_b;
        }
        a = b;
    };
    for (double s = dstep; s < end; s += dstep) {
        // A step too small to change the depth would never reach the end.
        if (s == a) break;
        visit(s);
    }
    if (end > 0) visit(end);
    runs.push_back({start, end, current});
    return runs;
}

}  // namespace orvanta::drillholes
