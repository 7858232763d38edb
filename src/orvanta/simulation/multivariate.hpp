#pragma once

// Multivariate runs through independent factors: each realization simulates every factor with its own
// seed, back-transforms the factors together at the nodes, averages to blocks, and feeds one summary
// per variable.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/transforms/decorrelation.hpp"

namespace orvanta::simulation {

// m lists, one per variable, of one value per summary row.
using MultivariateRealization = std::vector<std::vector<double>>;

// Factor j of one realization at the nodes, drawn from `seed`.
using FactorSimulation = std::function<std::vector<double>(std::size_t j, std::uint64_t seed)>;
// Factor j of several realizations at once, one seed per realization, in order.
using FactorBatchSimulation =
    std::function<std::vector<std::vector<double>>(std::size_t j, std::span<const std::uint64_t> seeds)>;

struct MultivariateRun {
    std::size_t m = 0;  // variables = factors
    const transforms::Decorrelation* decorrelation = nullptr;
    const SummaryRows* blocks = nullptr;  // averaging after the back-transform, when given
    std::uint64_t seed = 0;
};

// Seed of factor j of realization k.
std::uint64_t factor_seed(std::uint64_t seed, std::uint64_t k, std::size_t j);

// Back-transform of factor values per node (factors in order) to m variable lists, averaged to blocks.
MultivariateRealization back_transform_factors(const MultivariateRun& run,
                                               std::span<const std::vector<double>> factors);
MultivariateRealization simulate_multivariate_realization(const MultivariateRun& run, std::uint64_t k,
                                                          const FactorSimulation& factor);

std::vector<SummaryAccumulator> try_collect_summary_accumulators(std::uint64_t n,
                                                                 const SummaryOptions& options,
                                                                 std::size_t m);
void add_realization_to_summaries(std::vector<SummaryAccumulator>& summaries, MultivariateRealization x);
std::vector<ContinuousSummaryData> finish_summary_accumulators(std::vector<SummaryAccumulator> summaries);

using MultivariateRealizationFn = std::function<MultivariateRealization(std::uint64_t k)>;
std::vector<ContinuousSummaryData> run_multivariate_summary(std::uint64_t n, std::size_t m,
                                                            const SummaryOptions& options,
                                                            const MultivariateRealizationFn& one);
std::vector<ContinuousSummaryData> run_multivariate_summary_batched(std::uint64_t n,
                                                                    const MultivariateRun& run,
                                                                    const SummaryOptions& options,
                                                                    const FactorBatchSimulation& batch);

}  // namespace orvanta::simulation
