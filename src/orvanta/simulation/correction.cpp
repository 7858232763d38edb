/*
 * Builds a weighted reference distribution and pulls realizations towards it by rank. The build
 * step sorts and checks the data once. The quantile function then interpolates between the stored
 * positions, and a type-erased wrapper lets the correction call it without knowing the concrete
 * type. The correction validates its input, tabulates one list of target quantiles per distinct
 * count of non-NaN values, and then maps each selected row onto its table in parallel.
 */
#include "orvanta/simulation/correction.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "orvanta/base/scaling.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

// Maps a double to an integer that sorts in numeric order: flipping the magnitude bits of
// negatives makes larger magnitudes sort lower. It also separates the zeros, since -0.0 becomes -1
// and 0.0 stays 0.
std::int64_t total_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

SimulationError invalid(const char* m) { return SimulationError::invalid_parameters(m); }

}  // namespace

EmpiricalReference build_reference_distribution(std::span<const double> values,
                                                std::optional<std::span<const double>> weights) {
    if (values.empty()) throw invalid("the reference needs values");
    for (double v : values)
        if (!std::isfinite(v)) throw invalid("reference values must be finite");
    std::vector<double> w(values.size(), 1.0);
    if (weights) {
        if (weights->size() != values.size()) throw invalid("one weight per reference value");
        for (double x : *weights)
            if (!std::isfinite(x) || x < 0) throw invalid("weights must be finite and non-negative");
        // Positions are ratios of sums of weights: taken over the power of two that brings the largest
        // near 1, they keep every bit, where weights near the top of the float range would overflow
        // their total and weights near the bottom would round half a weight away.
        const int e = scale_exponent(*weights);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::ldexp((*weights)[i], -e);
    }
    double total = -0.0;
    for (double x : w) total += x;
    if (total <= 0) throw invalid("weights must not sum to 0");
    std::vector<std::size_t> order;
    // A zero-weight value carries no probability, yet if kept it could become the smallest or
    // largest value that the bounds report.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (w[i] > 0) order.push_back(i);
    // Stability keeps equal values in input order, which fixes the order their weights are
    // accumulated in.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_key(values[a]) < total_key(values[b]);
    });
    EmpiricalReference r;
    r.values.reserve(order.size());
    r.positions.reserve(order.size());
    double c = 0.0;
    for (std::size_t i : order) {
        c += w[i];
        r.values.push_back(values[i]);
        // Each value sits at the middle of its own weight interval: sorted weights 1, 2, 1 give
        // 0.5/4, 2/4 and 3.5/4, so 0.125, 0.5 and 0.875.
        r.positions.push_back((c + w[i] * -0.5) / total);
    }
    return r;
}

// Interpolates linearly between the two positions around p and clamps to the end values outside
// them, so there is no extrapolation. The reference must hold at least one value.
double empirical_reference_quantile(const EmpiricalReference& r, double p) {
    const std::size_t k = r.values.size();
    const std::size_t f = static_cast<std::size_t>(
        std::lower_bound(r.positions.begin(), r.positions.end(), p) - r.positions.begin());
    if (f == 0) return r.values[0];
    if (f == k) return r.values[k - 1];
    return (p - r.positions[f - 1]) * (r.values[f] - r.values[f - 1]) /
               (r.positions[f] - r.positions[f - 1]) +
           r.values[f - 1];
}

std::pair<double, double> empirical_reference_bounds(const EmpiricalReference& r) {
    return {r.values.front(), r.values.back()};
}

// The result keeps the address of r, not a copy, so r must outlive each use of it.
transforms::ReferenceDistribution as_reference(const EmpiricalReference& r) noexcept {
    return {
        &r,
        [](const void* s, double p) {
            return empirical_reference_quantile(*static_cast<const EmpiricalReference*>(s), p);
        },
        [](const void* s) { return empirical_reference_bounds(*static_cast<const EmpiricalReference*>(s)); }};
}

std::vector<double> correct_one_realization(std::span<const double> row, bool selected,
                                            std::span<const double> targets, double strength) {
    std::vector<double> out(row.begin(), row.end());
    if (!selected) return out;
    std::vector<std::size_t> order;
    order.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        if (!std::isnan(row[i])) order.push_back(i);
    // Breaking ties by index makes the order total, so the unstable sort still gives one definite
    // ranking for equal values.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto ka = total_key(row[a]), kb = total_key(row[b]);
        return ka != kb ? ka < kb : a < b;
    });
    // The k-th smallest value moves towards targets[k], so targets needs an entry for each non-NaN
    // value. With x = 1, target 15 and strength 0.5 the result is 8. NaN entries are not in the
    // order and keep their copied value.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double x = row[order[k]];
        out[order[k]] = (targets[k] - x) * strength + x;
    }
    return out;
}

std::vector<std::vector<double>> correct_realization_values(
    std::span<const std::vector<double>> rows, const transforms::ReferenceDistribution& reference,
    double strength, std::optional<std::span<const std::uint64_t>> selection) {
    // Written as a negated range test so that a NaN strength is refused too.
    if (!(strength >= 0 && strength <= 1)) throw invalid("strength must be in [0, 1]");
    for (const auto& r : rows)
        for (double v : r)
            if (std::isinf(v)) throw invalid("realizations must be finite or NaN");
    // Without a selection each row is corrected. With one, rows start unselected, and naming an
    // index twice has no further effect.
    std::vector<char> selected(rows.size(), selection ? 0 : 1);
    if (selection)
        for (std::uint64_t i : *selection) {
            if (i >= rows.size()) throw invalid("realization index out of range");
            selected[i] = 1;
        }
    std::vector<std::size_t> counts(rows.size(), 0);
    // Rows with equal counts share one table. Map nodes do not move, so the pointers gathered
    // below stay valid while the tables are filled.
    std::map<std::size_t, std::vector<double>> tables;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!selected[i]) continue;
        counts[i] = static_cast<std::size_t>(
            std::count_if(rows[i].begin(), rows[i].end(), [](double v) { return !std::isnan(v); }));
        tables.emplace(counts[i], std::vector<double>{});
    }
    std::vector<std::vector<double>*> slots;
    std::vector<std::size_t> ms;
    for (auto& [m, t] : tables) {
        t.resize(m);
        slots.push_back(&t);
        ms.push_back(m);
    }
    // Each task writes its own element, so no locking is needed here, but the reference's quantile
    // function must tolerate concurrent calls.
    tbb::parallel_for(std::size_t{0}, slots.size(), [&](std::size_t s) {
        const std::size_t m = ms[s];
        std::vector<double>& t = *slots[s];
        tbb::parallel_for(std::size_t{0}, m, [&](std::size_t k) {
            t[k] =
                reference.quantile(reference.self, (static_cast<double>(k) + 0.5) / static_cast<double>(m));
        });
    });
    std::vector<std::vector<double>> out(rows.size());
    tbb::parallel_for(std::size_t{0}, rows.size(), [&](std::size_t i) {
        // An unselected row's count may have no table, so at() could throw for it; the empty
        // vector stands in.
        static const std::vector<double> none;
        const std::vector<double>& t = selected[i] ? tables.at(counts[i]) : none;
        out[i] = correct_one_realization(rows[i], selected[i] != 0, t, strength);
    });
    return out;
}

}  // namespace orvanta::simulation
