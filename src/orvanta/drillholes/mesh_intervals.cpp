/*
 * Splits drillholes into depth runs inside and outside a solid and lays the runs out as one table.
 * The sampling check comes first, so a bad step or end depth is refused before a task starts. The
 * tasks then read a shared list of holes and fill one slot of runs apiece, and the slots are
 * joined into columns in hole order once the tasks are done.
 */
#include "orvanta/drillholes/mesh_intervals.hpp"

#include <cmath>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/base/text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/drillholes/parallel.hpp"

namespace orvanta::drillholes {

// Reads the last station as the end of the hole, so stations must be sorted by depth. A hole
// ending at 20 with a step of 0.000001 would need 20 million samples and is refused.
void check_hole_sampling(const StationMap& stations, double step) {
    for (const auto& [id, st] : stations) {
        if (st.empty()) continue;
        const double end = st.back().depth;
        if (!std::isfinite(end))
            throw Error("hole " + quoted_text(id) + " ends at depth " + plain_number(end) +
                        "; its last station depth must be finite");
        // A step of zero, less or NaN samples only the two ends.
        if (step > 0 && end / step > kMaxHoleSamples)
            throw Error("step " + plain_number(step) + " needs more than " + plain_number(kMaxHoleSamples) +
                        " samples down hole " + quoted_text(id) + "; give a larger step");
    }
}

columnar::RecordBatch mesh_intervals_table(const Drillholes& holes, double step, double tolerance,
                                           const ContainsFn& contains) {
    check_hole_sampling(holes.stations, step);
    // Pointers to the map entries let a task find its hole by number; they stay valid because the
    // map is not changed here.
    std::vector<const StationMap::value_type*> order;
    order.reserve(holes.stations.size());
    for (const auto& entry : holes.stations) order.push_back(&entry);
    // Sized before the tasks start, so that no slot moves while another task writes.
    std::vector<std::vector<SolidRun>> runs(order.size());
    for_each_hole(order.size(),
                  [&](std::size_t i) { runs[i] = solid_runs_along_hole(order[i]->second, step, tolerance, contains); });

    std::vector<std::string> hole_col;
    std::vector<double> from_col, to_col;
    std::vector<bool> inside_col;
    // A hole without stations has no runs and adds no rows.
    for (std::size_t i = 0; i < order.size(); ++i)
        for (const SolidRun& r : runs[i]) {
            hole_col.push_back(order[i]->first);
            from_col.push_back(r.from);
            to_col.push_back(r.to);
            inside_col.push_back(r.inside);
        }
    const auto rows = static_cast<std::int64_t>(hole_col.size());
    std::vector<columnar::Field> fields{{holes.id_column, columnar::utf8(), false},
                                        {"FROM", columnar::float64(), false},
                                        {"TO", columnar::float64(), false},
                                        {"INSIDE", columnar::boolean(), false}};
    std::vector<columnar::ArrayPtr> columns{columnar::make_utf8_array(hole_col),
                                            columnar::make_float64_array(std::move(from_col)),
                                            columnar::make_float64_array(std::move(to_col)),
                                            columnar::make_bool_array(inside_col)};
    return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns), rows);
}

}  // namespace orvanta::drillholes
