#include "orvanta/eda/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <cmath>
#include <numeric>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/transforms/support.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void stats_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// A key whose integer order is the IEEE total order of the double.
std::int64_t stats_total_order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The double of a key; the map of bits to keys is its own inverse.
double stats_value_of_key(std::int64_t key) {
    return std::bit_cast<double>(key < 0 ? key ^ std::numeric_limits<std::int64_t>::max() : key);
}

}  // namespace

void check_values_and_weights(std::size_t expected, std::span<const double> values, OptWeights weights,
                              std::string_view label) {
    if (values.size() != expected)
        stats_fail("expected " + std::to_string(expected) + " values, got " + std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) stats_fail("values must be finite or NaN");
    if (!weights) return;
    if (weights->size() != values.size())
        stats_fail("expected " + std::to_string(expected) + " " +
                   (label == "weights" ? std::string(label) : std::string(label) + " values") + ", got " +
                   std::to_string(weights->size()));
    check_weight_values(*weights, label);
}

void check_weight_values(std::span<const double> weights, std::string_view label) {
    for (double w : weights)
        if (!std::isfinite(w) || w < 0) stats_fail(std::string(label) + " must be finite and >= 0");
}

std::vector<double> tonnage_products(std::span<const double> weights, std::span<const double> density) {
    std::vector<double> out(weights.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = weights[i] * density[i];
        if (std::isinf(out[i])) stats_fail("the tonnage (weights times density) overflows the float range");
    }
    return out;
}

double unscaled_total(double scaled, int e, std::string_view what) {
    const double total = std::ldexp(scaled, e);
    if (std::isinf(total) && std::isfinite(scaled))
        stats_fail(std::string(what) + " overflows the float range");
    return total;
}

std::pair<std::vector<double>, std::vector<double>> collect_valid_pairs(std::span<const double> values,
                                                                        OptWeights weights) {
    check_values_and_weights(values.size(), values, weights);
    std::pair<std::vector<double>, std::vector<double>> kept;
    kept.first.reserve(values.size());
    kept.second.reserve(values.size());
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) continue;
        const double w = weights ? (*weights)[i] : 1.0;
        kept.first.push_back(values[i]);
        kept.second.push_back(w);
        sum += w;
    }
    if (kept.first.empty() || !(sum > 0)) stats_fail("no valid values with positive weight");
    return kept;
}

namespace {

// The entry at sorted rank `rank` for each rank asked (ascending, distinct). Entries equal in the
// total order are the same number, so this is the entry a full sort would place there. One pass
// counts the entries per bucket of the key's top 16 bits; only the buckets holding an asked rank are
// gathered and searched. Fewer entries than buckets are searched in a copy of their keys: the bucket
// table would cost more than the entries, once per group of a grouped summary.
std::vector<double> select_ranks(std::span<const double> values, const std::vector<std::size_t>& ranks) {
    constexpr int kShift = 48;
    const auto less = [](double x, double y) { return stats_total_order_key(x) < stats_total_order_key(y); };
    if (ranks.empty()) return {};
    if (values.size() < (std::size_t{1} << (64 - kShift))) {
        std::vector<std::int64_t> keys(values.size());
        std::transform(values.begin(), values.end(), keys.begin(), stats_total_order_key);
        std::vector<double> out;
        out.reserve(ranks.size());
        std::size_t from = 0;
        for (std::size_t r : ranks) {
            std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(from),
                             keys.begin() + static_cast<std::ptrdiff_t>(r), keys.end());
            out.push_back(stats_value_of_key(keys[r]));
            from = r + 1;
        }
        return out;
    }
    const auto bucket = [](double v) {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(stats_total_order_key(v)) ^ (std::uint64_t{1} << 63)) >> kShift);
    };
    std::vector<std::size_t> first(std::size_t{1} << (64 - kShift), 0);
    for (double v : values) ++first[bucket(v)];
    std::size_t running = 0;
    for (auto& c : first) {
        const std::size_t count = c;
        c = running;
        running += count;
    }
    // The bucket holding sorted rank r is the last one starting at or before r.
    const auto bucket_of_rank = [&](std::size_t r) {
        return static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), r) - first.begin()) - 1;
    };
    // Buckets of the asked ranks, each gathered once into its own slot.
    std::vector<std::size_t> wanted;
    for (std::size_t r : ranks) {
        const std::size_t b = bucket_of_rank(r);
        if (wanted.empty() || wanted.back() != b) wanted.push_back(b);
    }
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> slot(first.size(), kNone);
    for (std::size_t k = 0; k < wanted.size(); ++k) slot[wanted[k]] = static_cast<std::uint32_t>(k);
    std::vector<std::vector<double>> gathered(wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const std::size_t end = wanted[k] + 1 < first.size() ? first[wanted[k] + 1] : values.size();
        gathered[k].reserve(end - first[wanted[k]]);
    }
    for (double v : values)
        if (const std::uint32_t k = slot[bucket(v)]; k != kNone) gathered[k].push_back(v);
    std::vector<double> out;
    out.reserve(ranks.size());
    std::size_t k = 0, from = 0;
    for (std::size_t r : ranks) {
        while (wanted[k] != bucket_of_rank(r)) {
            ++k;
            from = 0;
        }
        auto& g = gathered[k];
        const std::size_t local = r - first[wanted[k]];
        std::nth_element(g.begin() + static_cast<std::ptrdiff_t>(from), g.begin() + static_cast<std::ptrdiff_t>(local),
                         g.end(), less);
        out.push_back(g[local]);
        from = local + 1;
    }
    return out;
}

// Every weight 1: the mid-point position of sorted entry k is (k + 0.5) / n whatever the order of
// equal values, so only the entries next to each probability need finding.
std::vector<double> unit_weight_quantiles(std::span<const double> values, double total,
                                          std::span<const double> probabilities) {
    const std::size_t n = values.size();
    const auto position = [&](std::size_t k) { return (static_cast<double>(k) + 0.5 * 1.0) / total; };
    // First k with position(k) >= p, as a lower bound over the positions would find it: the test is
    // monotone in k, so stepping from the estimate p·n - 0.5 reaches the same k.
    const auto bound = [&](double p) {
        const double guess = p * static_cast<double>(n) - 0.5;
        std::size_t k = !(guess > 0) ? 0 : guess >= static_cast<double>(n) ? n : static_cast<std::size_t>(std::ceil(guess));
        while (k > 0 && !(position(k - 1) < p)) --k;
        while (k < n && position(k) < p) ++k;
        return k;
    };
    std::vector<double> out;
    out.reserve(probabilities.size());
    // The quantile at p from the sorted entry at each rank, as at(rank) gives it.
    const auto quantiles = [&](auto&& at) {
        for (const double p : probabilities) {
            const std::size_t b = bound(p);
            if (b == 0) {
                out.push_back(at(0));
            } else if (b == n) {
                out.push_back(at(n - 1));
            } else {
                const double p0 = position(b - 1), p1 = position(b);
                out.push_back(between(at(b - 1), at(b), (p - p0) / (p1 - p0)));
            }
        }
    };
    // A few entries, as in the groups of a grouped summary, are sorted outright on the stack:
    // cheaper than choosing each of up to ten ranks.
    constexpr std::size_t kSortedOutright = 256;
    if (n <= kSortedOutright) {
        if (probabilities.empty()) return out;
        // The keys are sorted: a key is its double's bits, and equal keys are the same double.
        std::array<std::int64_t, kSortedOutright> sorted;
        std::transform(values.begin(), values.end(), sorted.begin(), stats_total_order_key);
        std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
        quantiles([&](std::size_t rank) { return stats_value_of_key(sorted[rank]); });
        return out;
    }
    std::vector<std::size_t> ranks;
    for (double p : probabilities) {
        const std::size_t b = bound(p);
        if (b == 0) ranks.push_back(0);
        else if (b == n) ranks.push_back(n - 1);
        else {
            ranks.push_back(b - 1);
            ranks.push_back(b);
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<double> chosen = select_ranks(values, ranks);
    quantiles([&](std::size_t rank) {
        return chosen[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    });
    return out;
}

}  // namespace

std::vector<double> weighted_quantiles(std::span<const double> values, std::span<const double> weights,
                                       std::span<const double> probabilities) {
    for (double p : probabilities)
        if (!(p >= 0 && p <= 1)) stats_fail("probabilities must be in [0, 1]");
    if (weights.size() != values.size()) throw InternalFault("weighted_quantiles: one weight per value");
    // Weights are summed scaled by a power of two (positions are ratios of sums, so unchanged), lest
    // weights near the top of the range overflow the total.
    const int ew = scale_exponent(weights);
    const PowerOfTwoScale sw(ew);
    double total = 0;
    std::size_t positive = 0;
    bool unit = true;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (weights[i] > 0) {
            ++positive;
            total += sw(weights[i]);
            unit = unit && weights[i] == 1.0;
        } else {
            unit = false;
        }
    if (positive == 0 || !(total > 0)) stats_fail("no valid values with positive weight");
    // Nothing asked (the statistics of a capping report): no order of the values to find.
    if (probabilities.empty()) return {};
    if (unit) return unit_weight_quantiles(values, std::ldexp(total, ew), probabilities);
    std::vector<std::size_t> order;
    order.reserve(positive);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (weights[i] > 0) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return stats_total_order_key(values[a]) < stats_total_order_key(values[b]);
    });
    std::vector<double> positions(order.size());
    double running = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double w = sw(weights[order[k]]);
        positions[k] = (running + 0.5 * w) / total;
        running += w;
    }
    std::vector<double> out;
    out.reserve(probabilities.size());
    for (double p : probabilities) {
        const auto b = static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), p) -
                                                positions.begin());
        if (b == 0) {
            out.push_back(values[order.front()]);
        } else if (b == order.size()) {
            out.push_back(values[order.back()]);
        } else {
            const double p0 = positions[b - 1], p1 = positions[b];
            out.push_back(between(values[order[b - 1]], values[order[b]], (p - p0) / (p1 - p0)));
        }
    }
    return out;
}

namespace {

// The statistics of checked values that are not NaN, one weight each (1 without weights).
WeightedStats stats_of_kept(std::span<const double> kept, std::span<const double> kept_weights,
                            std::span<const double> probabilities) {
    WeightedStats s;
    try {
        const auto [mean, variance] = transforms::weighted_mean_variance(kept, kept_weights);
        s.mean = mean;
        s.variance = variance;
    } catch (const transforms::TransformError& e) {
        throw EdaError::transform(e);
    }
    const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
    s.min = *lo;
    s.max = *hi;
    s.quantiles = weighted_quantiles(kept, kept_weights, probabilities);
    s.std = std::sqrt(s.variance);
    s.cv = s.std / s.mean;
    s.weight_sum = std::accumulate(kept_weights.begin(), kept_weights.end(), 0.0);
    s.n = kept.size();
    return s;
}

}  // namespace

WeightedStats compute_weighted_stats(std::span<const double> values, OptWeights weights,
                                     std::span<const double> probabilities) {
    const auto [kept, kept_weights] = collect_valid_pairs(values, weights);
    return stats_of_kept(kept, kept_weights, probabilities);
}

CodeSlots slot_by_code(std::span<const std::uint32_t> codes, std::optional<std::span<const double>> values) {
    const std::size_t n = codes.size();
    const auto kept = [&](std::size_t i) { return !values || !std::isnan((*values)[i]); };
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (kept(i)) top = std::max(top, codes[i]);
    CodeSlots out;
    out.slot.assign(n, CodeSlots::kNone);
    if (top <= 4 * n + 64) {
        std::vector<std::uint32_t> slot_of_code(static_cast<std::size_t>(top) + 1, CodeSlots::kNone);
        for (std::size_t i = 0; i < n; ++i)
            if (kept(i)) slot_of_code[codes[i]] = 0;
        for (std::size_t c = 0; c < slot_of_code.size(); ++c)
            if (slot_of_code[c] == 0) {
                slot_of_code[c] = static_cast<std::uint32_t>(out.codes.size());
                out.codes.push_back(static_cast<std::uint32_t>(c));
            }
        for (std::size_t i = 0; i < n; ++i)
            if (kept(i)) out.slot[i] = slot_of_code[codes[i]];
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (kept(i)) out.codes.push_back(codes[i]);
        std::sort(out.codes.begin(), out.codes.end());
        out.codes.erase(std::unique(out.codes.begin(), out.codes.end()), out.codes.end());
        for (std::size_t i = 0; i < n; ++i)
            if (kept(i))
                out.slot[i] = static_cast<std::uint32_t>(
                    std::lower_bound(out.codes.begin(), out.codes.end(), codes[i]) - out.codes.begin());
    }
    return out;
}

CodeGroups group_by_code(std::span<const std::uint32_t> codes, std::optional<std::span<const double>> values) {
    CodeSlots slots = slot_by_code(codes, values);
    CodeGroups out;
    out.start.assign(slots.codes.size() + 1, 0);
    for (const std::uint32_t s : slots.slot)
        if (s != CodeSlots::kNone) ++out.start[std::size_t{s} + 1];
    for (std::size_t g = 0; g < slots.codes.size(); ++g) out.start[g + 1] += out.start[g];
    out.order.resize(out.start.back());
    std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
    for (std::size_t i = 0; i < slots.slot.size(); ++i)
        if (slots.slot[i] != CodeSlots::kNone) out.order[next[slots.slot[i]]++] = i;
    out.codes = std::move(slots.codes);
    return out;
}

std::vector<CategoryStats> describe_by_category(std::span<const double> values,
                                                std::span<const std::uint32_t> codes, OptWeights weights,
                                                std::span<const double> probabilities) {
    check_values_and_weights(codes.size(), values, weights);
    const CodeGroups groups = group_by_code(codes, values);
    const std::size_t count = groups.codes.size();
    // Each group's values and weights in input order, one group after another. Without weights every
    // group has weights 1, as it would read them from no weights at all.
    std::vector<double> grouped(groups.order.size()), grouped_weights(weights ? groups.order.size() : 0);
    for (std::size_t k = 0; k < groups.order.size(); ++k) {
        grouped[k] = values[groups.order[k]];
        if (weights) grouped_weights[k] = (*weights)[groups.order[k]];
    }
    std::size_t largest = 0;
    for (std::size_t g = 0; g < count; ++g) largest = std::max(largest, groups.start[g + 1] - groups.start[g]);
    const std::vector<double> ones(weights ? 0 : largest, 1.0);
    // Groups, then the row over every value, each into its own row; a failure is that of the first
    // failing row, as computing them in order would give.
    std::vector<CategoryStats> rows(count + 1);
    for_each_chunk_in_order(rows.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            if (g == count) {
                rows[g] = {std::nullopt, compute_weighted_stats(values, weights, probabilities)};
                continue;
            }
            // The values were checked as a whole and the group holds no NaN: what is left of
            // compute_weighted_stats is the check of the group's total weight.
            const std::size_t from = groups.start[g], size = groups.start[g + 1] - from;
            const std::span<const double> v(grouped.data() + from, size);
            const std::span<const double> w(weights ? grouped_weights.data() + from : ones.data(), size);
            double total = 0;
            for (double x : w) total += x;
            if (!(total > 0)) stats_fail("no valid values with positive weight");
            rows[g] = {groups.codes[g], stats_of_kept(v, w, probabilities)};
        }
    });
    return rows;
}

}  // namespace orvanta::eda
