/*
 * Chooses n realizations to represent the whole set, by k-medoids over the Euclidean distances
 * between them. The distances use the targets that are finite in every realization; a seeded
 * k-medoids++ start picks the first medoids, swaps then improve them one at a time, and the result
 * is ordered by cluster size. Swaps are compared in a total order with index tie-breaks, and each
 * parallel task writes its own row or its own running best, so the outcome does not depend on how
 * the work is split among threads.
 */
#include "orvanta/simulation/selection.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

constexpr double kSelectionInf = std::numeric_limits<double>::infinity();

// Flipping all bits but the sign reverses the negatives, so integer order matches the total order.
// -0.0 becomes -1 and +0.0 stays 0, so the two differ, and a NaN gets a fixed place instead of
// failing every comparison.
std::int64_t selection_total_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
bool total_less(double a, double b) { return selection_total_key(a) < selection_total_key(b); }

// The change in total cost when the medoid at `position` is replaced by `candidate`. The default
// value is the neutral start of the reduction.
struct Swap {
    double delta = kSelectionInf;
    std::size_t candidate = SIZE_MAX;
    std::size_t position = SIZE_MAX;
    bool valid = false;
};

// Lexicographic (Δ in total order, candidate, position); an empty swap loses to any other.
Swap better(const Swap& a, const Swap& b) {
    if (!a.valid) return b;
    if (!b.valid) return a;
    if (selection_total_key(a.delta) != selection_total_key(b.delta))
        return total_less(a.delta, b.delta) ? a : b;
    if (a.candidate != b.candidate) return a.candidate < b.candidate ? a : b;
    return a.position <= b.position ? a : b;
}

// Draw k depends only on s0 and k, not on earlier calls. The top 53 bits scaled by 2^-53 give a
// value in [0, 1) without rounding.
double uniform_draw(std::uint64_t s0, std::uint64_t k) {
    return static_cast<double>(random::splitmix64(s0 ^ k) >> 11) * 0x1.0p-53;
}

}  // namespace

// Each row is indexed up to the length of the first, so the caller must check for equal lengths
// beforehand.
std::vector<std::size_t> finite_in_every_realization(std::span<const std::vector<double>> rows) {
    std::vector<std::size_t> out;
    if (rows.empty()) return out;
    for (std::size_t t = 0; t < rows[0].size(); ++t) {
        bool all = true;
        for (const auto& r : rows)
            if (!std::isfinite(r[t])) {
                all = false;
                break;
            }
        if (all) out.push_back(t);
    }
    return out;
}

// Fills both halves of the symmetric matrix, so each task writes only its row i and needs no lock.
// Rows (0, 0) and (3, 4) come out 5 apart.
std::vector<double> realization_distances(std::span<const std::vector<double>> rows,
                                          std::span<const std::size_t> targets) {
    const std::size_t m = rows.size();
    std::vector<double> d(m * m);
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t i) {
        for (std::size_t j = 0; j < m; ++j) {
            double s = -0.0;
            for (std::size_t t : targets) {
                const double e = rows[i][t] - rows[j][t];
                s += e * e;
            }
            d[i * m + j] = std::sqrt(s);
        }
    });
    return d;
}

std::vector<std::uint64_t> select_realizations_kmedoids(std::span<const std::vector<double>> rows,
                                                        std::uint64_t n, std::uint64_t seed) {
    const std::size_t m = rows.size();
    // Also rejects an empty set, since no n fits 1..=0; m is at least 1 from here on.
    if (n < 1 || n > m)
        throw SimulationError::invalid_parameters("n must be in 1..=" + std::to_string(m) + ", got " +
                                                  std::to_string(n));
    for (const auto& r : rows)
        if (r.size() != rows[0].size())
            throw SimulationError::invalid_parameters("realizations differ in length");
    const std::vector<std::size_t> targets = finite_in_every_realization(rows);
    if (targets.empty()) throw SimulationError::insufficient_data("no target is finite in every realization");
    // The product can pass 64 bits, so it is formed in 128 and checked before the matrix is
    // allocated.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(m) * m * 8;
    if (bytes > UINT64_MAX) throw SimulationError::invalid_parameters("too many realizations to compare");
    check_working_memory(static_cast<std::uint64_t>(bytes),
                         "the distances between " + std::to_string(m) + " realizations");
    const std::vector<double> d = realization_distances(rows, targets);
    // Finite values can still overflow when squared: a difference of 1e200 gives 1e400, beyond the
    // range of a double.
    for (double v : d)
        if (!std::isfinite(v))
            throw SimulationError::invalid_parameters(
                "distances between realizations overflow; rescale the values");
    const auto dist = [&](std::size_t i, std::size_t j) { return d[i * m + j]; };

    // k-medoids++ start.
    const std::uint64_t s0 = random::splitmix64(seed);
    std::vector<std::size_t> medoids;
    medoids.reserve(n);
    std::vector<char> is_medoid(m, 0);
    {
        const double first = static_cast<double>(m) * uniform_draw(s0, 0);
        std::size_t f = first >= 18446744073709551616.0 ? SIZE_MAX : static_cast<std::size_t>(first);
        f = std::min(f, m - 1);
        medoids.push_back(f);
        is_medoid[f] = 1;
    }
    // Squared distance to the nearest medoid chosen so far. It is 0 for a medoid itself, so the
    // weighted draw cannot pick one twice.
    std::vector<double> near(m);
    for (std::size_t i = 0; i < m; ++i) near[i] = dist(medoids[0], i) * dist(medoids[0], i);
    while (medoids.size() < n) {
        const std::uint64_t k = medoids.size();
        double s = -0.0;
        for (double v : near) s += v;
        std::size_t chosen = SIZE_MAX;
        if (s > 0) {
            // With near = (0, 4, 1, 5) the sum is 10; a draw of 0.45 gives r = 4.5, which falls to
            // 0.5 at index 1 and to -0.5 at index 2, which is chosen.
            double r = uniform_draw(s0, k) * s;
            for (std::size_t h = 0; h < m; ++h) {
                if (near[h] <= 0) continue;
                r -= near[h];
                if (r < 0) {
                    chosen = h;
                    break;
                }
            }
            // Rounding in the subtractions can leave r at or above 0 after the last entry; the
            // last one with any weight is then taken.
            if (chosen == SIZE_MAX)
                for (std::size_t h = m; h-- > 0;)
                    if (near[h] > 0) {
                        chosen = h;
                        break;
                    }
        } else {
            // All weights are 0, as when the rest duplicate the medoids. A free index exists
            // because medoids.size() < n <= m.
            for (std::size_t h = 0; h < m; ++h)
                if (!is_medoid[h]) {
                    chosen = h;
                    break;
                }
        }
        medoids.push_back(chosen);
        is_medoid[chosen] = 1;
        for (std::size_t i = 0; i < m; ++i) near[i] = std::min(near[i], dist(chosen, i) * dist(chosen, i));
    }

    // PAM swaps.
    std::vector<std::size_t> pos(m);
    // Per realization: f is the distance to its nearest medoid, g to the second nearest.
    std::vector<double> f(m), g(m);
    // Must run again after each change of medoids, because the swap search reads pos, f and g.
    // Equal distances go to the medoid with the lower realization index, not the lower position.
    const auto nearest = [&] {
        for (std::size_t i = 0; i < m; ++i) {
            std::size_t p = 0;
            for (std::size_t q = 1; q < medoids.size(); ++q) {
                const double a = dist(i, medoids[q]), b = dist(i, medoids[p]);
                if (total_less(a, b) ||
                    (selection_total_key(a) == selection_total_key(b) && medoids[q] < medoids[p]))
                    p = q;
            }
            pos[i] = p;
            f[i] = dist(i, medoids[p]);
            // Stays infinite with a single medoid, so its points can only move to the candidate.
            double second = kSelectionInf;
            for (std::size_t q = 0; q < medoids.size(); ++q)
                if (q != p) second = std::min(second, dist(i, medoids[q]));
            g[i] = second;
        }
    };
    for (;;) {
        nearest();
        double cost = -0.0;
        for (double v : f) cost += v;
        // A swap must gain more than this tiny share of the cost; otherwise rounding noise could
        // keep the loop swapping.
        const double threshold = cost * -1e-12;
        const Swap best = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, m), Swap{},
            [&](const tbb::blocked_range<std::size_t>& range, Swap running) {
                std::vector<double> acc(medoids.size());
                for (std::size_t c = range.begin(); c != range.end(); ++c) {
                    if (is_medoid[c]) continue;
                    std::fill(acc.begin(), acc.end(), 0.0);
                    double h_sum = 0.0;
                    for (std::size_t i = 0; i < m; ++i) {
                        const double e = dist(c, i);
                        // h is what i gains whichever medoid leaves; the acc term corrects for its
                        // own medoid leaving. With f = 2, g = 5 and e = 4, h is 0 and acc grows by
                        // 2; with e = 1, h is -1 and acc is unchanged. One pass over i thus prices
                        // every position for c.
                        const double h = std::min(e - f[i], 0.0);
                        h_sum += h;
                        acc[pos[i]] += (std::min(e, g[i]) - f[i]) - h;
                    }
                    Swap mine;
                    for (std::size_t j = 0; j < acc.size(); ++j) {
                        const double delta = acc[j] + h_sum;
                        if (!mine.valid || total_less(delta, mine.delta)) mine = Swap{delta, c, j, true};
                    }
                    running = better(running, mine);
                }
                return running;
            },
            [](const Swap& a, const Swap& b) { return better(a, b); });
        // No swap is valid when every realization is already a medoid.
        if (!best.valid || !(best.delta < threshold)) break;
        is_medoid[medoids[best.position]] = 0;
        medoids[best.position] = best.candidate;
        is_medoid[best.candidate] = 1;
    }

    nearest();
    // Among identical medoids the one with the lowest index collects the points, so a size can be
    // 0.
    std::vector<std::uint64_t> size(medoids.size(), 0);
    for (std::size_t i = 0; i < m; ++i) ++size[pos[i]];
    std::vector<std::size_t> order(medoids.size());
    for (std::size_t q = 0; q < order.size(); ++q) order[q] = q;
    // Medoids are distinct, so no two entries tie and the unstable sort still gives a single
    // order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (size[a] != size[b]) return size[a] > size[b];
        return medoids[a] < medoids[b];
    });
    std::vector<std::uint64_t> out;
    out.reserve(order.size());
    for (std::size_t q : order) out.push_back(medoids[q]);
    return out;
}

}  // namespace orvanta::simulation
