/*
 * Turns collar, survey and interval batches into keyed maps and lists, and turns located holes
 * back into tables and points. The readers fetch whole columns first, then go row by row and pass
 * over rows that lack a needed value. The lookups work on a finished station map: they find a hole
 * by its id and leave the position along it to position_at_depth.
 */
#include "orvanta/drillholes/holes.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/base/error.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/drillholes/position.hpp"

namespace orvanta::drillholes {

// Collecting into an ordered map makes the result ascend by id. A later row replaces an earlier
// one only if it is complete: with A at x 10 and then A with a null x, the collar at 10 stays.
std::vector<Collar> read_collars(const columnar::RecordBatch& collar, const CollarColumns& names) {
    const OptionalTexts ids = read_text_column(collar, names.hole);
    const OptionalNumbers x = read_number_column(collar, names.x);
    const OptionalNumbers y = read_number_column(collar, names.y);
    const OptionalNumbers z = read_number_column(collar, names.z);
    std::map<std::string, Collar> by_id;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || !x[i] || !y[i] || !z[i]) continue;
        by_id.insert_or_assign(*ids[i], Collar{*ids[i], *x[i], *y[i], *z[i]});
    }
    std::vector<Collar> out;
    out.reserve(by_id.size());
    for (auto& [id, c] : by_id) out.push_back(std::move(c));
    return out;
}

// When both angle columns are named, the inclination is read and the dip is ignored.
SurveyMap read_surveys(const columnar::RecordBatch& survey, const SurveyColumns& names) {
    OptionalNumbers angle;
    if (names.inclination) {
        angle = read_number_column(survey, *names.inclination);
    } else if (names.dip) {
        angle = read_number_column(survey, *names.dip);
        // A dip of 60 is stored as 30, and a null stays null so that its row is passed over below.
        for (auto& a : angle)
            if (a) a = 90.0 - *a;
    } else {
        throw Error("give the dip or inclination column");
    }
    const OptionalTexts ids = read_text_column(survey, names.hole);
    const OptionalNumbers at = read_number_column(survey, names.at);
    const OptionalNumbers az = read_number_column(survey, names.azimuth);
    SurveyMap out;
    std::vector<SurveyStation>* last = nullptr;  // a hole's rows usually follow each other
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || !at[i] || !az[i] || !angle[i]) continue;
        // The list fetched here may be new and empty, but the push_back that follows fills it
        // before back() is read again.
        if (!last || last->back().hole != *ids[i]) last = &out[*ids[i]];
        last->push_back({*ids[i], *at[i], *az[i], *angle[i]});
    }
    return out;
}

DeepestEndMap read_deepest_ends(const columnar::RecordBatch& intervals, const std::string& hole,
                                const std::string& to) {
    const OptionalTexts ids = read_text_column(intervals, hole);
    const OptionalNumbers ends = read_number_column(intervals, to);
    DeepestEndMap out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || !ends[i]) continue;
        DeepestEnd& e = out[*ids[i]];
        const double end = *ends[i];
        // An infinite end only sets the flag, so the deepest finite end is kept beside it: ends
        // 10, +inf and 25 give 25 with infinite set.
        if (end == std::numeric_limits<double>::infinity())
            e.infinite = true;
        else if (std::isnan(e.finite) || end > e.finite)
            e.finite = end;
    }
    return out;
}

columnar::RecordBatch paths_table(const Drillholes& holes) {
    std::vector<std::string> ids;
    std::vector<double> depth, x, y, z;
    for (const auto& [id, stations] : holes.stations)
        for (const Station& s : stations) {
            ids.push_back(id);
            depth.push_back(s.depth);
            x.push_back(s.x);
            y.push_back(s.y);
            z.push_back(s.z);
        }
    const auto rows = static_cast<std::int64_t>(ids.size());
    std::vector<columnar::Field> fields{{holes.id_column, columnar::utf8(), false},
                                        {"depth", columnar::float64(), false},
                                        {"x", columnar::float64(), false},
                                        {"y", columnar::float64(), false},
                                        {"z", columnar::float64(), false}};
    return columnar::RecordBatch::make(
        columnar::make_schema(std::move(fields)),
        {columnar::make_utf8_array(ids), columnar::make_float64_array(std::move(depth)),
         columnar::make_float64_array(std::move(x)), columnar::make_float64_array(std::move(y)),
         columnar::make_float64_array(std::move(z))},
        rows);
}

// Pairing stops at the shorter span, so three holes with two depths give two positions.
std::vector<std::array<double, 3>> locate_hole_depth(const StationMap& stations, std::span<const std::string> holes,
                                                     std::span<const double> depths) {
    std::vector<std::array<double, 3>> out;
    out.reserve(holes.size());
    for (std::size_t i = 0; i < holes.size() && i < depths.size(); ++i) {
        const auto it = stations.find(holes[i]);
        if (it == stations.end()) throw Error("unknown hole " + quoted_text(holes[i]));
        out.push_back(position_at_depth(it->second, depths[i]));
    }
    return out;
}

IntervalSamples interval_midpoints(const Drillholes& holes) {
    if (!holes.intervals) throw Error("no interval table was given");
    const IntervalTable& t = *holes.intervals;
    const OptionalTexts ids = read_text_column(t.table, t.hole);
    const OptionalNumbers from = read_number_column(t.table, t.from);
    const OptionalNumbers to = read_number_column(t.table, t.to);
    IntervalSamples out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i] || !from[i] || !to[i]) continue;
        const auto it = holes.stations.find(*ids[i]);
        // A hole without stations is passed over here, where locate_hole_depth would throw.
        if (it == holes.stations.end()) continue;
        // Skipped rows make positions in points differ from table rows, so the row number is kept:
        // if row 0 is unusable, the first point belongs to row 1.
        out.rows.push_back(static_cast<std::int64_t>(i));
        // std::midpoint gives 11 for 10 to 12 and does not overflow when both ends are huge.
        out.points.push_back(position_at_depth(it->second, std::midpoint(*from[i], *to[i])));
    }
    return out;
}

std::string drillholes_repr(const Drillholes& holes) {
    const std::int64_t m = holes.intervals ? holes.intervals->table.num_rows() : 0;
    return "Drillholes(" + std::to_string(holes.stations.size()) + " holes, " + std::to_string(m) + " intervals)";
}

}  // namespace orvanta::drillholes
