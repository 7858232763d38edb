// Timing of the neighbourhood search, of ordinary kriging on its selections, and of both in one pass
// (as the estimation drivers run them) on a drill-hole-like data set: µs per target, octants off and
// on, one thread and all threads. Also prints a hash of every selection, so that two builds can be
// checked for identical neighbour lists.
//
//   search_bench [targets (default 1000000)] [samples (default 100000)] [radius (default 1)]
//                [octants: off, on or both (default)] [threads: 0 for 1 and all (default), else that many]

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "orvanta/estimation/batch.hpp"
#include "orvanta/estimation/search.hpp"

using namespace orvanta::estimation;
using orvanta::variogram::Model;
using orvanta::variogram::ModelKind;
using orvanta::variogram::Structure;

namespace {

constexpr double kPi = 3.141592653589793;

// Holes of up to 200 samples 5 m apart from random collars, dipping 60° to 90°, clipped to the 1000 m cube.
SampleRecords drill_holes(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    SampleRecords out;
    out.reserve(n);
    std::uint32_t hole = 0;
    // Each pass adds at least one record, since sample 0 is the collar itself and lies inside the
    // cube, so the loop ends for any n. The inner loop tests the size too, which cuts the last
    // hole short at exactly n records.
    while (out.size() < n) {
        const double x0 = 1000 * u(rng), y0 = 1000 * u(rng), z0 = 1000 - 100 * u(rng);
        const double az = 2 * kPi * u(rng), dip = (60 + 30 * u(rng)) * kPi / 180;
        // Azimuth turns from +y towards +x and dip is measured down from the horizontal, hence the
        // negative dz: at a dip of 60° a 5 m step descends about 4.33 m.
        const double dx = std::cos(dip) * std::sin(az), dy = std::cos(dip) * std::cos(az), dz = -std::sin(dip);
        for (int k = 0; k < 200 && out.size() < n; ++k) {
            SampleRecord r;
            r.x = x0 + 5 * k * dx;
            r.y = y0 + 5 * k * dy;
            r.z = z0 + 5 * k * dz;
            // A straight hole that has left the cube cannot come back, so the hole ends here
            // instead of skipping one sample. The top face needs no test because z falls from a
            // collar at 1000 or lower.
            if (r.x < 0 || r.x > 1000 || r.y < 0 || r.y > 1000 || r.z < 0) break;
            r.hole = hole;
            // The sine product stays within -1 to 1 and the noise within 0 to 0.3, so values run
            // from 0 to 2.3 around a smooth trend.
            r.value = 1 + std::sin(r.x / 90) * std::cos(r.y / 140) + 0.3 * u(rng);
            out.push_back(r);
        }
        ++hole;
    }
    return out;
}

// A grid of about n block centres turned 30° about z, centred in the cube.
std::vector<Point3> rotated_grid(std::size_t n) {
    // Rounding up makes side^3 at least n, and the loops stop once n centres exist. For n =
    // 1000001 the side is 101, a layer holds 10201 centres, and filling ends in the 99th layer,
    // below the top of the grid.
    const std::size_t side = static_cast<std::size_t>(std::ceil(std::cbrt(static_cast<double>(n))));
    const double step = 900.0 / static_cast<double>(side);
    const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
    std::vector<Point3> out;
    out.reserve(n);
    for (std::size_t k = 0; k < side && out.size() < n; ++k)
        for (std::size_t j = 0; j < side && out.size() < n; ++j)
            for (std::size_t i = 0; i < side && out.size() < n; ++i) {
                // Local coordinates span -450 to 450 before the turn. At 30° a corner reaches 450
                // x (0.866 + 0.5) = 615 from the axis, so some targets fall up to about 115 m
                // outside the sampled cube in x or y.
                const double lx = (static_cast<double>(i) + 0.5) * step - 450, ly = (static_cast<double>(j) + 0.5) * step - 450;
                out.push_back({500 + c * lx - s * ly, 500 + s * lx + c * ly, 50 + (static_cast<double>(k) + 0.5) * step});
            }
    return out;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n_targets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t n_samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const double radius = argc > 3 ? std::strtod(argv[3], nullptr) : 1.0;
    const std::string octants = argc > 4 ? argv[4] : "both";
    const int only_threads = argc > 5 ? std::atoi(argv[5]) : 0;
    // The fixed seed gives two builds with the same standard library the same samples, without
    // which their selection hashes could not be compared.
    std::mt19937_64 rng(7);
    const SampleRecords samples = drill_holes(n_samples, rng);
    const std::vector<Point3> targets = rotated_grid(n_targets);
    const Anisotropy aniso = Anisotropy::make(30, 20, 10, 150, 100, 40);
    const Variogram variogram(0.1, std::vector<Structure>{Structure{Model::of(ModelKind::Spherical), 0.9, 1.0}},
                              aniso);
    const Method method = methods::Kriging{Kind::ordinary()};
    const int all = tbb::info::default_concurrency();
    std::printf("%zu targets, %zu samples, radius %g (150 x 100 x 40 m), at most 32 samples, threads 1 and %d\n",
                targets.size(), samples.size(), radius, all);
    std::printf("%-8s %-7s %14s %14s %14s %12s %18s\n", "octants", "threads", "search us/tgt", "solve us/tgt", "s+solve us/tgt",
                "mean found", "selection hash");
    for (bool octant : {false, true}) {
        if (octants != "both" && octants != (octant ? "on" : "off")) continue;
        Search search;
        search.radius = radius;
        search.min_samples = 4;
        // Must not exceed the 32 slots per target reserved in chosen below: a longer list would
        // spill into the next target's slots, or past the end for the last target.
        search.max_samples = 32;
        search.octant = octant;
        // Built before the clock starts, so index construction is in none of the printed times.
        // The same index serves both thread counts.
        const SearchIndex index = SearchIndex::build(samples, search, variogram.anisotropy());
        for (int threads : {1, all}) {
            if (only_threads > 0 && threads != (threads == 1 ? 1 : all)) continue;
            if (only_threads > 0 && (threads == all) != (only_threads > 1)) continue;
            tbb::task_arena arena(threads);
            std::vector<std::uint64_t> hashes(targets.size());
            std::vector<std::uint32_t> found(targets.size());
            // Each target's selection (at most 32), for timing the solve on its own.
            std::vector<std::uint32_t> chosen(targets.size() * 32);
            // One char per flag lets tasks write neighbouring entries at the same time;
            // vector<bool> packs flags into shared words and would make those writes a data race.
            std::vector<char> ok(targets.size());
            tbb::enumerable_thread_specific<SearchScratch> scratch;
            double t0 = now();
            arena.execute([&] {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 256), [&](const auto& r) {
                    SearchScratch& s = scratch.local();
                    for (std::size_t k = r.begin(); k < r.end(); ++k) {
                        std::uint64_t h = 1469598103934665603ull;
                        // A returned value signals failure here, while the neighbours themselves
                        // arrive in s.out, which belongs to the current thread and is reused for
                        // the next target.
                        const bool failed = index.find_neighbors_into(targets[k], std::nullopt, std::nullopt, s).has_value();
                        // Marks the failure in the hash, so that a failed search and a successful
                        // one with the same list do not hash alike.
                        if (failed) h ^= 0xfa11;
                        ok[k] = !failed;
                        std::copy(s.out.begin(), s.out.end(), chosen.begin() + static_cast<std::ptrdiff_t>(32 * k));
                        // The multiplication after each xor makes the hash depend on the order of
                        // the neighbours as well as on which ones were chosen.
                        for (std::uint32_t i : s.out) h = (h ^ i) * 1099511628211ull;
                        hashes[k] = h;
                        found[k] = static_cast<std::uint32_t>(s.out.size());
                    }
                });
            });
            // Includes copying the selection and hashing it, work that the combined pass further
            // down does not do.
            const double search_time = now() - t0;
            std::vector<double> estimates(targets.size());
            tbb::enumerable_thread_specific<SampleRecords> records;
            t0 = now();
            arena.execute([&] {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 256), [&](const auto& r) {
                    SampleRecords& recs = records.local();
                    for (std::size_t k = r.begin(); k < r.end(); ++k) {
                        // Failed targets cost almost nothing here and keep an estimate of 0, yet
                        // the time per target is still divided by all targets.
                        if (!ok[k]) continue;
                        // A view of the filled part of this target's slots: for k = 2 with 5
                        // neighbours it covers entries 64 to 68 of chosen.
                        const std::span<const std::uint32_t> list(chosen.data() + 32 * k, found[k]);
                        index.neighbor_records_into(targets[k], nullptr, list, samples, recs);
                        auto e = estimate_one_target(method, search, targets[k], recs, &variogram);
                        estimates[k] = e ? e->result.estimate : std::nan("");
                    }
                });
            });
            const double solve_time = now() - t0;
            t0 = now();
            arena.execute([&] {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, targets.size(), 256), [&](const auto& r) {
                    for (std::size_t k = r.begin(); k < r.end(); ++k) {
                        // Searches and solves in one call without using chosen, so this time can
                        // be set against the sum of the two separate passes.
                        auto e = predict_target(index, targets[k], std::nullopt, samples, method, search, &variogram);
                        estimates[k] = e ? e->result.estimate : std::nan("");
                    }
                });
            });
            const double both_time = now() - t0;
            // Folding the stored hashes serially in target order keeps the result independent of
            // how the tasks were scheduled, so the rows for one thread and for all threads should
            // agree.
            std::uint64_t h = 0, total = 0;
            for (std::size_t k = 0; k < targets.size(); ++k) {
                h = (h ^ hashes[k]) * 1099511628211ull;
                total += found[k];
            }
            // Converts elapsed seconds to microseconds per target: 2.5 s for 1000000 targets
            // prints as 2.50. This is wall time, so it shrinks as threads are added.
            const double per = 1e6 / static_cast<double>(targets.size());
            std::printf("%-8s %-7d %14.2f %14.2f %14.2f %12.2f %18llx\n", octant ? "on" : "off", threads,
                        search_time * per, solve_time * per, both_time * per, static_cast<double>(total) / static_cast<double>(targets.size()),
                        static_cast<unsigned long long>(h));
            // Shows each row as soon as it is measured, even when the output goes to a pipe or
            // file.
            std::fflush(stdout);
        }
    }
    return 0;
}
