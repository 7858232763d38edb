// Multivariate transforms: principal components of 10^6 × 10 rows (fit and forward map), min/max
// autocorrelation factors of 10^5 samples, uniform-conditioning recoveries of 10^5 panels × 20 cutoffs,
// and spatial imputation of 10^4 × 4 rows with 16 neighbours. The last two run on 1 thread and on
// every thread of the process (the argument). Counters: seconds per call (real time).
//
//   build/bench/multivariate_bench
//   build/bench/multivariate_bench --benchmark_format=json   (read by bench/multivariate_peers.py)

#include <benchmark/benchmark.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/imputer.hpp"
#include "orvanta/transforms/linear.hpp"
#include "orvanta/transforms/uniform_conditioning.hpp"

namespace {

using namespace orvanta;
using transforms::Rows;

// Correlated rows: each variable mixes the previous ones, the same recipe as the peer script.
Rows correlated_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
    random::Rng g(seed);
    Rows rows(n, std::vector<double>(d));
    // Each variable is a fresh normal draw plus half of the one before it, so neighbouring columns
    // are correlated and the variances are 1, 1.25, 1.3125 and so on towards 4/3. The draws run
    // row by row, so a change of d shifts the values of each row after the first.
    for (auto& r : rows)
        for (std::size_t j = 0; j < d; ++j) r[j] = g.standard_normal() + (j ? 0.5 * r[j - 1] : 0.0);
    return rows;
}

// A benchmark argument of 0 stands for the default concurrency of the machine; other values are
// taken as the thread count itself.
int threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
}

void BM_Pca(benchmark::State& state) {
    const Rows rows = correlated_rows(1000000, 10, 1);
    for (auto _ : state) {
        const transforms::Pca p = transforms::fit_pca(rows, std::nullopt, false);
        // Reading one mapped value keeps the transform's result in use. The fit and the map are
        // timed together, while the rows are built before the loop.
        benchmark::DoNotOptimize(transforms::linear_transform_rows(p.map, rows).back()[0]);
    }
}
BENCHMARK(BM_Pca)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Maf(benchmark::State& state) {
    const Rows rows = correlated_rows(100000, 4, 2);
    random::Rng g(3);
    std::vector<transforms::Point3> xyz(rows.size());
    // The coordinates are drawn independently of the rows, so the factors have no real spatial
    // structure to find; only the time is of interest.
    for (auto& p : xyz) p = {g.uniform(0, 1000), g.uniform(0, 1000), g.uniform(0, 100)};
    for (auto _ : state) benchmark::DoNotOptimize(transforms::fit_maf(rows, xyz, 10.0, 5.0).gammas[0]);
}
BENCHMARK(BM_Maf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_UcRecoveries(benchmark::State& state) {
    const transforms::HermiteAnamorphosis point =
        transforms::block_anamorphosis({{2.0, -1.2, 0.3, -0.1, 0.05, -0.02, 0.01}, 0, 0, 0, 0}, 1.0);
    const transforms::UniformConditioning uc = transforms::new_uniform_conditioning(point, 0.85, 0.6);
    random::Rng g(4);
    std::vector<std::optional<double>> grades(100000);
    for (auto& x : grades) x = 2.0 + 0.5 * g.standard_normal();
    std::vector<double> cutoffs;
    // The cutoffs run from 0.5 to 4.3, while the grades centre on 2.0 with a deviation of 0.5, so
    // both tails are covered.
    for (int k = 0; k < 20; ++k) cutoffs.push_back(0.5 + 0.2 * k);
    // The arena caps the parallelism of TBB work started inside execute, and is built once,
    // outside the timing.
    tbb::task_arena arena(threads_of(state));
    for (auto _ : state)
        arena.execute([&] {
            benchmark::DoNotOptimize(transforms::uc_recoveries_by_panel(uc, grades, std::nullopt, cutoffs).size());
        });
    state.counters["threads"] = threads_of(state);
}
// Real time is needed here because the main thread's CPU time would leave out the work of the
// other threads.
BENCHMARK(BM_UcRecoveries)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpatialImputation(benchmark::State& state) {
    Rows rows = correlated_rows(10000, 4, 5);
    random::Rng g(6);
    std::vector<transforms::Point3> xyz(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        xyz[i] = {g.uniform(0, 1000), g.uniform(0, 1000), 0.0};
        // Rows 1, 4, 7 and so on, 3,333 of the 10,000, lose one of their four values. This extra
        // draw comes from the generator that also places the points, so another pattern of gaps
        // moves the later points too.
        if (i % 3 == 1) rows[i][g.below(4)] = std::nan("");
    }
    // The fit sees the rows with their gaps already made, and stays outside the loop, so only the
    // imputation is timed.
    const transforms::GaussianImputer imputer = transforms::set_imputer_spatial(
        transforms::fit_gaussian_imputer(rows, std::nullopt, 1, 0),
        variogram::Variogram(0.1, {{variogram::Model::of(variogram::ModelKind::Spherical), 0.9, 80.0}}), 16);
    tbb::task_arena arena(threads_of(state));
    for (auto _ : state)
        arena.execute([&] {
            benchmark::DoNotOptimize(
                transforms::impute_missing_values(imputer, rows, std::span<const transforms::Point3>(xyz), 1).size());
        });
    state.counters["threads"] = threads_of(state);
}
BENCHMARK(BM_SpatialImputation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
