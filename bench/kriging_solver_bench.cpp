// The per-target work of the kriging solver once its factor is made: a unique neighbourhood of n
// samples (n = 155, 1,000, 5,000), the factor built once, then batches of targets queued and flushed.
// Estimates and variances alone take one triangular sweep per target (n² flops); with the weights two.
// The GFlop/s counter reads those n² (or 2 n²) flops per target. The threaded runs give each of 8
// threads its own solver on one shared factor (155 samples are too few to share: a factor each), as
// the estimators' workers have it, so that the bandwidth the sweeps need shows; BM_OwnFactor gives
// each thread a factor of its own, eight times the memory to stream. Their us_per_target is wall time over the targets of all threads.
//
//   build/bench/kriging_solver_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "orvanta/estimation/kriging_solver.hpp"

namespace {

namespace est = orvanta::estimation;
namespace vg = orvanta::variogram;

constexpr std::size_t kTargets = 256;

struct Scene {
    std::vector<est::SampleRecord> samples;
    std::vector<vg::Point3> targets;
};

Scene scene(std::size_t n, std::size_t targets) {
    Scene s;
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> u(0, 1000);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = u(rng), y = u(rng);
        const double z = std::sin(x / 150) + std::cos(y / 90);
        s.samples.push_back(est::SampleRecord{std::nullopt, std::nullopt, x, y, 0, z, 0});
    }
    for (std::size_t k = 0; k < targets; ++k) s.targets.push_back({u(rng), u(rng), 0});
    return s;
}

const vg::Variogram& variogram() {
    static const vg::Variogram v(0.1, {vg::Structure{vg::Model::of(vg::ModelKind::Spherical), 0.9, 300}});
    return v;
}

void run(benchmark::State& state, bool weights, bool share = true) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<std::size_t>(state.threads());
    const auto me = static_cast<std::size_t>(state.thread_index());
    // Every thread the same samples (so the same factor) and targets of its own.
    const Scene sc = scene(n, kTargets * threads);
    static est::SharedFactors shared;
    est::KrigingSolver solver(variogram(), share ? &shared : nullptr);
    est::KrigingRequest q;
    q.neighbors = sc.samples;
    q.weights = weights;
    q.target = sc.targets[me * kTargets];
    solver.solve(q);  // the factor, outside the timing
    std::size_t done = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kTargets; ++k) {
            q.target = sc.targets[me * kTargets + k];
            solver.queue(k, q);
        }
        solver.flush();
        benchmark::DoNotOptimize(solver.finished().data());
        done += solver.finished().size();
        solver.finished().clear();
    }
    const double flops = static_cast<double>(n) * static_cast<double>(n) * (weights ? 2.0 : 1.0);
    state.counters["us_per_target"] = benchmark::Counter(
        static_cast<double>(done) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["GFlops"] =
        benchmark::Counter(static_cast<double>(done) * flops * 1e-9, benchmark::Counter::kIsRate);
}

void BM_EstimateAndVariance(benchmark::State& state) { run(state, false); }
void BM_WithWeights(benchmark::State& state) { run(state, true); }
void BM_OwnFactor(benchmark::State& state) { run(state, false, false); }

BENCHMARK(BM_EstimateAndVariance)->Arg(155)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithWeights)->Arg(155)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateAndVariance)->Arg(155)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_WithWeights)->Arg(155)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();
BENCHMARK(BM_OwnFactor)->Arg(5000)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
