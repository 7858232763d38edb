#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/drillholes/holes.hpp"
#include "orvanta/drillholes/plan.hpp"

namespace orvanta::drillholes {

// One hole's stations moved vertically so its collar (first station) lies at `elevation`.
struct ShiftedHole {
    std::vector<Station> stations;
    double shift = 0;
};
ShiftedHole shift_hole_to_elevation(std::span<const Station> stations, double elevation);

struct SnapRow {
    std::string hole;
    std::optional<double> z_before, z_after, shift;
};

// Every hole moved with its collar onto the surface; holes without stations or off the surface keep
// their stations and are listed in `off_surface`, in hole order.
struct SnapResult {
    StationMap stations;
    std::vector<SnapRow> report;
    std::vector<std::string> off_surface;
};
SnapResult snap_to_surface(const StationMap& stations, const SurfaceLookup& surface);

// The report: hole, z_before, z_after, shift.
columnar::RecordBatch snap_report_table(const std::vector<SnapRow>& rows);

}  // namespace orvanta::drillholes
