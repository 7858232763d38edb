/*
 * Simulates several variables through independent factors: each factor is simulated at the nodes,
 * the factors are turned back into variables together, and each variable feeds its own
 * accumulator. multivariate_simulate_allow_threads checks the inputs and takes one of two drivers,
 * one running whole realizations side by side, the other simulating one factor for a chunk of
 * realizations at a time. Both hand realizations to the accumulators in index order, and every
 * draw is seeded from the run seed, the realization index and a factor index, so thread count and
 * chunking do not enter the draws. With an imputer, the conditioning values are made anew for each
 * realization before its factors run.
 */
#include "orvanta/simulation/multivariate.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <string>

#include "orvanta/base/ordered_parallel.hpp"
#include "orvanta/base/random.hpp"
#include "orvanta/simulation/error.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/sgs.hpp"
#include "orvanta/simulation/tb_conditional.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::simulation {

namespace {

// The number in the message is the count expected, not the count received: one list for two
// variables reads "one realization per variable (2) needed".
SimulationError per_variable(std::size_t m) {
    return SimulationError::invalid_parameters("one realization per variable (" + std::to_string(m) +
                                               ") needed");
}

// The span points into the vector held by `v`, so `v` must outlive every use of the result. Here
// it is a member of the samples, which live through the whole run.
template <class T>
OptSpan<T> multivariate_opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// Factor j of realization start + r lives at [r][j].
using ChunkValues = std::vector<std::vector<std::vector<double>>>;

}  // namespace

// The seed is derived in two steps, first for the realization and then for the index within it. It
// depends on nothing else, so any thread or chunk can draw factor j of realization k and get the
// same numbers. Renumbering factors or swapping the steps changes the results of a given run seed.
std::uint64_t factor_seed(std::uint64_t seed, std::uint64_t k, std::size_t j) {
    return random::item_seed(random::item_seed(seed, k), j);
}

MultivariateRealization back_transform_factors(const MultivariateRun& run,
                                               std::span<const std::vector<double>> factors) {
    // The length is read before the count is checked, so an empty list needs its own case:
    // `factors[0]` would not exist.
    const std::size_t t = factors.empty() ? 0 : factors[0].size();
    // Rows are formed node by node across the factors: a factor of another length has no value to give.
    if (factors.size() != run.m) throw per_variable(run.m);
    for (const auto& f : factors)
        if (f.size() != t) throw SimulationError::invalid_parameters("factors differ in length");
    // The factors come as one list per factor, while the inverse transform takes one row per node.
    // Factors {1, 2, 3} and {4, 5, 6} become the rows {1, 4}, {2, 5}, {3, 6}.
    std::vector<std::vector<double>> rows(t, std::vector<double>(run.m));
    for (std::size_t i = 0; i < t; ++i)
        for (std::size_t j = 0; j < run.m; ++j) rows[i][j] = factors[j][i];
    // The transform is undone at the nodes, before any averaging. Averaging the factors first
    // would give the same blocks only for a linear transform.
    const auto back = run.decorrelation->inverse_transform(rows);
    MultivariateRealization out(run.m);
    for (std::size_t v = 0; v < run.m; ++v) {
        std::vector<double> column(back.size());
        for (std::size_t i = 0; i < back.size(); ++i) column[i] = back[i][v];
        // With blocks the list shrinks from one value per node to one per summary row. Without
        // them each node is its own summary row and the column is moved out as it is.
        out[v] = run.blocks ? average_to_summary_rows(*run.blocks, column) : std::move(column);
    }
    return out;
}

// Factors run one after another in index order, so within a realization only one simulator works
// at a time, next to the finished values of the earlier factors. multivariate_path_bytes counts
// memory on that basis.
MultivariateRealization simulate_multivariate_realization(const MultivariateRun& run, std::uint64_t k,
                                                          const FactorSimulation& factor) {
    std::vector<std::vector<double>> factors;
    factors.reserve(run.m);
    for (std::size_t j = 0; j < run.m; ++j) factors.push_back(factor(j, factor_seed(run.seed, k, j)));
    return back_transform_factors(run, factors);
}

// Constructing an accumulator is also what refuses bad options, such as a quantile of 2.0. The
// place of this call in a driver therefore decides which error a caller sees first. With m of 0
// nothing is constructed.
std::vector<SummaryAccumulator> try_collect_summary_accumulators(std::uint64_t n,
                                                                 const SummaryOptions& options,
                                                                 std::size_t m) {
    std::vector<SummaryAccumulator> out;
    out.reserve(m);
    for (std::size_t v = 0; v < m; ++v) out.emplace_back(n, options);
    return out;
}

// The count is compared before anything is added, so a realization with the wrong number of
// variables leaves all accumulators untouched. No index is passed on, so callers must add
// realizations in index order.
void add_realization_to_summaries(std::vector<SummaryAccumulator>& summaries, MultivariateRealization x) {
    if (x.size() != summaries.size()) throw per_variable(summaries.size());
    for (std::size_t v = 0; v < x.size(); ++v) summaries[v].add_realization(std::move(x[v]));
}

// Finishing consumes each accumulator, which is why the list is taken by value; the results keep
// the order of the variables.
std::vector<ContinuousSummaryData> finish_summary_accumulators(std::vector<SummaryAccumulator> summaries) {
    std::vector<ContinuousSummaryData> out;
    out.reserve(summaries.size());
    for (auto& s : summaries) out.push_back(std::move(s).finish());
    return out;
}

std::vector<ContinuousSummaryData> run_multivariate_summary(std::uint64_t n, std::size_t m,
                                                            const SummaryOptions& options,
                                                            const MultivariateRealizationFn& one,
                                                            const std::function<void()>& before_start) {
    // The accumulators come before the test of n, so bad options are reported even when n is 0 as
    // well. The batched driver has the opposite order.
    auto summaries = try_collect_summary_accumulators(n, options, m);
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    if (before_start) before_start();
    // One batch holds as many realizations as the arena can run at once. The floor of 1 keeps the
    // loop below advancing.
    const auto w = static_cast<std::uint64_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    // The step is clipped to what is left, so `start` lands exactly on n and cannot wrap near the
    // top of the range. With n = 11 and w = 4 the batches are 0 to 3, 4 to 7 and 8 to 10.
    for (std::uint64_t start = 0; start < n; start += std::min(w, n - start)) {
        const std::uint64_t end = start + std::min(w, n - start);
        // Each realization has its own slot, so the parallel calls write to different elements and
        // need no lock. At most w realizations are held before they are folded in.
        std::vector<MultivariateRealization> batch(end - start);
        // The chunk length must stay 1: the callback fills only `batch[i]` and ignores its second
        // argument. `one` is called from several threads at once and must not change shared state.
        for_each_chunk_in_order(batch.size(), 1, [&](std::size_t i, std::size_t) { batch[i] = one(start + i); });
        // Folding happens after the parallel part, on the calling thread and in index order, so
        // floating-point sums do not depend on which realization finished first.
        for (auto& x : batch) add_realization_to_summaries(summaries, std::move(x));
    }
    return finish_summary_accumulators(std::move(summaries));
}

std::vector<ContinuousSummaryData> run_multivariate_summary_batched(std::uint64_t n,
                                                                    const MultivariateRun& run,
                                                                    const SummaryOptions& options,
                                                                    const FactorBatchSimulation& batch,
                                                                    const std::function<void()>& before_start) {
    // Zero realizations are refused before the options are looked at, so with both wrong the
    // caller hears about the count.
    if (n == 0) throw SimulationError::invalid_parameters("need at least one realization");
    auto summaries = try_collect_summary_accumulators(n, options, run.m);
    if (before_start) before_start();
    // n is at least 1 here, so a chunk has 1 to 8 realizations whatever the number of threads. For
    // n = 11 the chunks are 0 to 7 and 8 to 10.
    const std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(n, 8), 1);
    for (std::uint64_t start = 0; start < n; start += std::min(b, n - start)) {
        const std::uint64_t end = start + std::min(b, n - start);
        // factors[j][r]: factor j of realization start + r.
        std::vector<std::vector<std::vector<double>>> factors;
        factors.reserve(run.m);
        // Factors must be asked for in increasing order, starting at 0 in every chunk: the
        // callback of multivariate_simulate_allow_threads prepares the chunk's imputed data at
        // factor 0.
        for (std::size_t j = 0; j < run.m; ++j) {
            std::vector<std::uint64_t> seeds;
            // Position r of the list belongs to realization start + r. These are the seeds
            // simulate_multivariate_realization uses, which is what makes the two drivers agree.
            for (std::uint64_t k = start; k < end; ++k) seeds.push_back(factor_seed(run.seed, k, j));
            factors.push_back(batch(j, start, seeds));
        }
        std::vector<MultivariateRealization> realizations;
        // Without factors there is no list to count, so the chunk's own length stands in.
        const std::size_t got = run.m == 0 ? end - start : factors[0].size();
        // All factors must return as many realizations as factor 0, or the regrouping below would
        // read past the end of a shorter list.
        for (std::size_t j = 1; j < run.m; ++j)
            if (factors[j].size() != got)
                throw SimulationError::invalid_parameters(std::to_string(factors[j].size()) +
                                                          " realizations for " + std::to_string(end - start) +
                                                          " indices");
        // Regroups from factor first to realization first. Each value list is used once, so it is
        // moved out rather than copied.
        for (std::size_t r = 0; r < got; ++r) {
            std::vector<std::vector<double>> of_r;
            for (std::size_t j = 0; j < run.m; ++j) of_r.push_back(std::move(factors[j][r]));
            realizations.push_back(back_transform_factors(run, of_r));
        }
        // The factors can agree with each other on a wrong count, which the earlier comparison
        // lets through. Two realizations each for three seeds are refused here, before any of this
        // chunk reaches the accumulators.
        if (realizations.size() != end - start)
            throw SimulationError::invalid_parameters(std::to_string(realizations.size()) +
                                                      " realizations for " + std::to_string(end - start) +
                                                      " indices");
        for (auto& x : realizations) add_realization_to_summaries(summaries, std::move(x));
    }
    return finish_summary_accumulators(std::move(summaries));
}

std::uint64_t multivariate_path_bytes(std::uint64_t nodes, std::uint64_t passes, std::uint64_t factors) {
    using u128 = unsigned __int128;
    // The sums are done in 128 bits so that a per-node size times a large node count is not cut
    // off at 64. Zero factors are counted as one.
    const u128 m = std::max<std::uint64_t>(factors, 1);
    // A factor's path, the values of every factor and, as the factors are turned back into variables, a
    // node's row of them (a list header and its own block from the heap), the turned-back row and the
    // variables' values reusing what the path gave back. Two realizations of two factors at 10^6 nodes
    // side by side held 283 bytes a node each more than one alone; 312 counted below.
    const u128 block = std::max<u128>(32, (m * sizeof(double) + 8 + 15) / 16 * 16);
    // For two factors the values take 16 bytes and the row's block (16 + 8 + 15) / 16 * 16 = 32;
    // for four factors they take 32 and 48. The path term is taken once, not per factor, because a
    // realization's paths follow one another.
    const u128 per_node =
        u128{random_path_bytes(1, passes, 0)} + m * sizeof(double) + sizeof(std::vector<double>) + block;
    const u128 bytes = per_node * nodes;
    // Any bit above the 64th means the size does not fit. It is then reported as the largest
    // value, since a wrapped, small number would pass a memory check.
    return bytes >> 64 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

// Two factors use the indices 0 and 1, so the imputation draws from index 2 of the same
// realization and shares no factor's index.
std::uint64_t imputation_seed(std::uint64_t seed, std::uint64_t k, std::size_t m) {
    return factor_seed(seed, k, m);
}

std::vector<std::vector<double>> factor_conditioning_values(const MultivariateSamples& samples,
                                                            std::uint64_t seed, std::uint64_t k) {
    if (!samples.imputer) return samples.factor_columns;
    // The number of factors is read from the outer list, so `factor_columns` needs one entry per
    // factor even with an imputer, when the entries themselves are empty.
    const std::size_t m = samples.factor_columns.size();
    transforms::Rows filled;
    // Only the imputer's own error type is translated, so its refusals reach the caller as
    // simulation errors with the original text inside.
    try {
        filled = transforms::impute_missing_values(*samples.imputer, samples.rows,
                                                   std::span<const variogram::Point3>(samples.coords),
                                                   imputation_seed(seed, k, m));
    } catch (const transforms::TransformError& e) {
        throw SimulationError::transform(e.display());
    }
    // Every filled row must have m values before it is transformed, since the loops below read m
    // factors from each result.
    for (const auto& r : filled)
        if (r.size() != m)
            throw SimulationError::invalid_parameters("the imputer has " + std::to_string(r.size()) +
                                                      " variables for " + std::to_string(m) + " factors");
    // The decorrelation is applied to the filled rows, so a filled value affects the factors its
    // variable contributes to. The result is then turned from one row per sample into one column
    // per factor.
    const auto factor_rows = samples.decorrelation.transform(filled);
    std::vector<std::vector<double>> out(m, std::vector<double>(factor_rows.size()));
    for (std::size_t i = 0; i < factor_rows.size(); ++i)
        for (std::size_t j = 0; j < m; ++j) out[j][i] = factor_rows[i][j];
    return out;
}

std::vector<double> simulate_factor_realization(const Factor& factor, const MultivariateSamples& samples,
                                                std::span<const double> values,
                                                const MultivariateTargets& targets, std::uint64_t seed,
                                                bool memory_checked) {
    // The variant decides the simulator. The inputs gathered here are largely views of the
    // samples, targets and factor, which all outlive the call.
    if (const auto* sgs = std::get_if<SgsFactor>(&factor)) {
        RandomPathInputs in;
        // When true, the run has already checked the paths of all its side-by-side realizations
        // together.
        in.memory_checked = memory_checked;
        in.coords = samples.coords;
        in.grades = values;
        in.weights = multivariate_opt_span(samples.weights);
        in.holes = multivariate_opt_span(samples.holes);
        in.nodes = targets.nodes;
        in.field = targets.field;
        in.variogram = &sgs->variogram;
        in.searches = sgs->passes;
        in.seed = seed;
        return simulate_sgs_random_path(in);
    }
    const auto& bands = std::get<BandsFactor>(factor);
    // The parameters are copied because the factor is shared by realizations running at the same
    // time; only the copy gets this realization's seed. `targets.field` plays no part for turning
    // bands.
    TurningBandsParams params = bands.params;
    params.seed = seed;
    return turning_bands_at_points(samples.coords, values, multivariate_opt_span(samples.weights),
                                   multivariate_opt_span(samples.holes), std::nullopt, std::nullopt, 10,
                                   targets.nodes, std::nullopt, std::nullopt, bands.variogram, params);
}

std::vector<std::vector<double>> simulate_factor_batch(const BandsFactor& factor, const MultivariateSamples& samples,
                                                       std::span<const std::vector<double>> values,
                                                       std::span<const variogram::Point3> nodes,
                                                       const std::array<double, 6>& box,
                                                       std::span<const std::uint64_t> seeds) {
    // The seeds travel in their own list, one per realization, so `factor.params` is passed on
    // unchanged.
    const PreparedTurningBands run = prepare_turning_bands_multi_data(
        samples.coords, values, multivariate_opt_span(samples.weights), multivariate_opt_span(samples.holes),
        box, factor.variogram, factor.params, seeds);
    // The range counts positions in this chunk, not realizations of the whole run: 0 is the
    // chunk's first seed.
    return turning_bands_realization_batch(run, 0, seeds.size(), nodes, std::nullopt);
}

bool use_batched_driver(std::span<const Factor> factors, bool has_imputer, std::size_t targets) {
    // An empty factor list would otherwise pass the loop and be accepted.
    if (targets == 0 || factors.empty()) return false;
    for (const auto& f : factors) {
        const auto* bands = std::get_if<BandsFactor>(&f);
        if (!bands) return false;
        // A high-grade restriction rules out the chunked driver only together with an imputer;
        // with fixed data it is allowed.
        if (has_imputer && bands->params.search.high_grade) return false;
    }
    return true;
}

std::vector<ContinuousSummaryData> multivariate_simulate_allow_threads(std::span<const Factor> factors,
                                                                       const MultivariateSamples& samples,
                                                                       const MultivariateTargets& targets,
                                                                       std::uint64_t n, std::uint64_t seed,
                                                                       const SummaryOptions& options, bool batched,
                                                                       const std::function<void()>& before_start) {
    const std::size_t m = factors.size();
    // Both are fixed at fit; a mismatch can only come from a damaged restore, and would index past a list.
    if (m == 0 || samples.factor_columns.size() != m)
        throw SimulationError::invalid_parameters("one conditioning column per factor");
    // With an imputer the columns are empty by design, so their lengths are compared with the
    // coordinates only without one.
    if (!samples.imputer)
        for (const auto& c : samples.factor_columns)
            if (c.size() != samples.coords.size()) throw SimulationError::invalid_parameters("data length mismatch");
    // The run keeps pointers into `samples` and `targets`, which stay valid because the whole run
    // ends before this function returns.
    const MultivariateRun run{m, &samples.decorrelation, targets.blocks, seed};

    if (batched) {
        // The caller's choice is tested again because the code below takes every factor as turning
        // bands and needs the bounding box of at least one node.
        if (!use_batched_driver(factors, samples.imputer.has_value(), targets.nodes.size()))
            throw SimulationError::invalid_parameters("the chunked driver needs turning bands for every factor");
        // One box around all nodes serves every chunk and factor, so the setup does not vary with
        // the chunking.
        const std::array<double, 6> box = bounding_box_of_points(targets.nodes);
        // Factors are simulated in order within a chunk, so the chunk's imputed data are made at factor 0
        // and reused by the others: every factor of a realization sees the same imputed samples.
        ChunkValues imputed;
        return run_multivariate_summary_batched(
            n, run, options, [&](std::size_t j, std::uint64_t first, std::span<const std::uint64_t> seeds) {
                std::vector<std::vector<double>> values;
                if (!samples.imputer) {
                    // A single value list stands for all realizations of the chunk.
                    values.push_back(samples.factor_columns[j]);
                } else {
                    if (j == 0) {
                        // Drops the previous chunk's lists, whose columns have been moved out. For
                        // the chunk starting at 8, r = 2 then imputes realization 10.
                        imputed.clear();
                        for (std::size_t r = 0; r < seeds.size(); ++r)
                            imputed.push_back(factor_conditioning_values(samples, seed, first + r));
                    }
                    // Factor j takes only column j of each realization. A column is needed once
                    // per chunk, so it can be moved.
                    for (auto& of_r : imputed) values.push_back(std::move(of_r[j]));
                }
                return simulate_factor_batch(std::get<BandsFactor>(factors[j]), samples, values, targets.nodes, box,
                                             seeds);
            },
            before_start);
    }
    // A realization's factors are simulated one after another: one path each at a time. The paths side
    // by side are checked together once, after the run's own refusals and before any starts.
    const bool paths = std::any_of(factors.begin(), factors.end(),
                                   [](const Factor& f) { return std::holds_alternative<SgsFactor>(f); });
    // Paths within a realization follow one another, so the largest number of passes is enough:
    // factors with 1 and 3 passes count as 3.
    std::uint64_t passes = 1;
    for (const Factor& f : factors)
        if (const auto* sgs = std::get_if<SgsFactor>(&f)) passes = std::max<std::uint64_t>(passes, sgs->passes.size());
    // Handed to the driver as its start hook, so it runs after the options and n have been
    // accepted. The number of realizations side by side, at most n and at most the arena's
    // concurrency, matches the driver's batch: 2 realizations on 4 threads count as 2.
    const auto before_paths = [&] {
        if (before_start) before_start();
        if (paths)
            check_path_memory(targets.nodes.size(), multivariate_path_bytes(targets.nodes.size(), passes, m),
                              std::min<std::uint64_t>(n, std::max(tbb::this_task_arena::max_concurrency(), 1)));
    };
    // This callback runs on several threads at once. The imputed data are local to each call, and
    // everything captured is only read.
    return run_multivariate_summary(n, m, options, [&](std::uint64_t k) {
        std::vector<std::vector<double>> imputed;
        if (samples.imputer) imputed = factor_conditioning_values(samples, seed, k);
        return simulate_multivariate_realization(run, k, [&](std::size_t j, std::uint64_t s) {
            // Binds to the stored or imputed column without copying it.
            const std::vector<double>& values = samples.imputer ? imputed[j] : samples.factor_columns[j];
            return simulate_factor_realization(factors[j], samples, values, targets, s, paths);
        });
    }, before_paths);
}

}  // namespace orvanta::simulation
