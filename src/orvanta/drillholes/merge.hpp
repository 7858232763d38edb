#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::drillholes {

using Interval = std::pair<double, double>;  // (from, to)

struct IntervalPiece {
    double from = 0, to = 0;
    std::optional<std::size_t> first, second;  // covering positions in each input
};

// Positions in from order (stable, total order); OverlappingIntervals naming `table` at the first
// adjacent pair that overlaps.
std::vector<std::size_t> sort_intervals_checked(std::span<const Interval> intervals, char table);

// Both tables split at the union of their boundaries; pieces that neither covers are left out.
std::vector<IntervalPiece> merge_interval_tables(std::span<const Interval> first, std::span<const Interval> second);

}  // namespace orvanta::drillholes

#include <string>

#include "orvanta/columnar/record_batch.hpp"

namespace orvanta::drillholes {

// Two interval tables split hole by hole at the union of their boundaries: hole, from, to, then every
// other column of left and right (right's clashing names take "_right"), null where a table has no
// interval. Error "overlapping intervals in {n} holes, resolve them before merging: ..." naming the
// first five holes.
columnar::RecordBatch merge_interval_batches(const columnar::RecordBatch& left, const columnar::RecordBatch& right,
                                             const std::string& hole, const std::string& from, const std::string& to);

}  // namespace orvanta::drillholes
