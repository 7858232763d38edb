#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/drillholes/composite.hpp"
#include "orvanta/drillholes/holes.hpp"

namespace orvanta::drillholes {

// Operations over the interval table of a set of holes. Each reads the columns it needs, groups the
// usable rows by hole (ascending byte order), works per hole on the worker pool and builds a table.

struct CompositeRequest {
    double length = 0;  // +inf: one composite per domain run
    std::vector<std::string> grades;
    std::vector<std::string> categories;
    std::optional<std::string> domain;
    std::optional<columnar::RecordBatch> targets;
    ResidualRule residual = ResidualRule::Keep;
    double min_fraction = 0.5;
};

struct PointTable {
    std::vector<std::array<double, 3>> points;
    columnar::RecordBatch table;
};

// "keep", "drop", "merge"; Error "residual must be keep, drop or merge, got {}" otherwise.
ResidualRule residual_rule_from_name(std::string_view name);

// Codes of a text column: labels numbered in order of first appearance down the whole column.
struct CodedLabels {
    std::vector<double> codes;  // NaN for null
    std::vector<std::string> labels;
};

// The interval table's columns that compositing reads, in the order it reads them.
struct CompositeColumns {
    OptionalTexts ids;
    OptionalNumbers from, to;
    std::optional<OptionalTexts> domain;
    std::vector<OptionalNumbers> grades;
    std::vector<CodedLabels> categories;
};

// Reads the columns; Error "no interval table was given", "column {name} not found" or a cast error.
CompositeColumns read_composite_columns(const Drillholes& holes, const CompositeRequest& request);

// An upper bound on the number of composites made at `length` (every interval's length over `length`,
// plus one for its start), so that the caller can size the work before any is made; 0 when the
// length is not a positive finite number.
double composite_count_bound(const CompositeColumns& columns, double length);

// Composites at their midpoints: hole, from, to, length, [domain], grade and grade_length per grade,
// then the majority label per category. The targets are read after the interval table's columns.
PointTable composite_table(const Drillholes& holes, const CompositeRequest& request, const CompositeColumns& columns);

struct RunRequest {
    std::optional<std::string> grade;
    std::optional<double> cutoff;
    std::optional<std::string> category;
    std::vector<std::string> ore;
    double min_length = 0, max_dilution = 0, edge = 0;
};

// One row per run: hole, from, to, length, [grade], ore.
columnar::RecordBatch runs_table(const Drillholes& holes, const RunRequest& request);

}  // namespace orvanta::drillholes
