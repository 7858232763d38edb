/*
 * Moves holes vertically so that their collars lie on a surface, and tabulates what was moved. The
 * surface is asked once per hole, at the first station; when it answers, the whole hole is shifted
 * by one amount, and otherwise the hole is copied unchanged and its id noted. Every hole gets a
 * report row either way, and those rows are the input of the table builder.
 */
#include "orvanta/drillholes/snap.hpp"

#include "orvanta/columnar/builder.hpp"

namespace orvanta::drillholes {

ShiftedHole shift_hole_to_elevation(std::span<const Station> stations, double elevation) {
    ShiftedHole out;
    if (stations.empty()) return out;
    out.shift = elevation - stations.front().z;
    out.stations.assign(stations.begin(), stations.end());
    // One shift for all stations keeps the shape of the hole: a collar at -2 moved to 15 shifts by
    // 17, so a station at -22 goes to -5.
    for (Station& s : out.stations) s.z += out.shift;
    return out;
}

SnapResult snap_to_surface(const StationMap& stations, const SurfaceLookup& surface) {
    SnapResult out;
    for (const auto& [id, st] : stations) {
        std::optional<double> elevation;
        // A hole without stations has no collar to look up, so it takes the same branch as one off
        // the surface.
        if (!st.empty()) elevation = surface(st.front().x, st.front().y);
        if (elevation) {
            ShiftedHole moved = shift_hole_to_elevation(st, *elevation);
            const double before = st.front().z;
            // The row must be built before the next statement moves the stations out of `moved`.
            out.report.push_back({id, before, moved.stations.front().z, moved.shift});
            out.stations.emplace_hint(out.stations.end(), id, std::move(moved.stations));
        } else {
            std::optional<double> z;
            if (!st.empty()) z = st.front().z;
            // Equal heights with a null shift mark a hole that was not moved; without stations the
            // heights are null as well.
            out.report.push_back({id, z, z, std::nullopt});
            out.stations.emplace_hint(out.stations.end(), id, st);
            out.off_surface.push_back(id);
        }
    }
    return out;
}

columnar::RecordBatch snap_report_table(const std::vector<SnapRow>& rows) {
    std::vector<std::string> hole;
    std::vector<std::optional<double>> before, after, shift;
    for (const SnapRow& r : rows) {
        hole.push_back(r.hole);
        before.push_back(r.z_before);
        after.push_back(r.z_after);
        shift.push_back(r.shift);
    }
    // Fields and columns are matched by position, so both lists must keep the same order.
    std::vector<columnar::Field> fields{{"hole", columnar::utf8(), false},
                                        {"z_before", columnar::float64(), true},
                                        {"z_after", columnar::float64(), true},
                                        {"shift", columnar::float64(), true}};
    std::vector<columnar::ArrayPtr> columns{columnar::make_utf8_array(hole), columnar::make_float64_optional_array(before),
                                            columnar::make_float64_optional_array(after),
                                            columnar::make_float64_optional_array(shift)};
    return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns),
                                       static_cast<std::int64_t>(rows.size()));
}

}  // namespace orvanta::drillholes
