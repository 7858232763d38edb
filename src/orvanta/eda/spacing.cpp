/*
 * Summarises how uncertainty grows with spacing and finds where a curve crosses a threshold. The
 * summary drops rows that are not finite, turns the bin choice into a list of edges, sorts rows
 * into bins by index, and then computes quantiles, mean spacing and share per bin. Bins must be
 * visited in increasing order, since each quantile is held at or above that of the previous
 * reported row. The crossing search is a separate single walk over a curve already in order.
 * Neither function keeps state between calls.
 */
#include "orvanta/eda/spacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"
#include "orvanta/eda/stats.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void spacing_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// Gives b + 1 edges, so b must not be 0, which would divide by zero. For lo = 10, hi = 40 and b =
// 2 the edges are 10, 25 and 40.
std::vector<double> equal_edges(double lo, double hi, std::uint64_t b) {
    std::vector<double> edges;
    edges.reserve(b + 1);
    for (std::uint64_t i = 0; i <= b; ++i)
        edges.push_back(static_cast<double>(i) * (hi - lo) / static_cast<double>(b) + lo);
    return edges;
}

// Equal-width bins are one per row at most, so their count never exceeds the rows (or this bound on
// an explicit count) and the edges fit in memory.
constexpr std::uint64_t kMaxBins = 100'000'000;

}  // namespace

std::vector<UncertaintyRow> uncertainty_by_spacing(std::span<const double> spacings,
                                                   std::span<const double> uncertainties, const SpacingBins& bins,
                                                   std::span<const double> probabilities, double threshold,
                                                   std::uint64_t min_count) {
    if (spacings.size() != uncertainties.size())
        spacing_fail("expected " + std::to_string(spacings.size()) + " uncertainty values, got " +
                     std::to_string(uncertainties.size()));
    // The threshold and probabilities are checked before the rows, so a bad argument is reported
    // even when there is no data.
    if (!std::isfinite(threshold)) spacing_fail("threshold must be finite");
    for (double p : probabilities)
        if (!(p >= 0 && p <= 1)) spacing_fail("probabilities must be in [0, 1]");
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < spacings.size(); ++i)
        if (std::isfinite(spacings[i]) && std::isfinite(uncertainties[i])) {
            xs.push_back(spacings[i]);
            ys.push_back(uncertainties[i]);
        }
    if (xs.empty()) spacing_fail("no finite spacing and uncertainty pairs");
    const std::size_t m = xs.size();
    const double lo = *std::min_element(xs.begin(), xs.end());
    const double largest = *std::max_element(xs.begin(), xs.end());
    // Equal spacings would give bins of zero width and repeated edges, so the range is widened:
    // 50, 50, 50 is cut over 50 to 51.
    const double hi = largest > lo ? largest : lo + 1;

    std::vector<double> edges;
    if (std::holds_alternative<AutoBins>(bins)) {
        const std::vector<double> ones(m, 1.0);
        const double quartiles[2] = {0.25, 0.75};
        const std::vector<double> q = weighted_quantiles(xs, ones, quartiles);
        // For spacings 10, 20, 30, 40 the quartiles are 15 and 35, the width is 40 / cbrt(4),
        // about 25.2, and 30 / 25.2 rounds up to 2 bins. Coinciding quartiles give width 0 and
        // leave a single bin.
        const double width = (q[1] - q[0]) * 2 / std::cbrt(static_cast<double>(m));
        std::uint64_t b = 1;
        if (width > 0) {
            const double count = std::ceil((hi - lo) / width);
            // The count is compared with m while still a double, because converting one too large
            // for the integer type is undefined. This also caps the bins at one per row.
            b = count >= static_cast<double>(m) ? m : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(count));
        }
        edges = equal_edges(lo, hi, b);
    } else if (const auto* b = std::get_if<std::uint64_t>(&bins)) {
        if (*b == 0) spacing_fail("bins must be positive");
        if (*b > kMaxBins) spacing_fail("bins must be at most " + std::to_string(kMaxBins));
        edges = equal_edges(lo, hi, *b);
    } else {
        edges = std::get<std::vector<double>>(bins);
    }
    // Computed edges pass through the same check as given ones, since a narrow range cut finely
    // can round neighbouring edges to the same number.
    bool valid = edges.size() >= 2;
    for (std::size_t i = 0; valid && i < edges.size(); ++i)
        valid = std::isfinite(edges[i]) && (i == 0 || edges[i] > edges[i - 1]);
    if (!valid) spacing_fail("edges must be at least 2 finite increasing values");

    const std::size_t nb = edges.size() - 1;
    std::vector<std::vector<std::size_t>> members(nb);
    for (std::size_t i = 0; i < m; ++i) {
        const double x = xs[i];
        if (x < edges.front() || x > edges.back()) continue;
        // Finds the first edge above x and steps back one. With edges 0, 3, 6, 9, x = 3 gives
        // index 1; x = 9 would give 3, one past the last bin, and is clamped to 2. The range test
        // above guarantees an edge at or below x, so the subtraction cannot wrap.
        const auto it = std::upper_bound(edges.begin(), edges.end(), x);
        const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(it - edges.begin()) - 1, nb - 1);
        members[j].push_back(i);
    }

    // Starting at minus infinity lets the first reported row keep its own quantiles.
    std::vector<double> running(probabilities.size(), -std::numeric_limits<double>::infinity());
    // At least one row is required even for min_count 0: an empty bin has no weight for the
    // quantiles and would divide by zero in the means.
    const std::uint64_t needed = std::max<std::uint64_t>(min_count, 1);
    std::vector<UncertaintyRow> rows;
    for (const auto& bin : members) {
        // A skipped bin leaves the running maximum untouched, so rows too few to report cannot
        // raise later ones.
        if (bin.size() < needed) continue;
        std::vector<double> u;
        u.reserve(bin.size());
        // Negative zero is the exact identity of addition: a bin of -0.0 spacings keeps its sign,
        // which a start at +0.0 would lose.
        double sum = -0.0;
        std::size_t below = 0;
        for (std::size_t i : bin) {
            u.push_back(ys[i]);
            sum += xs[i];
            if (ys[i] <= threshold) ++below;
        }
        UncertaintyRow row;
        row.quantiles = weighted_quantiles(u, std::vector<double>(u.size(), 1.0), probabilities);
        for (std::size_t q = 0; q < running.size(); ++q) {
            double& v = row.quantiles[q];
            // NaN on either side gives way to the other value, so it neither hides a number nor
            // sticks in the running maximum.
            v = std::isnan(v) ? running[q] : std::isnan(running[q]) ? v : std::max(v, running[q]);
            running[q] = v;
        }
        const double n = static_cast<double>(bin.size());
        row.n = bin.size();
        row.spacing = sum / n;
        row.share = static_cast<double>(below) / n;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Walks to the shorter of the two lengths and skips points with NaN, so interpolation starts from
// the last usable point, not necessarily the neighbour. Points are taken in the given order and
// are not sorted.
std::pair<bool, double> spacing_at_threshold(std::span<const double> spacings, std::span<const double> values,
                                             double threshold) {
    const std::size_t n = std::min(spacings.size(), values.size());
    bool any = false;
    double s = 0, v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(spacings[i]) || std::isnan(values[i])) continue;
        // The comparison is strict: a value equal to the threshold has not crossed it, and a NaN
        // threshold is never crossed.
        if (values[i] > threshold) {
            if (!any) return {false, std::numeric_limits<double>::quiet_NaN()};
            // The earlier value v is at or below the threshold and this one above it, so the
            // divisor is positive. From 0.2 at 20 to 0.3 at 30, threshold 0.25 gives half of 10
            // plus 20, or 25.
            return {false, (threshold - v) / (values[i] - v) * (spacings[i] - s) + s};
        }
        any = true;
        s = spacings[i];
        v = values[i];
    }
    // No usable point returns the same pair as a curve that starts above the threshold, so callers
    // cannot tell the two apart.
    if (!any) return {false, std::numeric_limits<double>::quiet_NaN()};
    return {true, s};
}

}  // namespace orvanta::eda
