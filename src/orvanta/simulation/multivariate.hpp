#pragma once

// Multivariate runs through independent factors: each realization simulates every factor with its own
// seed, back-transforms the factors together at the nodes, averages to blocks, and feeds one summary
// per variable.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/simulation/forms.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/transforms/decorrelation.hpp"
#include "orvanta/transforms/imputer.hpp"

namespace orvanta::simulation {

// m lists, one per variable, of one value per summary row.
using MultivariateRealization = std::vector<std::vector<double>>;

// Factor j of one realization at the nodes, drawn from `seed`.
using FactorSimulation = std::function<std::vector<double>(std::size_t j, std::uint64_t seed)>;
// Factor j of realizations first, first + 1, ... at once, one seed per realization, in order.
using FactorBatchSimulation = std::function<std::vector<std::vector<double>>(
    std::size_t j, std::uint64_t first, std::span<const std::uint64_t> seeds)>;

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
// `before_start` as for run_continuous_summary.
std::vector<ContinuousSummaryData> run_multivariate_summary(std::uint64_t n, std::size_t m,
                                                            const SummaryOptions& options,
                                                            const MultivariateRealizationFn& one,
                                                            const std::function<void()>& before_start = {});
std::vector<ContinuousSummaryData> run_multivariate_summary_batched(std::uint64_t n,
                                                                    const MultivariateRun& run,
                                                                    const SummaryOptions& options,
                                                                    const FactorBatchSimulation& batch,
                                                                    const std::function<void()>& before_start = {});

// ---- a fitted multivariate model and its run ----

// The samples of a fitted model. Without an imputer the factor values are fixed at fit; with one the
// rows of variables keep their gaps (NaN) and are filled afresh in every realization.
struct MultivariateSamples {
    std::vector<variogram::Point3> coords;
    std::vector<std::vector<double>> factor_columns;  // one per factor; empty lists with an imputer
    std::vector<std::vector<double>> rows;            // one per sample, with an imputer only
    std::optional<std::vector<double>> weights;
    std::optional<std::vector<std::uint32_t>> holes;
    std::optional<transforms::GaussianImputer> imputer;
    transforms::Decorrelation decorrelation;
};

struct MultivariateTargets {
    std::span<const variogram::Point3> nodes;
    const estimation::LocalAnisotropy* field = nullptr;  // one entry per node, SGS factors only
    const SummaryRows* blocks = nullptr;
};

// Seed of the imputation of realization k: the index one past the last factor.
std::uint64_t imputation_seed(std::uint64_t seed, std::uint64_t k, std::size_t m);

// The conditioning values of every factor for realization k: the stored columns, or the rows imputed
// with the realization's imputation seed and mapped to factors. An imputer failure is a transform error.
std::vector<std::vector<double>> factor_conditioning_values(const MultivariateSamples& samples,
                                                            std::uint64_t seed, std::uint64_t k);

// Factor j of one realization at the nodes, conditioned on `values`, drawn from `seed`.
// `memory_checked`: the run checked the memory of its realizations side by side before starting them.
std::vector<double> simulate_factor_realization(const Factor& factor, const MultivariateSamples& samples,
                                                std::span<const double> values,
                                                const MultivariateTargets& targets, std::uint64_t seed,
                                                bool memory_checked = false);

// One turning-bands factor for a chunk of realizations: one value vector for all, or one per
// realization; one seed per realization. Gives the values at the nodes per realization, in order.
std::vector<std::vector<double>> simulate_factor_batch(const BandsFactor& factor, const MultivariateSamples& samples,
                                                       std::span<const std::vector<double>> values,
                                                       std::span<const variogram::Point3> nodes,
                                                       const std::array<double, 6>& box,
                                                       std::span<const std::uint64_t> seeds);

// Whether the chunked turning-bands driver runs: targets present, every factor turning bands and, when
// the data change per realization (an imputer), no search with a high-grade restriction.
bool use_batched_driver(std::span<const Factor> factors, bool has_imputer, std::size_t targets);

// Bytes one realization of `factors` factors at `nodes` nodes holds while its factors take random
// paths of at most `passes` search passes.
std::uint64_t multivariate_path_bytes(std::uint64_t nodes, std::uint64_t passes, std::uint64_t factors);

// The whole run, one summary per variable. Touches no Python object: the caller releases the
// interpreter lock around it. `before_start` runs once the run has made its own refusals of its inputs
// and options, before any memory check of the run's and before any realization starts.
std::vector<ContinuousSummaryData> multivariate_simulate_allow_threads(std::span<const Factor> factors,
                                                                       const MultivariateSamples& samples,
                                                                       const MultivariateTargets& targets,
                                                                       std::uint64_t n, std::uint64_t seed,
                                                                       const SummaryOptions& options, bool batched,
                                                                       const std::function<void()>& before_start = {});

}  // namespace orvanta::simulation
