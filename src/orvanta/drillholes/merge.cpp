/*
 * Splits two interval tables at the boundaries of both, first for plain (from, to) pairs and then
 * for whole record batches. The pair-level merge checks each side for overlaps, cuts at the sorted
 * bounds and looks up which interval covers each piece. The batch-level merge runs it hole by hole
 * and gathers the pieces into row indexes, with which it takes the remaining columns. Positions
 * are translated on the way, from sorted order to the hole's list and from there to the table row.
 */
#include "orvanta/drillholes/merge.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvanta/base/total_order.hpp"
#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {

namespace {

// Finds the last interval starting at or before m and tests only that one. This relies on the
// order and the overlap check of sort_intervals_checked: an earlier interval has ended by the time
// a later one starts. The end is exclusive, so for 0-5 and 5-10 the value 5 belongs to the second.
std::optional<std::size_t> covering_position(std::span<const Interval> iv, const std::vector<std::size_t>& sorted,
                                             double m) {
    // Sorted by from in the total order, so "from <= m" holds on a prefix for any non-NaN m.
    const auto it = std::partition_point(sorted.begin(), sorted.end(), [&](std::size_t p) { return !total_order_less(m, iv[p].first); });
    if (it == sorted.begin()) return std::nullopt;
    const std::size_t p = *(it - 1);
    if (iv[p].second > m) return p;
    return std::nullopt;
}

}  // namespace

std::vector<std::size_t> sort_intervals_checked(std::span<const Interval> intervals, char table) {
    std::vector<std::size_t> order(intervals.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_less(intervals[a].first, intervals[b].first);
    });
    // Once sorted, comparing neighbours is enough for intervals whose end is not before their
    // start. The strict test lets 0-5 and 5-10 touch, and the error carries input positions, not
    // sorted ones.
    for (std::size_t k = 1; k < order.size(); ++k)
        if (intervals[order[k - 1]].second > intervals[order[k]].first)
            throw DrillholeError::overlapping_intervals(table, order[k - 1], order[k]);
    return order;
}

// For 0-10 against 4-12 the bounds are 0, 4, 10 and 12, giving 0-4 from the first alone, 4-10 from
// both and 10-12 from the second alone.
std::vector<IntervalPiece> merge_interval_tables(std::span<const Interval> first, std::span<const Interval> second) {
    const auto sa = sort_intervals_checked(first, 'a');
    const auto sb = sort_intervals_checked(second, 'b');
    std::vector<double> bounds;
    bounds.reserve(2 * (first.size() + second.size()));
    for (auto t : {first, second})
        for (const auto& [f, e] : t) {
            bounds.push_back(f);
            bounds.push_back(e);
        }
    std::sort(bounds.begin(), bounds.end(), [](double a, double b) { return total_order_less(a, b); });
    // Equal bounds must collapse, or a shared boundary would yield a zero-length piece.
    bounds.erase(std::unique(bounds.begin(), bounds.end(), [](double a, double b) { return a == b; }), bounds.end());
    std::vector<IntervalPiece> out;
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        const double lo = bounds[i - 1], hi = bounds[i];
        // Pieces never straddle a bound, so the piece's own start, which lies inside it, answers for it;
        // a midpoint may round to hi on a piece a few ulps long.
        IntervalPiece p{lo, hi, covering_position(first, sa, lo), covering_position(second, sb, lo)};
        if (p.first || p.second) out.push_back(p);
    }
    return out;
}

}  // namespace orvanta::drillholes

#include <cmath>
#include <map>
#include <unordered_set>

#include "orvanta/base/error.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/drillholes/columns.hpp"
#include "orvanta/drillholes/holes.hpp"
#include "orvanta/drillholes/parallel.hpp"

namespace orvanta::drillholes {

namespace {

struct SideRows {
    HoleGroups groups;
    std::vector<Interval> pairs;
};

// The caller owns ids because the group names are string views into it, so it must stay alive and
// unchanged while the groups are used. Rows with a null id drop out here, those with unusable
// depths later.
SideRows read_side(const columnar::RecordBatch& t, const std::string& hole, OptionalTexts& ids) {
    ids = read_text_column(t, hole);
    SideRows s;
    s.groups = group_rows_by_hole(ids, nullptr, [](std::size_t) { return true; });
    return s;
}

void read_pairs(SideRows& s, const columnar::RecordBatch& t, const std::string& from, const std::string& to) {
    const OptionalNumbers f = read_number_column(t, from);
    const OptionalNumbers e = read_number_column(t, to);
    s.pairs.resize(f.size());
    // A null becomes NaN, which valid_rows then rejects.
    for (std::size_t i = 0; i < f.size(); ++i) s.pairs[i] = {f[i].value_or(NAN), e[i].value_or(NAN)};
}

}  // namespace

columnar::RecordBatch merge_interval_batches(const columnar::RecordBatch& left, const columnar::RecordBatch& right,
                                             const std::string& hole, const std::string& from, const std::string& to) {
    OptionalTexts left_ids, right_ids;
    SideRows l = read_side(left, hole, left_ids);
    SideRows r = read_side(right, hole, right_ids);
    read_pairs(l, left, from, to);
    read_pairs(r, right, from, to);

    std::vector<std::string> out_hole;
    std::vector<double> out_from, out_to;
    std::vector<std::uint64_t> left_rows, right_rows;
    std::vector<bool> left_valid, right_valid;
    std::vector<std::string> overlaps;
    static const std::vector<std::size_t> kNoRows;
    // Keeps a row with a finite start and an end beyond it. An end of +inf passes, while a NaN end
    // or an empty interval such as 3-3 does not.
    auto valid_rows = [](const SideRows& s, const std::vector<std::size_t>& rows) {
        std::vector<std::size_t> out;
        out.reserve(rows.size());
        for (std::size_t row : rows)
            if (std::isfinite(s.pairs[row].first) && s.pairs[row].second > s.pairs[row].first) out.push_back(row);
        return out;
    };
    // Both tables' holes in ascending byte order, walked together.
    struct HoleWork {
        std::string_view id;
        std::vector<std::size_t> left, right;
        std::vector<IntervalPiece> pieces;
        std::string overlap;
    };
    std::vector<HoleWork> work;
    std::size_t a = 0, b = 0;
    while (a < l.groups.holes.size() || b < r.groups.holes.size()) {
        // The smaller id goes next, and equal ids take from both sides: left A, C with right B, C
        // gives A, B and then C once. Testing for an exhausted side first keeps the index in
        // range.
        const bool take_l = b == r.groups.holes.size() ||
                            (a < l.groups.holes.size() && l.groups.holes[a] <= r.groups.holes[b]);
        const bool take_r = a == l.groups.holes.size() ||
                            (b < r.groups.holes.size() && r.groups.holes[b] <= l.groups.holes[a]);
        work.push_back({take_l ? l.groups.holes[a] : r.groups.holes[b], take_l ? l.groups.rows[a] : kNoRows,
                        take_r ? r.groups.rows[b] : kNoRows, {}, {}});
        if (take_l) ++a;
        if (take_r) ++b;
    }
    // Each call writes only its own work entry and just reads l and r, so the calls need no
    // locking between them.
    for_each_hole(work.size(), [&](std::size_t h) {
        HoleWork& w = work[h];
        // The filtered rows replace the group's rows so that position k in li is entry k of
        // w.left, which the translation to table rows depends on.
        w.left = valid_rows(l, w.left);
        w.right = valid_rows(r, w.right);
        std::vector<Interval> li, ri;
        for (auto row : w.left) li.push_back(l.pairs[row]);
        for (auto row : w.right) ri.push_back(r.pairs[row]);
        // Clashes are stored, not thrown, so that the remaining holes are still checked and the
        // final count covers them.
        try {
            w.pieces = merge_interval_tables(li, ri);
        } catch (const DrillholeError& e) {
            const auto& iv = e.overlap_table() == 'a' ? li : ri;
            const Interval& p = iv[e.overlap_first()];
            const Interval& q = iv[e.overlap_second()];
            w.overlap = std::string(e.overlap_table() == 'a' ? "left " : "right ") + std::string(w.id) + ": " +
                        plain_number(p.first) + "-" + plain_number(p.second) + " and " + plain_number(q.first) + "-" +
                        plain_number(q.second);
        }
    });
    std::size_t total = 0;
    for (const auto& w : work) {
        if (!w.overlap.empty()) overlaps.push_back(w.overlap);
        total += w.pieces.size();
    }
    if (!overlaps.empty()) {
        std::string m = "overlapping intervals in " + std::to_string(overlaps.size()) +
                        " holes, resolve them before merging: ";
        for (std::size_t i = 0; i < overlaps.size() && i < 5; ++i) m += (i ? "; " : "") + overlaps[i];
        throw Error(m);
    }

    out_hole.reserve(total);
    for (const auto& w : work)
        for (const auto& p : w.pieces) {
            out_hole.emplace_back(w.id);
            out_from.push_back(p.from);
            out_to.push_back(p.to);
            // With w.left holding table rows 4 and 9, position 1 means row 9. The 0 for an
            // uncovered piece is a filler that the false validity flag masks.
            left_rows.push_back(p.first ? w.left[*p.first] : 0);
            left_valid.push_back(p.first.has_value());
            right_rows.push_back(p.second ? w.right[*p.second] : 0);
            right_valid.push_back(p.second.has_value());
        }

    std::vector<std::pair<std::string, columnar::ArrayPtr>> columns{
        {hole, columnar::make_utf8_array(out_hole)},
        {from, columnar::make_float64_array(std::move(out_from))},
        {to, columnar::make_float64_array(std::move(out_to))}};
    std::unordered_set<std::string> placed{hole, from, to};
    auto take_side = [&](const columnar::RecordBatch& t, std::vector<std::uint64_t>&& rows,
                         const std::vector<bool>& valid, bool rename) {
        const columnar::ArrayPtr index = columnar::make_uint64_array(std::move(rows), &valid);
        for (std::size_t c = 0; c < t.num_columns(); ++c) {
            const std::string& name = t.field(c).name;
            if (name == hole || name == from || name == to) continue;
            // The left side runs first and keeps its names, so if both tables have au, the right
            // one becomes au_right.
            std::string out_name = rename && placed.contains(name) ? name + "_right" : name;
            placed.insert(out_name);
            columns.emplace_back(std::move(out_name), columnar::take(*t.column(c), *index));
        }
    };
    take_side(left, std::move(left_rows), left_valid, false);
    take_side(right, std::move(right_rows), right_valid, true);
    std::vector<columnar::Field> fields;
    std::vector<columnar::ArrayPtr> arrays;
    for (auto& [name, array] : columns) {
        fields.push_back({name, array->type, array->null_count > 0});
        arrays.push_back(std::move(array));
    }
    // out_from and out_to have been moved from by now, so the row count is read from out_hole,
    // which was passed without a move.
    return columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(arrays),
                                       static_cast<std::int64_t>(out_hole.size()));
}

}  // namespace orvanta::drillholes
