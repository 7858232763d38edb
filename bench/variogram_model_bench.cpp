// Cost of one covariance evaluation of a variogram model: nugget plus 1 to 3 nested structures
// (spherical, exponential, Gaussian), isotropic or with a rotated geometric anisotropy, evaluated on
// offset vectors as the kriging systems do. Counters: per_eval (seconds per evaluation) and allocs (heap allocations made
// while timing; the evaluation path is meant to make none).
//
//   build/bench/variogram_model_bench
//   build/bench/variogram_model_bench --benchmark_format=json   (read by bench/variogram_peers.py)

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "orvanta/variogram/model.hpp"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

// Counting every heap allocation of the program lets a benchmark report those made inside its loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using orvanta::variogram::Anisotropy;
using orvanta::variogram::Model;
using orvanta::variogram::ModelKind;
using orvanta::variogram::Structure;
using orvanta::variogram::Variogram;

constexpr std::size_t kOffsets = 4096;

Variogram model_of(int structures, bool anisotropic) {
    const Structure all[3] = {{Model::of(ModelKind::Spherical), 0.5, 60.0},
                              {Model::of(ModelKind::Exponential), 0.3, 150.0},
                              {Model::of(ModelKind::Gaussian), 0.2, 300.0}};
    std::vector<Structure> nested(all, all + structures);
    std::optional<Anisotropy> aniso;
    if (anisotropic) aniso = Anisotropy::make(30.0, 10.0, 5.0, 1.0, 0.5, 0.25);
    return Variogram(0.1, std::move(nested), aniso);
}

// Offsets spread over the ranges so that every branch of the shapes is taken.
std::vector<std::array<double, 3>> offsets() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-250.0, 250.0);
    std::vector<std::array<double, 3>> d(kOffsets);
    for (auto& o : d) o = {u(rng), u(rng), 0.3 * u(rng)};
    return d;
}

void BM_Covariance(benchmark::State& state) {
    const int structures = static_cast<int>(state.range(0));
    const bool anisotropic = state.range(1) != 0;
    const Variogram v = model_of(structures, anisotropic);
    const auto d = offsets();
    long long before = g_allocations.load();
    for (auto _ : state) {
        double sum = 0;
        for (const auto& o : d) sum += v.covariance_of_offset(o[0], o[1], o[2]);
        benchmark::DoNotOptimize(sum);
    }
    const long long allocs = g_allocations.load() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOffsets));
    // Seconds per evaluation (the console shows it with an SI prefix, e.g. "3.6ns").
    state.counters["per_eval"] = benchmark::Counter(static_cast<double>(state.iterations() * kOffsets),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["structures"] = structures;
    state.counters["anisotropic"] = anisotropic ? 1 : 0;
}

BENCHMARK(BM_Covariance)
    ->ArgNames({"structures", "aniso"})
    ->ArgsProduct({{1, 2, 3}, {0, 1}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
