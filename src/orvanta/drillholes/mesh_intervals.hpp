#pragma once

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/drillholes/holes.hpp"
#include "orvanta/drillholes/position.hpp"

namespace orvanta::drillholes {

// Most samples one hole may take down its length; beyond it the step is refused.
inline constexpr double kMaxHoleSamples = 1e7;

// Refuses, in hole order, a hole whose last station depth is not finite and a step that would need
// more than kMaxHoleSamples samples down a hole; either would otherwise loop or exhaust memory.
void check_hole_sampling(const StationMap& stations, double step);

// Every hole split into runs inside and outside a solid, one hole per task on the worker pool:
// columns `id_column`, FROM, TO, INSIDE, holes in byte order and runs shallowest first.
columnar::RecordBatch mesh_intervals_table(const Drillholes& holes, double step, double tolerance,
                                           const ContainsFn& contains);

}  // namespace orvanta::drillholes
