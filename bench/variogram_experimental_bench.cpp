// Experimental variogram of scattered 3-D samples with 20 lags in 4 horizontal directions (azimuths
// 0, 45, 90, 135 degrees, 22.5 degree cone), on 1 thread and on all threads. Counter pairs_per_s counts
// every pair examined in every direction: 4 * n (n - 1) / 2 per run.
//
//   build/bench/variogram_experimental_bench                    # 20,000 samples (2*10^8 pairs)
//   build/bench/variogram_experimental_bench --samples=5000
//   build/bench/variogram_experimental_bench --benchmark_format=json   (read by bench/variogram_peers.py)

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "orvanta/variogram/experimental.hpp"

namespace {

namespace vg = orvanta::variogram;

std::size_t g_samples = 20000;

// Samples in a 1000 x 1000 x 200 box with a smooth trend plus noise, so that every lag holds pairs.
struct Data {
    std::vector<vg::Point3> points;
    std::vector<double> values;
};

const Data& data() {
    static const Data d = [] {
        Data out;
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::normal_distribution<double> noise(0.0, 0.3);
        out.points.resize(g_samples);
        out.values.resize(g_samples);
        for (std::size_t i = 0; i < g_samples; ++i) {
            const vg::Point3 p{1000 * u(rng), 1000 * u(rng), 200 * u(rng)};
            out.points[i] = p;
            out.values[i] = std::sin(p[0] / 150) + std::cos(p[1] / 90) + 0.01 * p[2] + noise(rng);
        }
        return out;
    }();
    return d;
}

void BM_ExperimentalVariogram(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    const Data& d = data();
    const vg::Lags lags{500.0, 25.0};
    std::vector<std::optional<vg::Direction>> directions;
    for (double azimuth : {0.0, 45.0, 90.0, 135.0}) directions.push_back(vg::Direction{std::nullopt, azimuth, 0.0, 22.5});
    const auto locations = vg::Locations::at_points(d.points);
    std::uint64_t counted = 0;
    for (auto _ : state) {
        auto result = vg::experimental_variograms_by_direction(locations, d.values, lags, vg::VariogramEstimator::Matheron,
                                                                directions, false);
        counted = 0;
        for (const auto& r : result)
            for (auto c : r.counts) counted += c;
        benchmark::DoNotOptimize(result);
    }
    const double n = static_cast<double>(d.points.size());
    const double pairs = 4.0 * n * (n - 1) / 2;
    state.counters["pairs_per_s"] =
        benchmark::Counter(pairs * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    state.counters["samples"] = n;
    state.counters["pairs_in_lags"] = static_cast<double>(counted);
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flags go before Google Benchmark sees the command line.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--samples=", 10) == 0)
            g_samples = std::strtoull(argv[i] + 10, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    const int all = tbb::info::default_concurrency();
    auto* b = benchmark::RegisterBenchmark("BM_ExperimentalVariogram", BM_ExperimentalVariogram);
    b->ArgName("threads")->Arg(1);
    if (all > 1) b->Arg(all);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
