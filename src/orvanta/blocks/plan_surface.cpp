#include "orvanta/blocks/plan_surface.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>

#include "orvanta/blocks/surface_grid.hpp"

namespace orvanta::blocks {

std::vector<double> vertical_distance_to_surface(const core::Mesh& mesh, std::span<const core::Vec3> points) {
    const SurfaceGrid grid(mesh);
    std::vector<double> out(points.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 1024), [&](const auto& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const auto z = grid.elevation_at(points[i][0], points[i][1]);
            out[i] = z ? points[i][2] - *z : std::numeric_limits<double>::quiet_NaN();
        }
    });
    return out;
}

}  // namespace orvanta::blocks
