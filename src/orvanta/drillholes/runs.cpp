/*
 * Turns the samples of one hole into ore and waste runs. Checked, depth-sorted samples are first
 * grouped by class, then internal dilution, edge dilution and minimum length rework the runs in
 * that order, each step taking the result of the one before. These steps move only boundaries and
 * classes; length and grade are measured against the samples at the end, through the same overlap
 * sums that the cutoff test uses. Holes share no state, so a batch of them can run in parallel.
 */
#include "orvanta/drillholes/runs.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/drillholes/error.hpp"
#include "orvanta/drillholes/parallel.hpp"

namespace orvanta::drillholes {

namespace {

// Absolute slack in depth units, so that rounding in the depths does not decide whether samples
// overlap or a run is too short.
constexpr double kRunsEps = 1e-9;

struct Run {
    double from, to;
    bool ore;
};

[[noreturn]] void runs_fail(std::string message) { throw DrillholeError::compositing(std::move(message)); }

// The condition is negated so that NaN, which fails both comparisons, is rejected along with
// negative and infinite values.
void check_rule(const char* name, double v) {
    if (!(v == 0 || (std::isfinite(v) && v > 0)))
        runs_fail(std::string(name) + " must be a non-negative number, got " + plain_number(v));
}

// Sums of overlap and overlap x grade over the samples meeting [a, b]. The samples are sorted by
// `from` and do not overlap, so their `to` values ascend too (within 1e-9) and a binary search finds
// the first one that can reach past a; the sums run in sample order as a full scan would.
struct Overlap {
    double length = 0, metal = 0;
};

Overlap overlap_sums(std::span<const RunSample> s, std::span<const double> max_to, double a, double b) {
    Overlap o;
    // max_to is the running maximum of `to`: samples before the first with max_to > a end at or above a.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(max_to.begin(), max_to.end(), a) - max_to.begin());
    for (; i < s.size() && s[i].from < b; ++i) {
        // The clamp keeps a sample that ends above a from adding a negative length.
        const double ov = std::max(0.0, std::min(b, s[i].to) - std::max(a, s[i].from));
        o.length += ov;
        o.metal += ov * s[i].grade;
    }
    return o;
}

}  // namespace

std::vector<HoleRun> find_hole_runs(std::span<const RunSample> input, const RunRules& rules) {
    check_rule("minimum length", rules.min_length);
    check_rule("maximum dilution", rules.max_dilution);
    check_rule("edge dilution", rules.edge);
    for (const auto& s : input)
        if (!(s.from <= s.to) || !std::isfinite(s.from) || !std::isfinite(s.to) || !std::isfinite(s.grade))
            runs_fail("sample depths and grades must be finite, each interval downward");
    std::vector<RunSample> s(input.begin(), input.end());
    std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return total_order_less(a.from, b.from); });
    // After the sort, comparing neighbours is enough. A sample ending at 10 followed by one
    // starting at 9.5 fails, while a start at 9.9999999995 is within the slack.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i - 1].to - kRunsEps > s[i].from)
            runs_fail("samples overlap at " + plain_number(s[i].from) + " to " + plain_number(s[i - 1].to));
    // The slack lets a later `to` be slightly smaller than an earlier one, and the binary search
    // needs an ascending sequence.
    std::vector<double> max_to(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) max_to[i] = i ? std::max(max_to[i - 1], s[i].to) : s[i].to;

    auto sums = [&](double a, double b) { return overlap_sums(s, max_to, a, b); };

    // Samples of one class join even across an unsampled gap: ore at 0 to 2 and 5 to 6 becomes one
    // run from 0 to 6. The classes now alternate, which the later steps rely on.
    std::vector<Run> initial;
    for (const auto& x : s) {
        if (!initial.empty() && initial.back().ore == x.ore)
            initial.back().to = x.to;
        else
            initial.push_back({x.from, x.to, x.ore});
    }

    // Used as a stack: when its top three are ore, waste, ore and the waste is narrow enough, they
    // become one ore run, which can then merge again with the next waste and ore.
    std::vector<Run> runs;
    for (const Run& r : initial) {
        runs.push_back(r);
        const std::size_t n = runs.size();
        if (n < 3 || !runs[n - 1].ore || runs[n - 2].ore) continue;
        const Run& first = runs[n - 3];
        const Run& waste = runs[n - 2];
        const Run& last = runs[n - 1];
        if (!(waste.to - waste.from <= rules.max_dilution + kRunsEps)) continue;
        // The merged span must still reach the cutoff. Ore of grade 2 over 0 to 10 and 12 to 20
        // with barren waste between gives 36 / 20 = 1.8, which passes a cutoff of 1.8 but not 1.9.
        if (rules.cutoff) {
            const Overlap o = sums(first.from, last.to);
            if (!(o.length > 0) || !(o.metal / o.length >= *rules.cutoff)) continue;
        }
        const Run merged{first.from, last.to, true};
        runs.resize(n - 3);
        runs.push_back(merged);
    }

    // Ore grows by e into the waste on each side. With e = 1, waste 0 to 5, ore 5 to 10 and waste
    // 10 to 20 become 0 to 4, 4 to 11 and 11 to 20.
    if (rules.edge > 0) {
        const double e = rules.edge;
        std::vector<Run> out;
        double p = 0;
        bool start_at_p = false, absorbed = false;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const Run& r = runs[i];
            if (i == 0) {
                if (r.ore) {
                    out.push_back(r);
                } else if (runs.size() > 1) {
                    const double to = r.to - e;
                    if (to - r.from > kRunsEps) {
                        out.push_back({r.from, to, false});
                        p = to;
                    } else {
                        p = r.from;
                    }
                    start_at_p = true;
                } else if (r.to - r.from > kRunsEps) {
                    out.push_back(r);
                }
                continue;
            }
            if (r.ore) {
                // The waste before this ore was used up, so the earlier ore run is extended over
                // both; pushing a new run would leave two ore runs side by side.
                if (absorbed && !out.empty())
                    out.back().to = r.to;
                else
                    out.push_back({start_at_p ? p : r.from, r.to, true});
                start_at_p = absorbed = false;
                continue;
            }
            const double start = r.from + e;
            const double end = i + 1 == runs.size() ? r.to : r.to - e;
            if (end - start > kRunsEps) {
                if (!out.empty()) out.back().to = start;
                out.push_back({start, end, false});
                p = end;
                start_at_p = true;
            } else {
                if (!out.empty()) out.back().to = r.to;
                absorbed = true;
            }
        }
        runs = std::move(out);
    }

    // Flips the shortest run below the minimum, the upper one on a tie, and joins it with its
    // neighbours. Every pass removes at least one run, so the loop ends; a single remaining run
    // stays however short it is.
    while (runs.size() >= 2) {
        std::size_t best = runs.size();
        double best_span = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const double span = runs[i].to - runs[i].from;
            if (span < rules.min_length - kRunsEps && (best == runs.size() || span < best_span)) {
                best = i;
                best_span = span;
            }
        }
        if (best == runs.size()) break;
        const std::size_t lo = best > 0 ? best - 1 : best;
        const std::size_t hi = best + 1 < runs.size() ? best + 1 : best;
        const Run merged{runs[lo].from, runs[hi].to, !runs[best].ore};
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(lo), runs.begin() + static_cast<std::ptrdiff_t>(hi + 1));
        runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(lo), merged);
    }

    std::vector<HoleRun> result;
    result.reserve(runs.size());
    for (const Run& r : runs) {
        const Overlap o = sums(r.from, r.to);
        // Dropping runs without sampled length also keeps the division below away from zero.
        if (!(o.length > kRunsEps)) continue;
        result.push_back({r.from, r.to, o.length, o.metal / o.length, r.ore});
    }
    return result;
}

std::vector<std::pair<std::string, std::vector<HoleRun>>> runs_for_holes(
    std::span<const std::pair<std::string, std::vector<RunSample>>> holes, const RunRules& rules) {
    std::vector<std::pair<std::string, std::vector<HoleRun>>> out(holes.size());
    // Each call writes only its own preallocated slot, so the workers need no lock and the order
    // of holes is kept.
    for_each_hole(holes.size(), [&](std::size_t i) { out[i] = {holes[i].first, find_hole_runs(holes[i].second, rules)}; });
    return out;
}

}  // namespace orvanta::drillholes
