#include "orvanta/io/file_points.hpp"

#include <atomic>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/core/error.hpp"
#include "orvanta/io/error.hpp"

namespace orvanta::io {

void check_finite_coordinates(std::span<const core::Vec3> coords) {
    // Which point fails is not reported, so the stretches may be checked in any order.
    std::atomic<bool> bad{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, coords.size(), 1 << 15), [&](const auto& r) {
        bool ok = true;
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const core::Vec3& p = coords[i];
            ok &= std::isfinite(p[0]) & std::isfinite(p[1]) & std::isfinite(p[2]);
        }
        if (!ok) bad.store(true, std::memory_order_relaxed);
    });
    if (bad.load()) throw FileFormatError::of_kind(FileFormatError::Kind::Core, "coordinates must be finite");
}

core::PointSet point_set_from_file(std::vector<core::Vec3> coords, core::AttributeTable attributes) {
    check_finite_coordinates(coords);
    try {
        return core::PointSet::make(std::move(coords), std::move(attributes));
    } catch (const core::CoreError& e) {
        throw FileFormatError(e);
    }
}

}  // namespace orvanta::io
