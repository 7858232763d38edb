#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/drillholes/desurvey.hpp"

namespace orvanta::drillholes {

// The interval table as given (shared, never copied) and the names of its hole, from and to columns.
struct IntervalTable {
    columnar::RecordBatch table;
    std::string hole, from, to;

    // A further reference to the same schema and column arrays, with the names copied.
    IntervalTable clone() const { return *this; }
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

// Rows grouped by hole id, holes in ascending byte order and rows ascending. A row takes part when its
// id is present, `known` (when given) has stations for it, and `keep(row)` holds. Tables usually list
// a hole's rows together, so a row with the id of the row before costs one comparison.
struct HoleGroups {
    std::vector<std::string_view> holes;
    std::vector<std::vector<std::size_t>> rows;
};
template <class Keep>
HoleGroups group_rows_by_hole(const std::vector<std::optional<std::string>>& ids, const StationMap* known, Keep&& keep);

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

template <class Keep>
HoleGroups group_rows_by_hole(const std::vector<std::optional<std::string>>& ids, const StationMap* known,
                              Keep&& keep) {
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::string_view> holes;
    std::vector<std::vector<std::size_t>> rows;
    std::string_view last;
    std::size_t last_group = 0;
    bool has_last = false, last_known = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || !keep(i)) continue;
        const std::string_view id = *ids[i];
        if (!has_last || id != last) {
            has_last = true;
            last = id;
            last_known = !known || known->contains(ids[i].value());
            if (!last_known) continue;
            auto [it, added] = index.try_emplace(id, holes.size());
            if (added) {
                holes.push_back(id);
                rows.emplace_back();
            }
            last_group = it->second;
        }
        if (last_known) rows[last_group].push_back(i);
    }
    std::vector<std::size_t> order(holes.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return holes[a] < holes[b]; });
    HoleGroups out;
    out.holes.reserve(order.size());
    out.rows.reserve(order.size());
    for (std::size_t k : order) {
        out.holes.push_back(holes[k]);
        out.rows.push_back(std::move(rows[k]));
    }
    return out;
}

}  // namespace orvanta::drillholes
