#include "orvanta/eda/relations.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvanta/base/scaling.hpp"
#include "orvanta/eda/error.hpp"

namespace orvanta::eda {

namespace {

[[noreturn]] void relations_fail(std::string message) { throw EdaError::invalid_input(std::move(message)); }

constexpr double kRelationsNaN = std::numeric_limits<double>::quiet_NaN();

// A key whose integer order is the IEEE total order of the double.
std::int64_t total_order_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct Moments {
    double w = 0, sxy = 0, sxx = 0, syy = 0;
};

// Weighted sums over the lists in their order; `w` empty means weight 1 each.
Moments weighted_moments(std::span<const double> x, std::span<const double> y, std::span<const double> w) {
    Moments m;
    double sx = 0, sy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double wi = w.empty() ? 1.0 : w[i];
        m.w += wi;
        sx += wi * x[i];
        sy += wi * y[i];
    }
    const double mx = sx / m.w, my = sy / m.w;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double wi = w.empty() ? 1.0 : w[i];
        const double ex = x[i] - mx, ey = y[i] - my;
        m.sxy += wi * ex * ey;
        m.sxx += wi * ex * ex;
        m.syy += wi * ey * ey;
    }
    return m;
}

double correlation_of(const Moments& m) { return m.sxy / std::sqrt(m.sxx * m.syy); }

void check_finite_or_nan(std::span<const double> values) {
    for (double v : values)
        if (std::isinf(v)) relations_fail("values must be finite or NaN");
}

void check_count(std::size_t expected, std::size_t got) {
    if (expected != got)
        relations_fail("expected " + std::to_string(expected) + " values, got " + std::to_string(got));
}

// Orders (key, position) entries by key, equal keys keeping their order: a least-significant-digit
// radix sort for long lists (digits on which every key agrees are skipped), a comparison sort on
// (key, position) for short ones.
void sort_by_key_stable(std::vector<std::pair<std::int64_t, std::uint64_t>>& items) {
    const std::size_t m = items.size();
    if (m < 4096) {
        std::sort(items.begin(), items.end());
        return;
    }
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    auto digit = [](std::int64_t key, int shift) {
        const std::uint64_t u = static_cast<std::uint64_t>(key) ^ (std::uint64_t{1} << 63);
        return static_cast<std::size_t>((u >> shift) & (kBuckets - 1));
    };
    std::vector<std::pair<std::int64_t, std::uint64_t>> buffer(m);
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < 64; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const auto& it : items) ++count[digit(it.first, shift)];
        if (count[digit(items[0].first, shift)] == m) continue;
        std::size_t sum = 0;
        for (auto& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        for (const auto& it : items) buffer[count[digit(it.first, shift)]++] = it;
        items.swap(buffer);
    }
}

}  // namespace

std::vector<double> weighted_midranks(std::span<const double> values, std::span<const double> weights) {
    const std::size_t m = values.size();
    // Sorting (key, position) pairs orders by value under the total order with ties in position order,
    // which is what a stable sort by value gives.
    std::vector<std::pair<std::int64_t, std::uint64_t>> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = {total_order_key(values[i]), i};
    sort_by_key_stable(order);
    // Runs are equal values: equal keys, or the two zeros, whose keys differ.
    const std::int64_t plus_zero = total_order_key(0.0), minus_zero = total_order_key(-0.0);
    auto same = [&](std::int64_t x, std::int64_t y) {
        return x == y || ((x == plus_zero || x == minus_zero) && (y == plus_zero || y == minus_zero));
    };
    std::vector<double> ranks(m);
    double below = 0;
    for (std::size_t s = 0; s < m;) {
        std::size_t e = s;
        double run = 0;
        const std::int64_t key = order[s].first;
        while (e < m && same(order[e].first, key)) run += weights[order[e++].second];
        const double rank = below + run / 2;
        for (std::size_t k = s; k < e; ++k) ranks[order[k].second] = rank;
        below += run;
        s = e;
    }
    return ranks;
}

SquareMatrix correlation_matrix(std::span<const std::vector<double>> columns, OptWeights weights,
                                CorrelationMethod method) {
    const std::size_t k = columns.size();
    SquareMatrix out{k, std::vector<double>(k * k, kRelationsNaN)};
    if (k == 0) return out;
    const std::size_t n = columns[0].size();
    for (const auto& c : columns) check_values_and_weights(n, c, weights);
    // The weights over the power of two that brings the largest near 1: sums and products of weights
    // near either end of the float range would overflow or round in the subnormals, and equal weights
    // would then not answer as no weights do. Each entry is a ratio in which the power cancels exactly.
    std::vector<double> all_w(n, 1.0);
    if (weights) {
        const int e = scale_exponent(*weights);
        for (std::size_t i = 0; i < n; ++i) all_w[i] = std::ldexp((*weights)[i], -e);
    }
    const bool spearman = method == CorrelationMethod::Spearman;

    std::vector<std::size_t> valid_count(k, 0);
    for (std::size_t c = 0; c < k; ++c)
        for (double v : columns[c]) valid_count[c] += !std::isnan(v);

    // A column without NaN enters every pair with another such column over all rows, so its ranks,
    // weighted mean and centred values are the same in each of those pairs: they are made once, in
    // the order the pairwise sums would make them.
    double total_w = 0;
    for (double w : all_w) total_w += w;
    struct Centred {
        std::vector<double> e;
        double sxx = 0;
    };
    std::vector<std::optional<Centred>> full(k);
    if (n > 0 && total_w > 0)
        for (std::size_t c = 0; c < k; ++c) {
            if (valid_count[c] != n) continue;
            const std::vector<double> ranked = spearman ? weighted_midranks(columns[c], all_w) : std::vector<double>{};
            const std::span<const double> v = spearman ? std::span<const double>(ranked) : std::span<const double>(columns[c]);
            double w_sum = 0, sx = 0;
            for (std::size_t i = 0; i < n; ++i) {
                w_sum += all_w[i];
                sx += all_w[i] * v[i];
            }
            const double mean = sx / w_sum;
            Centred& z = full[c].emplace();
            z.e.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                z.e[i] = v[i] - mean;
                z.sxx += all_w[i] * z.e[i] * z.e[i];
            }
        }

    // Ranks of each column over its own valid rows; a pair whose rows are exactly those rows reuses
    // them, as ranking the same values with the same weights gives the same numbers.
    std::vector<std::vector<double>> own_ranks(spearman ? k : 0);

    std::vector<std::size_t> rows;
    std::vector<double> x, y, w;
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = a; b < k; ++b) {
            double entry = kRelationsNaN;
            if (full[a] && full[b]) {
                const auto& ea = full[a]->e;
                const auto& eb = full[b]->e;
                double sxy = 0;
                for (std::size_t i = 0; i < n; ++i) sxy += all_w[i] * ea[i] * eb[i];
                if (method == CorrelationMethod::Covariance) entry = sxy / total_w;
                else if (n >= 2) entry = sxy / std::sqrt(full[a]->sxx * full[b]->sxx);
                out.values[a * k + b] = entry;
                out.values[b * k + a] = entry;
                continue;
            }
            const auto& ca = columns[a];
            const auto& cb = columns[b];
            rows.clear();
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isnan(ca[i]) && !std::isnan(cb[i])) rows.push_back(i);
            x.resize(rows.size());
            y.resize(rows.size());
            w.resize(rows.size());
            double total = 0;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                x[r] = ca[rows[r]];
                y[r] = cb[rows[r]];
                w[r] = all_w[rows[r]];
                total += w[r];
            }
            if (spearman) {
                auto ranks_of = [&](std::size_t c, const std::vector<double>& vals) {
                    if (rows.size() != valid_count[c]) return weighted_midranks(vals, w);
                    if (own_ranks[c].empty() && !rows.empty()) own_ranks[c] = weighted_midranks(vals, w);
                    return own_ranks[c];
                };
                std::vector<double> rx = ranks_of(a, x);
                y = b == a ? rx : ranks_of(b, y);
                x = std::move(rx);
            }
            if (!rows.empty() && total > 0) {
                const Moments m = weighted_moments(x, y, w);
                if (method == CorrelationMethod::Covariance) entry = m.sxy / m.w;
                else if (rows.size() >= 2) entry = correlation_of(m);
            }
            out.values[a * k + b] = entry;
            out.values[b * k + a] = entry;
        }
    }
    return out;
}

std::vector<PairedBiasRow> paired_bias_by_bin(std::span<const double> distance, std::span<const double> value_a,
                                              std::span<const double> value_b, std::span<const double> edges) {
    check_count(distance.size(), value_a.size());
    check_finite_or_nan(value_a);
    check_count(value_a.size(), value_b.size());
    check_finite_or_nan(value_b);
    bool edges_ok = edges.size() >= 2;
    for (std::size_t i = 0; edges_ok && i < edges.size(); ++i)
        edges_ok = std::isfinite(edges[i]) && (i == 0 || edges[i] > edges[i - 1]);
    if (!edges_ok) relations_fail("edges must be at least 2 finite increasing values");

    const std::size_t bins = edges.size() - 1;
    std::vector<std::uint64_t> count(bins, 0);
    std::vector<double> sum_a(bins, 0), sum_b(bins, 0);
    for (std::size_t p = 0; p < distance.size(); ++p) {
        const double d = distance[p];
        if (std::isnan(value_a[p]) || std::isnan(value_b[p])) continue;
        if (!(edges.front() <= d && d <= edges.back())) continue;
        const std::size_t at_or_below = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), d) - edges.begin());
        const std::size_t bin = std::min(at_or_below - 1, bins - 1);
        count[bin] += 1;
        sum_a[bin] += value_a[p];
        sum_b[bin] += value_b[p];
    }
    std::vector<PairedBiasRow> out(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const double n = static_cast<double>(count[i]);
        const double ma = sum_a[i] / n, mb = sum_b[i] / n;
        out[i] = {edges[i], edges[i + 1], count[i], ma, mb, mb / ma - 1};
    }
    return out;
}

void check_pair_direction(const PairDirection& direction) {
    // A negative angle still has a cosine: it would widen the cone instead of closing it.
    if (!(direction.angle_tolerance >= 0)) relations_fail("angle_tolerance must be >= 0");
    // A non-finite angle has no cosine: the cone test would pass every pair or none.
    if (!std::isfinite(direction.azimuth)) relations_fail("azimuth must be finite");
    if (!std::isfinite(direction.dip)) relations_fail("dip must be finite");
    if (std::isinf(direction.angle_tolerance)) relations_fail("angle_tolerance must be finite");
}

HScatterPairs h_scatter_pairs(std::span<const Point3> points, std::span<const double> values,
                              std::optional<std::span<const double>> tails, double lag, double tolerance,
                              const std::optional<PairDirection>& direction) {
    check_count(points.size(), values.size());
    check_finite_or_nan(values);
    if (tails) {
        check_count(values.size(), tails->size());
        check_finite_or_nan(*tails);
    }
    if (!(lag > 0) || !(tolerance >= 0)) relations_fail("lag must be positive and tolerance >= 0");
    // No pair is an infinite distance apart: the answer would be empty whatever the data.
    if (std::isinf(lag)) relations_fail("lag must be finite and > 0");
    if (direction) check_pair_direction(*direction);
    const std::span<const double> tail_values = tails ? *tails : values;

    Point3 u{0, 0, 0};
    double c = 0;
    if (direction) {
        constexpr double kRad = 0.017453292519943295;
        const double az = direction->azimuth * kRad, dip = direction->dip * kRad;
        u = {std::cos(dip) * std::sin(az), std::cos(dip) * std::cos(az), -std::sin(dip)};
        c = std::cos(direction->angle_tolerance * kRad);
    }

    const std::size_t n = points.size();
    std::vector<std::pair<std::int64_t, std::uint64_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {total_order_key(points[i][0]), i};
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint64_t> order(n);
    std::vector<double> xs(n);
    for (std::size_t s = 0; s < n; ++s) {
        order[s] = keyed[s].second;
        xs[s] = points[order[s]][0];
    }
    keyed = {};

    const double reach = lag + tolerance;
    constexpr std::size_t kChunk = 512;
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::vector<std::pair<double, double>>> found(chunks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t ch = r.begin(); ch != r.end(); ++ch) {
            auto& out = found[ch];
            for (std::size_t s = ch * kChunk; s < std::min(n, (ch + 1) * kChunk); ++s) {
                const std::uint64_t i = order[s];
                const double tail = tail_values[i];
                const auto lo = std::lower_bound(xs.begin(), xs.end(), xs[s] - reach) - xs.begin();
                const auto hi = std::upper_bound(xs.begin(), xs.end(), xs[s] + reach) - xs.begin();
                for (auto q = lo; q < hi; ++q) {
                    const std::uint64_t j = order[static_cast<std::size_t>(q)];
                    if (j == i) continue;
                    const double vx = points[j][0] - points[i][0], vy = points[j][1] - points[i][1],
                                 vz = points[j][2] - points[i][2];
                    const double d2 = vx * vx + vy * vy + vz * vz;
                    if (d2 == 0) continue;
                    const double d = std::sqrt(d2);
                    if (std::fabs(d - lag) > tolerance) continue;
                    if (direction && (vx * u[0] + vy * u[1] + vz * u[2]) / d < c) continue;
                    if (std::isnan(values[j]) || std::isnan(tail)) continue;
                    out.emplace_back(values[j], tail);
                }
            }
        }
    });
    HScatterPairs result;
    for (const auto& list : found)
        for (const auto& [h, t] : list) {
            result.head.push_back(h);
            result.tail.push_back(t);
        }
    result.r = kRelationsNaN;
    if (result.head.size() >= 2) result.r = correlation_of(weighted_moments(result.head, result.tail, {}));
    return result;
}

}  // namespace orvanta::eda
