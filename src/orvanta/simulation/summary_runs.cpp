/*
 * Runs realizations in parallel batches and folds them one by one, in index order, into running
 * summaries, so a batch's raw results need not outlive it unless they are selected to be kept.
 * Continuous values go to an accumulator that produces the final data itself. Category codes
 * become counts per category and target, from which the probabilities, most likely codes and
 * entropy are derived once the last batch is in.
 */
#include "orvanta/simulation/summary_runs.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

// Realizations [start, end) side by side, in index order. A failure stops the realizations not yet
// started; the first failing realization's error is rethrown, whatever the number of workers.
template <class R, class F>
std::vector<R> run_batch(std::uint64_t start, std::uint64_t end, const F& one) {
    // The slots exist before the workers start, and each call writes only its own, so no lock is
    // needed. With chunks of one, i is the offset of a single realization from start.
    std::vector<R> out(end - start);
    for_each_chunk_in_order(out.size(), 1, [&](std::size_t i, std::size_t) { out[i] = one(start + i); });
    return out;
}

// Caps the up-front reservation at 131072 entries, so a huge n claims no matching memory before
// the first realization has run; the vector still grows past that.
std::size_t bounded_reserve(std::uint64_t n) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 17));
}

}  // namespace

// The width must be at least 1: a batch of 0 would keep the loops below from ever advancing.
std::uint64_t summary_batch_size() {
    return static_cast<std::uint64_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
}

ContinuousSummaryData run_continuous_summary(std::uint64_t n, SummaryOptions options,
                                             const ContinuousRealization& one,
                                             const std::function<void()>& before_start) {
    SummaryAccumulator acc(n, std::move(options));
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    // Called once, after the check of n and before any realization runs.
    if (before_start) before_start();
    const std::uint64_t w = summary_batch_size();
    // Stepping by the smaller of w and the remainder keeps start from passing n or wrapping
    // around. With n = 10 and w = 4 the batches are [0, 4), [4, 8) and [8, 10).
    for (std::uint64_t start = 0; start < n; start += std::min(w, n - start)) {
        const std::uint64_t end = start + std::min(w, n - start);
        auto batch = run_batch<std::vector<double>>(start, end, one);
        for (auto& x : batch) acc.add_realization(std::move(x));
    }
    return std::move(acc).finish();
}

// Must be called in index order and from one thread at a time, because the realization's index is
// taken from the number already folded. The first call fixes the length for the later ones. A bad
// code throws after earlier targets have been counted, so the fold must not be used after an
// error.
void add_categorical_realization(CategoricalFold& fold, std::uint64_t k, const KeepSelection& keep,
                                 std::vector<std::uint64_t> codes) {
    const std::uint64_t length = codes.size();
    if (fold.counts.empty()) {
        // k comes from the caller and the length from the simulator: both checked before the counts.
        unsigned __int128 bytes = static_cast<unsigned __int128>(k) *
                                  (static_cast<unsigned __int128>(length) * 4 + sizeof(std::vector<int>));
        // The product is formed in 128 bits, and anything beyond 64 bits is passed on as the
        // largest value, so an overflow cannot wrap to a small size and pass the check.
        check_working_memory(bytes >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes),
                             "category counts of " + std::to_string(k) + " categories at " +
                                 std::to_string(length) + " targets");
        fold.counts.assign(k, std::vector<std::uint32_t>(length, 0));
    }
    if (length != fold.counts[0].size())
        throw SimulationError::invalid_parameters("realizations differ in length");
    std::vector<double> share(k, 0.0);
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t c = codes[i];
        if (c >= k)
            throw SimulationError::invalid_parameters("category " + std::to_string(c) + " outside 0.." +
                                                      std::to_string(k));
        ++fold.counts[c][i];
        share[c] += 1;
    }
    // An empty realization divides by 1 and yields shares of 0 instead of NaN.
    const double per = static_cast<double>(std::max<std::uint64_t>(length, 1));
    for (double& s : share) s /= per;
    // Read before the push, so the first realization gets index 0.
    const std::uint64_t index = fold.proportions.size();
    fold.proportions.push_back(std::move(share));
    if (keep.contains(index)) fold.kept.push_back(std::move(codes));
}

std::vector<std::vector<double>> category_probabilities(const std::vector<std::vector<std::uint32_t>>& counts,
                                                        std::uint64_t n) {
    std::vector<std::vector<double>> out(counts.size());
    const double m = static_cast<double>(n);
    for (std::size_t c = 0; c < counts.size(); ++c) {
        out[c].resize(counts[c].size());
        for (std::size_t i = 0; i < counts[c].size(); ++i) out[c][i] = counts[c][i] / m;
    }
    return out;
}

// Covers targets start to end - 1, and the first result belongs to start. The range must lie
// within the counts.
std::vector<std::uint64_t> most_likely_categories(const std::vector<std::vector<std::uint32_t>>& counts,
                                                  std::uint64_t k, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> out;
    if (end <= start || k == 0) return out;
    out.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        // For counts 2, 5, 5 the search starts at code 2, moves to code 1 on the tie and stays
        // there, as 2 is below 5.
        std::uint64_t best = k - 1;
        std::uint32_t most = counts[k - 1][i];
        // From the top code down, a count as large as the best wins: ties go to the lowest code.
        for (std::uint64_t c = k - 1; c-- > 0;)
            if (counts[c][i] >= most) {
                most = counts[c][i];
                best = c;
            }
        out.push_back(best);
    }
    return out;
}

std::vector<double> normalized_entropy(const std::vector<std::vector<double>>& probabilities, double scale,
                                       std::uint64_t start, std::uint64_t end) {
    std::vector<double> out;
    if (end <= start) return out;
    out.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) {
        double h = 0.0;
        // Absent categories are skipped because 0 times log(0) would be NaN. Two categories at 0.5
        // give h = log 2, which a scale of log 2 turns into 1.
        for (const auto& p : probabilities)
            if (p[i] > 0) h -= p[i] * std::log(p[i]);
        out.push_back(h / scale);
    }
    return out;
}

std::vector<std::optional<std::uint64_t>> least_likely_categories(const CategoricalSummaryData& data) {
    const std::size_t t = data.probabilities.empty() ? 0 : data.probabilities[0].size();
    std::vector<std::optional<std::uint64_t>> out(t);
    for (std::size_t i = 0; i < t; ++i) {
        std::size_t present = 0;
        std::optional<std::uint64_t> least;
        for (std::size_t c = 0; c < data.probabilities.size(); ++c) {
            const double p = data.probabilities[c][i];
            if (!(p > 0)) continue;
            ++present;
            // The strict comparison keeps the lowest code on ties: 0.5, 0, 0.25, 0.25 gives code
            // 2.
            if (!least || p < data.probabilities[*least][i]) least = c;
        }
        // With a single category present the least likely would also be the most likely, so the
        // target stays without an answer.
        if (present >= 2) out[i] = least;
    }
    return out;
}

CategoricalSummaryData run_categorical_summary(std::uint64_t n, std::uint64_t k, const KeepSelection& keep,
                                               const CategoricalRealization& one) {
    // The fold reads counts[0], so at least one category must exist before any realization is
    // added.
    if (k == 0) throw SimulationError::invalid_parameters("need at least one category");
    validate_keep_indices(keep, n);
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    // Every realization leaves k proportions behind.
    const unsigned __int128 shares = static_cast<unsigned __int128>(n) * k * 8;
    check_working_memory(shares >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(shares),
                         "category proportions of " + std::to_string(n) + " realizations");
    CategoricalFold fold;
    fold.proportions.reserve(bounded_reserve(n));
    const std::uint64_t w = summary_batch_size();
    for (std::uint64_t start = 0; start < n; start += std::min(w, n - start)) {
        const std::uint64_t end = start + std::min(w, n - start);
        auto batch = run_batch<std::vector<std::uint64_t>>(start, end, one);
        for (auto& x : batch) add_categorical_realization(fold, k, keep, std::move(x));
    }
    CategoricalSummaryData out;
    out.probabilities = category_probabilities(fold.counts, n);
    const std::uint64_t t = fold.counts.empty() ? 0 : fold.counts[0].size();
    out.most_likely = most_likely_categories(fold.counts, k, 0, t);
    // A single category has log 1 = 0, which cannot be a divisor; with scale 1 its entropy comes
    // out as 0.
    out.entropy =
        normalized_entropy(out.probabilities, k >= 2 ? std::log(static_cast<double>(k)) : 1.0, 0, t);
    out.proportions = std::move(fold.proportions);
    out.kept = kept_realization_indices(keep, n);
    out.realizations = std::move(fold.kept);
    out.n = n;
    return out;
}

}  // namespace orvanta::simulation
