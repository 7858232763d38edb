/*
 * Builds a copy of a set of holes whose station positions have gone through a grid transform in
 * either direction. The source is only read, and one non-finite result abandons the whole copy.
 */
#include "orvanta/drillholes/local_grid_copy.hpp"

#include <cmath>

#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::drillholes {

Drillholes apply_to_drillholes(const Drillholes& holes, const core::LocalGrid& grid, bool forward,
                               std::optional<std::string> crs) {
    Drillholes out;
    for (const auto& [id, stations] : holes.stations) {
        std::vector<Station> moved(stations.size());
        for (std::size_t i = 0; i < stations.size(); ++i) {
            const Station& s = stations[i];
            const core::Vec3 p = grid.transform_point({s.x, s.y, s.z}, forward);
            // Refused as points moved past the float range are: the paths and samples would be infinite.
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
                throw core::CoreError::crs(core::kCoordinatesMustBeFinite);
            // Copying the whole station first keeps everything but the three coordinates replaced
            // next.
            moved[i] = s;
            moved[i].x = p[0];
            moved[i].y = p[1];
            moved[i].z = p[2];
        }
        // The source map is walked in ascending order, so each id belongs at the end and the hint
        // spares a search.
        out.stations.emplace_hint(out.stations.end(), id, std::move(moved));
    }
    out.id_column = holes.id_column;
    if (holes.intervals) out.intervals = holes.intervals->clone();
    out.length_unit = holes.length_unit;
    out.crs = std::move(crs);
    return out;
}

}  // namespace orvanta::drillholes
