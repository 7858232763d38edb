/*
 * Counts, for each ordered pair of classes, how often a sample of the second lies about one lag
 * deeper than a sample of the first in the same hole. All arguments are checked before any work.
 * The samples are then grouped by hole and sorted by depth, and two binary searches per sample
 * find the partners in its window. The counts of all holes add up in one flat table, which is
 * finally turned into labelled records.
 */
#include "orvanta/eda/transitions.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/total_order.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void transitions_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

}  // namespace

std::vector<TransitionCount> category_transition_matrix(std::span<const double> depths,
                                                        std::span<const std::uint32_t> classes,
                                                        std::span<const std::uint32_t> holes, std::uint64_t k,
                                                        double lag, double tolerance) {
    const std::size_t n = depths.size();
    if (classes.size() != n || holes.size() != n)
        transitions_fail("expected " + std::to_string(n) + " categories and holes");
    if (k < 1) transitions_fail("k must be positive");
    // This has to come before k * k is formed: for k = 2^33 the product would wrap to 0 in 64
    // bits.
    if (k > kMaxTransitionClasses)
        transitions_fail("k must be at most " + std::to_string(kMaxTransitionClasses) +
                         " classes for a k x k table");
    // The negated comparisons also refuse NaN, while infinity passes.
    if (!(lag > 0) || !(tolerance >= 0)) transitions_fail("lag must be positive and tolerance >= 0");
    for (double d : depths)
        if (!std::isfinite(d)) transitions_fail("depth must be finite");
    // A code of k or more would index outside its row of the table, or past the end of it.
    for (std::uint32_t c : classes)
        if (c >= k) transitions_fail("classes must be codes 0 to " + std::to_string(k - 1));

    const CodeGroups by_hole = group_by_code(holes);
    std::vector<std::uint64_t> counts(k * k, 0);
    std::vector<double> sorted;
    std::vector<std::size_t> idx;
    for (std::size_t h = 0; h < by_hole.codes.size(); ++h) {
        idx.assign(by_hole.order.begin() + static_cast<std::ptrdiff_t>(by_hole.start[h]),
                   by_hole.order.begin() + static_cast<std::ptrdiff_t>(by_hole.start[h + 1]));
        // Sorts input positions rather than depths, so that each depth can still be traced to its
        // class.
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t a, std::size_t b) { return total_order_less(depths[a], depths[b]); });
        sorted.clear();
        // Keeps sorted[i] equal to depths[idx[i]], which lets an offset found in one be used in
        // the other.
        for (std::size_t i : idx) sorted.push_back(depths[i]);
        for (std::size_t pos = 0; pos < idx.size(); ++pos) {
            // Both window ends are inclusive. The sum is rounded, so at tolerance 0 a lag of 0.2
            // from depth 0.1 does not match a depth of 0.3.
            const double centre = sorted[pos] + lag;
            const double lo = centre - tolerance, hi = centre + tolerance;
            // Written as "depth >= lo" and "depth > hi" so that a NaN bound (an infinite lag and
            // tolerance) opens no window instead of depending on how a search treats NaN.
            const auto first =
                std::partition_point(sorted.begin(), sorted.end(), [&](double d) { return !(d >= lo); });
            const auto last = std::partition_point(first, sorted.end(), [&](double d) { return !(d > hi); });
            for (auto it = first; it < last; ++it) {
                const std::size_t j = idx[static_cast<std::size_t>(it - sorted.begin())];
                // A tolerance of at least the lag brings the sample into its own window. Comparing
                // positions leaves out only that sample, not others at the same depth.
                if (j != idx[pos]) ++counts[classes[idx[pos]] * k + classes[j]];
            }
        }
    }
    std::vector<TransitionCount> out(k * k);
    for (std::uint64_t e = 0; e < k * k; ++e)
        out[e] = {counts[e], static_cast<std::uint32_t>(e / k), static_cast<std::uint32_t>(e % k)};
    return out;
}

}  // namespace orvanta::eda
