// Transforms engine: one EM iteration of a Gaussian mixture (10^6 rows × 3 variables, 4 components,
// all threads of the process), cell declustering (25 sizes × 25 offsets on 10^6 samples, one
// thread) and standard normal draws of the seeded generator (one thread). Counters: per_iteration
// (seconds per EM iteration), per_run (seconds per declustering origin), per_draw (seconds per normal).
//
//   build/bench/transforms_bench
//   build/bench/transforms_bench --benchmark_format=json   (read by bench/transforms_peers.py)

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/decluster.hpp"
#include "orvanta/transforms/mixture.hpp"

namespace {

using namespace orvanta;

// Four clusters in three variables, the same shape as the peer script's rows.
std::vector<std::vector<double>> mixture_rows(std::size_t n) {
    random::Rng g(1);
    const double centers[4][3] = {{0, 0, 0}, {4, 1, -2}, {-3, 5, 1}, {2, -4, 3}};
    std::vector<std::vector<double>> rows(n, std::vector<double>(3));
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = g.below(4);
        for (int j = 0; j < 3; ++j) rows[i][j] = centers[c][j] + g.standard_normal();
    }
    return rows;
}

void BM_MixtureEm(benchmark::State& state) {
    const auto rows = mixture_rows(static_cast<std::size_t>(state.range(0)));
    std::size_t iterations = 0, total = 0;
    for (auto _ : state) {
        auto m = transforms::fit_gaussian_mixture(rows, std::nullopt, 4, 0, &iterations);
        benchmark::DoNotOptimize(m.log_likelihood);
        total += iterations;
    }
    state.counters["iterations"] = static_cast<double>(total) / static_cast<double>(state.iterations());
    state.counters["per_iteration"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixtureEm)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CellDeclustering(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    random::Rng g(2);
    std::vector<transforms::Point3> xyz(n);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool clustered = g.below(3) == 0;
        for (int a = 0; a < 3; ++a) xyz[i][a] = clustered ? 400 + 30 * g.standard_normal() : g.uniform(0, 1000);
        v[i] = std::exp(g.standard_normal());
    }
    std::vector<double> sizes;
    for (int k = 0; k < 25; ++k) sizes.push_back(10.0 + 10.0 * k);
    for (auto _ : state) {
        auto means = transforms::collect_cell_declustering_runs(xyz, v, sizes, 25);
        benchmark::DoNotOptimize(means.data());
    }
    state.counters["per_run"] = benchmark::Counter(static_cast<double>(state.iterations() * 25 * 25),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CellDeclustering)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StandardNormal(benchmark::State& state) {
    random::Rng g(3);
    const std::size_t n = 1 << 20;
    std::vector<double> out(n);
    for (auto _ : state) {
        for (auto& x : out) x = g.standard_normal();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_draw"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StandardNormal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
