#include "orvanta/simulation/multivariate.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/error.hpp"

namespace orvanta::simulation {

namespace {

SimulationError per_variable(std::size_t m) {
    return SimulationError::invalid_parameters("one realization per variable (" + std::to_string(m) +
                                               ") needed");
}

}  // namespace

std::uint64_t factor_seed(std::uint64_t seed, std::uint64_t k, std::size_t j) {
    return random::item_seed(random::item_seed(seed, k), j);
}

MultivariateRealization back_transform_factors(const MultivariateRun& run,
                                               std::span<const std::vector<double>> factors) {
    const std::size_t t = factors.empty() ? 0 : factors[0].size();
    // Rows are formed node by node across the factors: a factor of another length has no value to give.
    if (factors.size() != run.m) throw per_variable(run.m);
    for (const auto& f : factors)
        if (f.size() != t) throw SimulationError::invalid_parameters("factors differ in length");
    std::vector<std::vector<double>> rows(t, std::vector<double>(run.m));
    for (std::size_t i = 0; i < t; ++i)
        for (std::size_t j = 0; j < run.m; ++j) rows[i][j] = factors[j][i];
    const auto back = run.decorrelation->inverse_transform(rows);
    MultivariateRealization out(run.m);
    for (std::size_t v = 0; v < run.m; ++v) {
        std::vector<double> column(back.size());
        for (std::size_t i = 0; i < back.size(); ++i) column[i] = back[i][v];
        out[v] = run.blocks ? average_to_summary_rows(*run.blocks, column) : std::move(column);
    }
    return out;
}

MultivariateRealization simulate_multivariate_realization(const MultivariateRun& run, std::uint64_t k,
                                                          const FactorSimulation& factor) {
    std::vector<std::vector<double>> factors;
    factors.reserve(run.m);
    for (std::size_t j = 0; j < run.m; ++j) factors.push_back(factor(j, factor_seed(run.seed, k, j)));
    return back_transform_factors(run, factors);
}

std::vector<SummaryAccumulator> try_collect_summary_accumulators(std::uint64_t n,
                                                                 const SummaryOptions& options,
                                                                 std::size_t m) {
    std::vector<SummaryAccumulator> out;
    out.reserve(m);
    for (std::size_t v = 0; v < m; ++v) out.emplace_back(n, options);
    return out;
}

void add_realization_to_summaries(std::vector<SummaryAccumulator>& summaries, MultivariateRealization x) {
    if (x.size() != summaries.size()) throw per_variable(summaries.size());
    for (std::size_t v = 0; v < x.size(); ++v) summaries[v].add_realization(std::move(x[v]));
}

std::vector<ContinuousSummaryData> finish_summary_accumulators(std::vector<SummaryAccumulator> summaries) {
    std::vector<ContinuousSummaryData> out;
    out.reserve(summaries.size());
    for (auto& s : summaries) out.push_back(std::move(s).finish());
    return out;
}

std::vector<ContinuousSummaryData> run_multivariate_summary(std::uint64_t n, std::size_t m,
                                                            const SummaryOptions& options,
                                                            const MultivariateRealizationFn& one) {
    auto summaries = try_collect_summary_accumulators(n, options, m);
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    const auto w = static_cast<std::uint64_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    for (std::uint64_t start = 0; start < n; start += std::min(w, n - start)) {
        const std::uint64_t end = start + std::min(w, n - start);
        std::vector<MultivariateRealization> batch(end - start);
        std::atomic<bool> stop{false};
        std::exception_ptr error;
        std::mutex lock;
        tbb::parallel_for(start, end, [&](std::uint64_t k) {
            if (stop.load(std::memory_order_relaxed)) return;
            try {
                batch[k - start] = one(k);
            } catch (...) {
                std::lock_guard<std::mutex> g(lock);
                if (!error) error = std::current_exception();
                stop = true;
            }
        });
        if (error) std::rethrow_exception(error);
        for (auto& x : batch) add_realization_to_summaries(summaries, std::move(x));
    }
    return finish_summary_accumulators(std::move(summaries));
}

std::vector<ContinuousSummaryData> run_multivariate_summary_batched(std::uint64_t n,
                                                                    const MultivariateRun& run,
                                                                    const SummaryOptions& options,
                                                                    const FactorBatchSimulation& batch) {
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    auto summaries = try_collect_summary_accumulators(n, options, run.m);
    const std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(n, 8), 1);
    for (std::uint64_t start = 0; start < n; start += std::min(b, n - start)) {
        const std::uint64_t end = start + std::min(b, n - start);
        // factors[j][r]: factor j of realization start + r.
        std::vector<std::vector<std::vector<double>>> factors;
        factors.reserve(run.m);
        for (std::size_t j = 0; j < run.m; ++j) {
            std::vector<std::uint64_t> seeds;
            for (std::uint64_t k = start; k < end; ++k) seeds.push_back(factor_seed(run.seed, k, j));
            factors.push_back(batch(j, seeds));
        }
        std::vector<MultivariateRealization> realizations;
        const std::size_t got = run.m == 0 ? end - start : factors[0].size();
        for (std::size_t j = 1; j < run.m; ++j)
            if (factors[j].size() != got)
                throw SimulationError::invalid_parameters(std::to_string(factors[j].size()) +
                                                          " realizations for " + std::to_string(end - start) +
                                                          " indices");
        for (std::size_t r = 0; r < got; ++r) {
            std::vector<std::vector<double>> of_r;
            for (std::size_t j = 0; j < run.m; ++j) of_r.push_back(std::move(factors[j][r]));
            realizations.push_back(back_transform_factors(run, of_r));
        }
        if (realizations.size() != end - start)
            throw SimulationError::invalid_parameters(std::to_string(realizations.size()) +
                                                      " realizations for " + std::to_string(end - start) +
                                                      " indices");
        for (auto& x : realizations) add_realization_to_summaries(summaries, std::move(x));
    }
    return finish_summary_accumulators(std::move(summaries));
}

}  // namespace orvanta::simulation
