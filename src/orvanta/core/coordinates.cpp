/*
 * Checks points for NaN or infinity in parallel blocks that can only raise one shared flag, and
 * throws the caller's chosen error if it is raised.
 */
#include "orvanta/core/coordinates.hpp"

#include <atomic>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvanta::core {

bool coordinates_finite(std::span<const Vec3> points) {
    std::atomic<bool> bad{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 1 << 14), [&](const auto& r) {
        bool ok = true;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const Vec3& p = points[i];
            ok &= std::isfinite(p[0]) & std::isfinite(p[1]) & std::isfinite(p[2]);
        }
        if (!ok) bad.store(true, std::memory_order_relaxed);
    });
    // Every block has finished once parallel_for returns; an empty span counts as finite.
    return !bad.load();
}

void require_finite_coordinates(std::span<const Vec3> points, CoreError (*error)(std::string)) {
    if (!coordinates_finite(points)) throw error(kCoordinatesMustBeFinite);
}

}  // namespace orvanta::core
