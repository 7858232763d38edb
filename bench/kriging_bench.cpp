// Ordinary kriging of block centroids from drill-hole samples through estimator_predict_batch, at most
// 32 samples within 60 m, octants off and on (4 per octant), on 1 thread and on all threads.
//
// Data: vertical holes of 100 samples 2 m apart down a 1000 x 1000 x 200 box (its square side grows
// with the square root of the sample count), collars on a low-discrepancy sequence; values a smooth
// field plus deterministic noise; nugget 0.1 plus a spherical structure of sill 0.9 and range 120.
// Targets: centroids of a regular grid filling the box.
// bench/kriging_peers.py builds the same data to run the peers.
//
// BM_Predict times the whole batch with the neighbourhood diagnostics (and so the weights);
// BM_PredictEstimates the same batch for estimates and variances alone; BM_Search the search alone (index build, neighbour query, ordering
// and the neighbour records, as the batch does them), so solve = predict - search. BM_Floor is the
// floor of the per-target work: a plain dense Cholesky factorisation (Eigen's LLT, with this binary's
// flags) of the covariance matrices of the same neighbour sets, built beforehand, and the solve of its
// two right-hand sides (the target's covariances and the ones of the ordinary constraint), on one
// thread over the systems of every 20th target. BM_PredictMemory is the memory row: the growth of the
// process's peak resident memory over one run on all threads (Linux, /proc), in bytes per target, for
// estimates written straight into their column as predict() does (gathered=0) and for the batch that
// returns every target's record (gathered=1); the estimates alone are 8 bytes per target.
//
//   build/bench/kriging_bench                                   # 200,000 targets, 100,000 samples
//   build/bench/kriging_bench --targets=1000000                 # the full problem
//   build/bench/kriging_bench --benchmark_format=json           (read by bench/kriging_peers.py)

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base/system_memory.hpp"
#include "orvanta/estimation/batch.hpp"

namespace {

namespace est = orvanta::estimation;
namespace vg = orvanta::variogram;

std::size_t g_targets = 200000;
std::size_t g_samples = 100000;

constexpr double kRadius = 60.0;
constexpr std::uint64_t kMaxSamples = 32;

double frac(double x) { return x - std::floor(x); }

// The field the peers script reproduces with numpy.
double field(double x, double y, double z) {
    return std::sin(x / 150) + std::cos(y / 90) + 0.01 * z + 0.3 * std::sin(12.9898 * x + 78.233 * y + 37.719 * z);
}

struct Problem {
    std::vector<est::SampleRecord> samples;
    std::vector<vg::Point3> targets;
    std::vector<std::uint64_t> order;
    vg::Variogram variogram;
};

const Problem& problem() {
    static const Problem p = [] {
        Problem out;
        // The box's side grows with the sample count so that the sample density stays that of 100,000.
        const double side = 1000.0 * std::sqrt(static_cast<double>(g_samples) / 100000.0);
        out.samples.resize(g_samples);
        for (std::size_t s = 0; s < g_samples; ++s) {
            const std::size_t hole = s / 100, k = s % 100;
            const double x = side * frac(0.5 + static_cast<double>(hole) * 0.7548776662466927);
            const double y = side * frac(0.5 + static_cast<double>(hole) * 0.5698402909980532);
            const double z = 1.0 + 2.0 * static_cast<double>(k);
            out.samples[s] = est::SampleRecord{static_cast<std::uint32_t>(hole), std::nullopt, x, y, z, field(x, y, z), 0};
        }
        const auto nz = static_cast<std::size_t>(std::max(1.0, std::round(std::cbrt(static_cast<double>(g_targets)))));
        const auto nxy = static_cast<std::size_t>(std::max(1.0, std::round(std::sqrt(static_cast<double>(g_targets) / nz))));
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t j = 0; j < nxy; ++j)
                for (std::size_t i = 0; i < nxy; ++i)
                    out.targets.push_back({(i + 0.5) * side / nxy, (j + 0.5) * side / nxy, (k + 0.5) * 200.0 / nz});
        out.order.resize(out.targets.size());
        for (std::size_t t = 0; t < out.order.size(); ++t) out.order[t] = t;
        out.variogram = vg::Variogram(0.1, {vg::Structure{vg::Model::of(vg::ModelKind::Spherical), 0.9, 120.0}});
        return out;
    }();
    return p;
}

est::Search search_of(bool octant) {
    est::Search s;
    s.radius = kRadius;
    s.min_samples = 4;
    s.max_samples = kMaxSamples;
    if (octant) {
        s.octant = true;
        s.max_per_octant = kMaxSamples / 8;
    }
    return s;
}

void report(benchmark::State& state, std::size_t done) {
    const double n = static_cast<double>(problem().targets.size());
    state.counters["targets_per_s"] =
        benchmark::Counter(n * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["per_target"] = benchmark::Counter(n * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["targets"] = n;
    state.counters["samples"] = static_cast<double>(problem().samples.size());
    state.counters["estimated"] = static_cast<double>(done);
    state.counters["threads"] = static_cast<double>(state.range(1));
}

// With `neighborhood` false the batch returns estimates and variances alone, as predict() without
// diagnostics asks for them.
void predict(benchmark::State& state, bool neighborhood) {
    const bool octant = state.range(0) != 0;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
    const Problem& p = problem();
    const est::Search passes[1] = {search_of(octant)};
    const est::Method method = est::methods::Kriging{est::Kind::ordinary()};
    // Untimed warm-up on a few targets: starts the worker threads and their scratch space, as a
    // process that has predicted before has them.
    const auto few = std::span<const std::uint64_t>(p.order).first(std::min<std::size_t>(p.order.size(), 20000));
    benchmark::DoNotOptimize(est::estimator_predict_batch(passes, few, p.targets, nullptr, method, {}, {}, p.samples,
                                                          &p.variogram, nullptr, neighborhood));
    std::size_t done = 0;
    for (auto _ : state) {
        auto results = est::estimator_predict_batch(passes, p.order, p.targets, nullptr, method, {}, {}, p.samples,
                                                    &p.variogram, nullptr, neighborhood);
        done = 0;
        for (const auto& r : results) done += r.has_value();
        benchmark::DoNotOptimize(results);
    }
    report(state, done);
}

void BM_Predict(benchmark::State& state) { predict(state, true); }
void BM_PredictEstimates(benchmark::State& state) { predict(state, false); }

// A field of /proc/self/status in bytes, 0 where there is none.
double status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<double>(orvanta::memory_text::kib_field(text, key).value_or(0));
}

void BM_PredictMemory(benchmark::State& state) {
    const bool gathered = state.range(0) != 0;
    const Problem& p = problem();
    const est::Search passes[1] = {search_of(false)};
    const est::Method method = est::methods::Kriging{est::Kind::ordinary()};
    const auto few = std::span<const std::uint64_t>(p.order).first(std::min<std::size_t>(p.order.size(), 20000));
    benchmark::DoNotOptimize(est::estimator_predict_batch(passes, few, p.targets, nullptr, method, {}, {}, p.samples,
                                                          &p.variogram, nullptr, false));
    double grown = 0;
    for (auto _ : state) {
        // Writing 5 to clear_refs starts the peak afresh from the current resident size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const double base = status_bytes("VmRSS");
        std::vector<double> estimates(p.targets.size(), std::numeric_limits<double>::quiet_NaN());
        if (gathered) {
            const auto results = est::estimator_predict_batch(passes, p.order, p.targets, nullptr, method, {}, {},
                                                              p.samples, &p.variogram, nullptr, false);
            for (std::size_t k = 0; k < results.size(); ++k)
                if (results[k]) estimates[k] = results[k]->estimate.result.estimate;
        } else {
            est::estimator_predict_each(passes, p.order, p.targets, nullptr, method, {}, {}, p.samples, &p.variogram,
                                        nullptr, false, [&](std::size_t k, est::TargetResult&& r) {
                                            estimates[k] = r.estimate.result.estimate;
                                        });
        }
        grown = status_bytes("VmHWM") - base;
        benchmark::DoNotOptimize(estimates);
    }
    state.counters["bytes_per_target"] = grown / static_cast<double>(p.targets.size());
    state.counters["peak_growth_MB"] = grown / 1e6;
    state.counters["targets"] = static_cast<double>(p.targets.size());
}

void BM_Search(benchmark::State& state) {
    const bool octant = state.range(0) != 0;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(1)));
    const Problem& p = problem();
    const est::Search search = search_of(octant);
    std::size_t done = 0;
    for (auto _ : state) {
        const auto index = est::SearchIndex::build(p.samples, search, p.variogram.anisotropy());
        std::vector<std::uint32_t> found(p.targets.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, p.targets.size()), [&](const auto& r) {
            thread_local est::SearchScratch scratch;
            thread_local est::SampleRecords records;
            for (std::size_t t = r.begin(); t < r.end(); ++t) {
                if (index.find_neighbors_into(p.targets[t], std::nullopt, std::nullopt, scratch)) continue;
                index.order_by_distance_in_place(p.targets[t], std::nullopt, scratch.out, scratch);
                index.neighbor_records_into(p.targets[t], nullptr, scratch.out, p.samples, records);
                found[t] = static_cast<std::uint32_t>(records.size());
            }
        });
        done = 0;
        for (auto f : found) done += f >= search.min_samples;
        benchmark::DoNotOptimize(found);
    }
    report(state, done);
}

void BM_Floor(benchmark::State& state) {
    const bool octant = state.range(0) != 0;
    const Problem& p = problem();
    const est::Search search = search_of(octant);
    const auto index = est::SearchIndex::build(p.samples, search, p.variogram.anisotropy());
    struct System {
        Eigen::MatrixXd a;
        Eigen::MatrixXd rhs;
    };
    std::vector<System> systems;
    est::SearchScratch scratch;
    est::SampleRecords records;
    for (std::size_t t = 0; t < p.targets.size(); t += 20) {
        if (index.find_neighbors_into(p.targets[t], std::nullopt, std::nullopt, scratch)) continue;
        index.order_by_distance_in_place(p.targets[t], std::nullopt, scratch.out, scratch);
        index.neighbor_records_into(p.targets[t], nullptr, scratch.out, p.samples, records);
        const auto n = static_cast<Eigen::Index>(records.size());
        System s{Eigen::MatrixXd(n, n), Eigen::MatrixXd(n, 2)};
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = 0; j < n; ++j)
                s.a(i, j) = p.variogram.covariance_between_points(records[i].point(), records[j].point());
            s.rhs(i, 0) = p.variogram.covariance_between_points(records[i].point(), p.targets[t]);
            s.rhs(i, 1) = 1.0;
        }
        systems.push_back(std::move(s));
    }
    Eigen::MatrixXd work, x;
    double sink = 0;
    for (auto _ : state) {
        for (const System& s : systems) {
            work = s.a;
            x = s.rhs;
            Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(work);
            llt.solveInPlace(x);
            sink += x(0, 0);
        }
    }
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(systems.size());
    state.counters["per_target"] = benchmark::Counter(n * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["systems"] = n;
    state.counters["threads"] = 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flags go before Google Benchmark sees the command line.
    std::vector<char*> rest;
    bool repetitions_given = false;
    for (int i = 0; i < argc; ++i) {
        repetitions_given = repetitions_given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        if (std::strncmp(argv[i], "--targets=", 10) == 0)
            g_targets = std::strtoull(argv[i] + 10, nullptr, 10);
        else if (std::strncmp(argv[i], "--samples=", 10) == 0)
            g_samples = std::strtoull(argv[i] + 10, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    // Medians of 3 unless told otherwise (bench/predict_bench.py interleaves single runs with its own).
    static char three[] = "--benchmark_repetitions=3";
    if (!repetitions_given) rest.push_back(three);
    const int all = tbb::info::default_concurrency();
    for (auto [name, fn] : {std::pair{"BM_Predict", &BM_Predict}, std::pair{"BM_PredictEstimates", &BM_PredictEstimates},
                            std::pair{"BM_Search", &BM_Search}}) {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        b->ArgNames({"octant", "threads"});
        for (int octant : {0, 1}) {
            b->Args({octant, 1});
            if (all > 1) b->Args({octant, all});
        }
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ReportAggregatesOnly(true);
    }
    auto* memory = benchmark::RegisterBenchmark("BM_PredictMemory", BM_PredictMemory);
    memory->ArgNames({"gathered"})->Arg(0)->Arg(1);
    memory->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(1);
    auto* floor = benchmark::RegisterBenchmark("BM_Floor", BM_Floor);
    floor->ArgNames({"octant"})->Arg(0)->Arg(1);
    floor->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->ReportAggregatesOnly(true);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
