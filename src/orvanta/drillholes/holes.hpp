#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/drillholes/desurvey.hpp"

namespace orvanta::drillholes {

// The interval table as given (shared, never copied) and the names of its hole, from and to columns.
struct IntervalTable {
    columnar::RecordBatch table;
    std::string hole, from, to;
};

using StationMap = std::map<std::string, std::vector<Station>>;  // ascending byte order of hole ids

// The state of a set of desurveyed holes; never changed once built.
struct Drillholes {
    std::string id_column;
    std::optional<IntervalTable> intervals;
    std::optional<std::string> length_unit;
    std::optional<std::string> crs;
    StationMap stations;
};

struct CollarColumns {
    std::string hole, x, y, z;
};
struct SurveyColumns {
    std::string hole, at, azimuth;
    std::optional<std::string> dip, inclination;
};

// Usable collar rows (id, x, y, z present) by id, the last row of an id winning.
std::vector<Collar> read_collars(const columnar::RecordBatch& collar, const CollarColumns& names);
// Usable survey rows (id, depth, azimuth and angle present) per id in table order; a dip d enters as
// inclination 90 - d. Error "give the dip or inclination column" when neither is named.
SurveyMap read_surveys(const columnar::RecordBatch& survey, const SurveyColumns& names);
// The largest interval end per hole; NaN never wins over a number.
DeepestEndMap read_deepest_ends(const columnar::RecordBatch& intervals, const std::string& hole,
                                const std::string& to);

// The stations table: hole (named `id_column`), depth, x, y, z.
columnar::RecordBatch paths_table(const Drillholes& holes);

// Position per (hole, depth) pair; Error "unknown hole {quoted}" at the first hole not found.
std::vector<std::array<double, 3>> locate_hole_depth(const StationMap& stations, std::span<const std::string> holes,
                                                     std::span<const double> depths);

// Interval rows whose hole, from and to are present and whose hole has stations, with their midpoint
// positions. Error "no interval table was given" without an interval table.
struct IntervalSamples {
    std::vector<std::int64_t> rows;
    std::vector<std::array<double, 3>> points;
};
IntervalSamples interval_midpoints(const Drillholes& holes);

// "Drillholes(n holes, m intervals)"; the caller appends the interval columns.
std::string drillholes_repr(const Drillholes& holes);

}  // namespace orvanta::drillholes
