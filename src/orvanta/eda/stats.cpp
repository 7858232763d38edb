#include "orvanta/eda/stats.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include "orvanta/base/error.hpp"
#include "orvanta/eda/error.hpp"
#include "orvanta/transforms/support.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

// A key whose integer order is the IEEE total order of the double.
std::int64_t total_order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

void check_values_and_weights(std::size_t expected, std::span<const double> values, OptWeights weights) {
    if (values.size() != expected)
        fail("expected " + std::to_string(expected) + " values, got " + std::to_string(values.size()));
    for (double v : values)
        if (std::isinf(v)) fail("values must be finite or NaN");
    if (!weights) return;
    if (weights->size() != values.size())
        fail("expected " + std::to_string(expected) + " weights, got " + std::to_string(weights->size()));
    for (double w : *weights)
        if (!std::isfinite(w) || w < 0) fail("weights must be finite and >= 0");
}

std::pair<std::vector<double>, std::vector<double>> collect_valid_pairs(std::span<const double> values,
                                                                        OptWeights weights) {
    check_values_and_weights(values.size(), values, weights);
    std::pair<std::vector<double>, std::vector<double>> kept;
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) continue;
        const double w = weights ? (*weights)[i] : 1.0;
        kept.first.push_back(values[i]);
        kept.second.push_back(w);
        sum += w;
    }
    if (kept.first.empty() || !(sum > 0)) fail("no valid values with positive weight");
    return kept;
}

std::vector<double> weighted_quantiles(std::span<const double> values, std::span<const double> weights,
                                       std::span<const double> probabilities) {
    for (double p : probabilities)
        if (!(p >= 0 && p <= 1)) fail("probabilities must be in [0, 1]");
    if (weights.size() != values.size()) throw InternalFault("weighted_quantiles: one weight per value");
    std::vector<std::size_t> order;
    order.reserve(values.size());
    double total = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (weights[i] > 0) {
            order.push_back(i);
            total += weights[i];
        }
    if (order.empty() || !(total > 0)) fail("no valid values with positive weight");
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(values[a]) < total_order_key(values[b]);
    });
    std::vector<double> positions(order.size());
    double running = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double w = weights[order[k]];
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
            const double v0 = values[order[b - 1]], v1 = values[order[b]];
            const double p0 = positions[b - 1], p1 = positions[b];
            out.push_back(v0 + (v1 - v0) * (p - p0) / (p1 - p0));
        }
    }
    return out;
}

WeightedStats compute_weighted_stats(std::span<const double> values, OptWeights weights,
                                     std::span<const double> probabilities) {
    const auto [kept, kept_weights] = collect_valid_pairs(values, weights);
    WeightedStats s;
    try {
        const auto [mean, variance] = transforms::weighted_mean_variance(kept, std::span<const double>(kept_weights));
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

std::vector<CategoryStats> describe_by_category(std::span<const double> values,
                                                std::span<const std::uint32_t> codes, OptWeights weights,
                                                std::span<const double> probabilities) {
    check_values_and_weights(codes.size(), values, weights);
    std::map<std::uint32_t, std::pair<std::vector<double>, std::vector<double>>> groups;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) continue;
        auto& g = groups[codes[i]];
        g.first.push_back(values[i]);
        g.second.push_back(weights ? (*weights)[i] : 1.0);
    }
    std::vector<CategoryStats> rows;
    rows.reserve(groups.size() + 1);
    for (const auto& [code, g] : groups)
        rows.push_back({code, compute_weighted_stats(g.first, std::span<const double>(g.second), probabilities)});
    rows.push_back({std::nullopt, compute_weighted_stats(values, weights, probabilities)});
    return rows;
}

}  // namespace orvanta::eda
