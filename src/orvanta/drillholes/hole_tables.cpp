/*
 * Derives two tables from the drill holes' intervals: composites with a 3D point each, and runs of
 * ore and waste. Both group the usable rows by hole, work on one hole at a time into slots sized
 * beforehand, and then flatten the slots into columns in the order of the groups. For composites,
 * read_composite_columns comes first, and its result feeds both composite_count_bound, which
 * estimates the output size, and composite_table. Missing numbers travel as NaN through the
 * compositing step and become nulls again in the output.
 */
#include "orvanta/drillholes/hole_tables.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "orvanta/base/error.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/drillholes/error.hpp"
#include "orvanta/drillholes/parallel.hpp"
#include "orvanta/drillholes/position.hpp"
#include "orvanta/drillholes/runs.hpp"

namespace orvanta::drillholes {

namespace {

// The one place that checks for the optional interval table. The reference points into `holes`, so
// it is valid only as long as that is.
const IntervalTable& interval_table(const Drillholes& holes) {
    if (!holes.intervals) throw Error("no interval table was given");
    return *holes.intervals;
}

columnar::Field field(std::string name, columnar::DataType type) { return {std::move(name), std::move(type), true}; }

// Numbers the labels in order of first appearance, so that categories can share a vector of
// doubles with the grades. The texts "ox", "fr", null, "ox" give the codes 0, 1, NaN, 0 and the
// labels "ox", "fr".
CodedLabels code_labels(const OptionalTexts& texts) {
    CodedLabels out;
    out.codes.assign(texts.size(), std::numeric_limits<double>::quiet_NaN());
    // The keys are views into `texts`, which outlives the map.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i]) continue;
        // The size of labels is the code a new text would get, which is also the position it is
        // then pushed to. That keeps labels[code] the right text.
        auto [it, added] = index.try_emplace(*texts[i], out.labels.size());
        if (added) out.labels.push_back(*texts[i]);
        out.codes[i] = static_cast<double>(it->second);
    }
    return out;
}

}  // namespace

// Names must match exactly, and anything else is an error rather than a default.
ResidualRule residual_rule_from_name(std::string_view name) {
    if (name == "keep") return ResidualRule::Keep;
    if (name == "drop") return ResidualRule::Drop;
    if (name == "merge") return ResidualRule::Merge;
    throw Error("residual must be keep, drop or merge, got " + std::string(name));
}

// Reads everything a request needs once, up front. Entry i of each column belongs to row i of the
// interval table, and grades and categories keep the order of the request, which composite_table
// relies on when it names its columns.
CompositeColumns read_composite_columns(const Drillholes& holes, const CompositeRequest& rq) {
    const IntervalTable& it = interval_table(holes);
    const columnar::RecordBatch& t = it.table;
    CompositeColumns c;
    c.ids = read_text_column(t, it.hole);
    c.from = read_number_column(t, it.from);
    c.to = read_number_column(t, it.to);
    if (rq.domain) c.domain = read_text_column(t, *rq.domain);
    for (const auto& g : rq.grades) c.grades.push_back(read_number_column(t, g));
    for (const auto& k : rq.categories) c.categories.push_back(code_labels(read_text_column(t, k)));
    return c;
}

// Gives an upper estimate of the number of composites without making them. Each usable row adds
// its length over the composite length, plus one for a part piece: with length 2, the rows 0 to 5
// and 5 to 6 add 3.5 and 1.5, so the bound is 5. Rows with a missing id or depth, or with no
// positive length, add nothing.
double composite_count_bound(const CompositeColumns& cols, double length) {
    // Written as !(length > 0) so that NaN is caught too. An unusable length gives 0 here and no
    // error.
    if (!(length > 0) || !std::isfinite(length)) return 0;
    // Running total of drilled length per hole, needed because the limit on pieces applies to a
    // hole and not to a row.
    std::unordered_map<std::string_view, double> drilled;
    double count = 0;
    for (std::size_t i = 0; i < cols.from.size() && i < cols.to.size() && i < cols.ids.size(); ++i)
        if (cols.ids[i] && cols.from[i] && cols.to[i] && *cols.to[i] > *cols.from[i]) {
            const double d = *cols.to[i] - *cols.from[i];
            // The compositor's own bound on one hole comes first, with its message.
            if ((drilled[*cols.ids[i]] += d) / length > kMaxCompositePieces)
                throw DrillholeError::compositing("composite length is too small for the interval depths");
            count += d / length + 1;
        }
    return count;
}

// Composites every hole, then writes one table row and one point for each composite kept. `cols`
// must have been read from the same holes and request, since rows and columns are matched by
// position.
PointTable composite_table(const Drillholes& holes, const CompositeRequest& rq, const CompositeColumns& cols) {
    const IntervalTable& it = interval_table(holes);
    const columnar::RecordBatch& t = it.table;
    const OptionalTexts& ids = cols.ids;
    const OptionalNumbers& from = cols.from;
    const OptionalNumbers& to = cols.to;
    const std::optional<OptionalTexts>& domain = cols.domain;
    const std::vector<OptionalNumbers>& grades = cols.grades;
    const std::vector<CodedLabels>& categories = cols.categories;

    // Value vectors hold the grades at 0 to ng - 1 and the category codes from ng on.
    const std::size_t ng = grades.size(), nc = categories.size();
    // Rows without both depths are left out here, which is what allows from[i] and to[i] to be
    // dereferenced below without a test.
    const HoleGroups groups =
        group_rows_by_hole(ids, &holes.stations, [&](std::size_t i) { return from[i] && to[i]; });

    std::unordered_map<std::string, std::vector<std::pair<double, double>>> targets;
    if (rq.targets) {
        // The targets table must use the same hole, from and to column names as the interval
        // table.
        const OptionalTexts tid = read_text_column(*rq.targets, it.hole);
        const OptionalNumbers tf = read_number_column(*rq.targets, it.from);
        const OptionalNumbers tt = read_number_column(*rq.targets, it.to);
        for (std::size_t i = 0; i < tid.size(); ++i)
            if (tid[i] && tf[i] && tt[i]) targets[*tid[i]].push_back({*tf[i], *tt[i]});
    }

    const std::size_t n_holes = groups.holes.size();
    // One slot per hole, sized before the loop. Each call writes only its own slot, so the order
    // of the calls does not affect the output.
    std::vector<std::vector<HoleComposite>> results(n_holes);
    for_each_hole(n_holes, [&](std::size_t h) {
        const std::string hole(groups.holes[h]);
        std::vector<CompositeInterval> intervals;
        intervals.reserve(groups.rows[h].size());
        for (std::size_t i : groups.rows[h]) {
            CompositeInterval iv;
            if (domain && (*domain)[i]) iv.domain = *(*domain)[i];
            iv.from = *from[i];
            iv.to = *to[i];
            // Everything starts as NaN, the mark for a missing value, and only grades that are
            // present overwrite it.
            iv.values.resize(ng + nc, std::numeric_limits<double>::quiet_NaN());
            for (std::size_t g = 0; g < ng; ++g)
                if (grades[g][i]) iv.values[g] = *grades[g][i];
            for (std::size_t c = 0; c < nc; ++c) iv.values[ng + c] = categories[c].codes[i];
            intervals.push_back(std::move(iv));
        }
        CompositeOptions o;
        o.grades = ng;
        o.categories = nc;
        o.length = rq.length;
        o.min_fraction = rq.min_fraction;
        o.residual = rq.residual;
        if (rq.targets) {
            // The map is shared by all calls, so it is only searched: operator[] would insert an
            // entry for a hole without targets.
            const auto found = targets.find(hole);
            // When targets are given, a hole that has none gets an explicit empty list.
            o.targets = found == targets.end() ? std::vector<std::pair<double, double>>{} : found->second;
        }
        results[h] = composite_hole_intervals(hole, intervals, o);
    });

    PointTable out;
    std::vector<std::string> hole_col, domain_col;
    std::vector<double> from_col, to_col, length_col;
    std::vector<std::vector<double>> grade_cols(ng), sampled_cols(ng);
    std::vector<std::vector<std::optional<std::string>>> category_cols(nc);
    for (std::size_t h = 0; h < n_holes; ++h) {
        // The lookup is not tested. It relies on group_rows_by_hole, which was given
        // holes.stations, returning only holes found there.
        const auto& stations = holes.stations.find(std::string(groups.holes[h]))->second;
        for (const HoleComposite& c : results[h]) {
            // With grades requested, a composite in which none of them was sampled is left out.
            // Without grades there is nothing to judge by, and all are kept.
            if (ng > 0) {
                bool any = false;
                for (std::size_t g = 0; g < ng && !any; ++g) any = !std::isnan(c.sampled[g]);
                if (!any) continue;
            }
            // The point lies at the middle depth, so a composite from 10 to 12 is placed at 11. It
            // is added only after the skip above, which keeps point i in step with table row i.
            out.points.push_back(position_at_depth(stations, std::midpoint(c.from, c.to)));
            hole_col.push_back(c.hole);
            from_col.push_back(c.from);
            to_col.push_back(c.to);
            length_col.push_back(c.length);
            if (domain) domain_col.push_back(c.domain);
            for (std::size_t g = 0; g < ng; ++g) {
                grade_cols[g].push_back(c.values[g]);
                sampled_cols[g].push_back(c.sampled[g]);
            }
            for (std::size_t k = 0; k < nc; ++k) {
                // NaN must be tested before the cast to an index. Any other code has to be one
                // that code_labels gave out, since it is used directly as a position in labels.
                const double code = c.values[ng + k];
                category_cols[k].push_back(std::isnan(code) ? std::nullopt
                                                            : std::optional(categories[k].labels[static_cast<std::size_t>(code)]));
            }
        }
    }
    std::vector<columnar::Field> fields{field(holes.id_column, columnar::utf8()), field("from", columnar::float64()),
                                        field("to", columnar::float64()), field("length", columnar::float64())};
    std::vector<columnar::ArrayPtr> columns{columnar::make_utf8_array(hole_col), columnar::make_float64_array(from_col),
                                            columnar::make_float64_array(to_col),
                                            columnar::make_float64_array(length_col)};
    if (domain) {
        fields.push_back(field(*rq.domain, columnar::utf8()));
        columns.push_back(columnar::make_utf8_array(domain_col));
    }
    for (std::size_t g = 0; g < ng; ++g) {
        fields.push_back(field(rq.grades[g], columnar::float64()));
        columns.push_back(columnar::make_float64_array_nan_null(std::move(grade_cols[g])));
        // Each grade is followed by the length it was sampled over, so "au" yields the columns
        // "au" and "au_length". In both, NaN is written as null.
        fields.push_back(field(rq.grades[g] + "_length", columnar::float64()));
        columns.push_back(columnar::make_float64_array_nan_null(std::move(sampled_cols[g])));
    }
    for (std::size_t k = 0; k < nc; ++k) {
        fields.push_back(field(rq.categories[k], columnar::utf8()));
        columns.push_back(columnar::make_utf8_optional_array(category_cols[k]));
    }
    const auto rows = static_cast<std::int64_t>(hole_col.size());
    columnar::RecordBatch table =
        columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns), rows);

    // The new table starts without units, so each grade takes the unit of its source column, if
    // that has one.
    const auto units = core::column_units(t);
    for (const auto& g : rq.grades)
        for (const auto& [name, unit] : units)
            if (name == g) {
                table = core::batch_with_checked_column_unit(table, g, unit);
                break;
            }
    // The depths and all the sampled lengths are in the holes' length unit. Without such a unit
    // these columns are left as they are.
    if (holes.length_unit) {
        for (const char* name : {"from", "to", "length"})
            table = core::batch_with_checked_column_unit(table, name, holes.length_unit);
        for (const auto& g : rq.grades)
            table = core::batch_with_checked_column_unit(table, g + "_length", holes.length_unit);
    }
    out.table = std::move(table);
    return out;
}

// Marks each interval as ore or waste, by category or by cutoff, and has runs_for_holes join them
// into runs per hole. A category takes precedence: the cutoff then no longer decides what is ore,
// but is still passed on in the rules.
columnar::RecordBatch runs_table(const Drillholes& holes, const RunRequest& rq) {
    const IntervalTable& it = interval_table(holes);
    const columnar::RecordBatch& t = it.table;
    std::optional<OptionalNumbers> grade;
    if (rq.grade) grade = read_number_column(t, *rq.grade);
    const std::size_t n = static_cast<std::size_t>(t.num_rows());
    // Per row: 1 ore, 0 waste, -1 unusable.
    std::vector<int> ore(n, 0);
    if (rq.category) {
        if (rq.ore.empty()) throw Error("give the ore values of the category");
        const OptionalTexts cat = read_text_column(t, *rq.category);
        const std::unordered_set<std::string_view> values(rq.ore.begin(), rq.ore.end());
        // A row with no category counts as waste, not as unusable, so it still takes part in the
        // runs.
        for (std::size_t i = 0; i < n; ++i) ore[i] = cat[i] && values.contains(*cat[i]);
    } else {
        if (!rq.grade || !rq.cutoff) throw Error("give a grade and cutoff, or a category and its ore values");
        // A grade equal to the cutoff is ore: with a cutoff of 0.5, 0.5 gives 1, 0.49 gives 0 and
        // a missing grade gives -1.
        for (std::size_t i = 0; i < n; ++i) ore[i] = !(*grade)[i] ? -1 : *(*grade)[i] >= *rq.cutoff;
    }
    const OptionalTexts ids = read_text_column(t, it.hole);
    const OptionalNumbers from = read_number_column(t, it.from);
    const OptionalNumbers to = read_number_column(t, it.to);
    // Keeps only rows whose depths are present and, if a grade was asked for, whose grade is too,
    // even when the category decides ore. The dereferences in the loop below depend on this.
    const HoleGroups groups = group_rows_by_hole(ids, &holes.stations, [&](std::size_t i) {
        return ore[i] >= 0 && from[i] && to[i] && (!grade || (*grade)[i]);
    });
    // Sized beforehand so that each call fills only its own entry.
    std::vector<std::pair<std::string, std::vector<RunSample>>> work(groups.holes.size());
    for_each_hole(work.size(), [&](std::size_t h) {
        work[h].first = std::string(groups.holes[h]);
        work[h].second.reserve(groups.rows[h].size());
        // Without a grade column the samples carry 0.0, which never shows, as the grade column is
        // then not written.
        for (std::size_t i : groups.rows[h])
            work[h].second.push_back({*from[i], *to[i], grade ? *(*grade)[i] : 0.0, ore[i] == 1});
    });
    const RunRules rules{rq.cutoff, rq.min_length, rq.max_dilution, rq.edge};
    const auto results = runs_for_holes(work, rules);

    std::vector<std::string> hole_col;
    std::vector<double> from_col, to_col, length_col, grade_col;
    std::vector<bool> ore_col;
    // Flattens the runs in the order of the results, repeating the hole id on each of its rows.
    for (const auto& [id, runs] : results)
        for (const HoleRun& r : runs) {
            hole_col.push_back(id);
            from_col.push_back(r.from);
            to_col.push_back(r.to);
            length_col.push_back(r.length);
            grade_col.push_back(r.grade);
            ore_col.push_back(r.ore);
        }
    std::vector<columnar::Field> fields{field(holes.id_column, columnar::utf8()), field("from", columnar::float64()),
                                        field("to", columnar::float64()), field("length", columnar::float64())};
    std::vector<columnar::ArrayPtr> columns{columnar::make_utf8_array(hole_col), columnar::make_float64_array(from_col),
                                            columnar::make_float64_array(to_col),
                                            columnar::make_float64_array(length_col)};
    // Written under the source column's name, and only if a grade was requested.
    if (rq.grade) {
        fields.push_back(field(*rq.grade, columnar::float64()));
        columns.push_back(columnar::make_float64_array(std::move(grade_col)));
    }
    fields.push_back(field("ore", columnar::boolean()));
    columns.push_back(columnar::make_bool_array(ore_col));
    const auto rows = static_cast<std::int64_t>(hole_col.size());
    return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(columns), rows);
}

}  // namespace orvanta::drillholes
