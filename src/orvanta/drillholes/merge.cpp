#include "orvanta/drillholes/merge.hpp"

#include <algorithm>
#include <numeric>

#include "orvanta/base/total_order.hpp"
#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {

namespace {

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
    for (std::size_t k = 1; k < order.size(); ++k)
        if (intervals[order[k - 1]].second > intervals[order[k]].first)
            throw DrillholeError::overlapping_intervals(table, order[k - 1], order[k]);
    return order;
}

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
    std::sort(bounds.begin(), bounds.end(), total_order_less);
    bounds.erase(std::unique(bounds.begin(), bounds.end(), [](double a, double b) { return a == b; }), bounds.end());
    std::vector<IntervalPiece> out;
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        const double lo = bounds[i - 1], hi = bounds[i];
        const double m = (lo + hi) * 0.5;
        IntervalPiece p{lo, hi, covering_position(first, sa, m), covering_position(second, sb, m)};
        if (p.first || p.second) out.push_back(p);
    }
    return out;
}

}  // namespace orvanta::drillholes
