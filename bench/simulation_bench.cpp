// Timing of sequential Gaussian simulation on the shared multigrid path and on the random path
// (16 neighbours), and of unconditional turning bands, on one thread and on all threads. Prints
// seconds per realization and the ratio of the random path to the shared one.
//
//   simulation_bench [nodes per axis of a square grid (default 1000)] [realizations (default 100)]
//                    [random-path realizations timed (default 2)]

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/realizations.hpp"
#include "orvanta/simulation/sgs.hpp"
#include "orvanta/simulation/shared_path.hpp"
#include "orvanta/simulation/turning_bands.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

double seconds(const auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t side = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::uint64_t reals = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
    const std::uint64_t timed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2;
    random::Rng g(1);
    std::vector<variogram::Point3> coords;
    std::vector<double> grades;
    // The samples share the plane z = 0.5 with the nodes. Braced initializers are evaluated left
    // to right, so x is drawn before y and the data set repeats from run to run.
    for (int i = 0; i < 2000; ++i) {
        coords.push_back({g.uniform(0, double(side)), g.uniform(0, double(side)), 0.5});
        grades.push_back(std::exp(g.standard_normal()));
    }
    TargetLattice lat;
    lat.grid.count = {side, side, 1};
    std::vector<variogram::Point3> nodes;
    // Node centres with x running fastest: at side 1000, node 1000 is (0.5, 1.5, 0.5).
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i) nodes.push_back({i + 0.5, j + 0.5, 0.5});
    const variogram::Variogram v = variogram::Variogram::single_structure(
        variogram::Model::of(variogram::ModelKind::Spherical), 1.0, double(side) / 10);
    estimation::Search s;
    // The radius grows with the grid, so a full search circle holds about 2000 x pi x 0.01 = 63
    // samples at any side. The limit of 16 is therefore reached in the interior whatever the grid
    // size.
    s.radius = double(side) / 10;
    s.max_samples = 16;
    const std::vector<estimation::Search> passes{s};

    for (int all = 0; all < 2; ++all) {
        tbb::task_arena arena(all ? tbb::info::default_concurrency() : 1);
        // Parallel work started inside the lambda stays within this arena, which is what holds the
        // first round to one thread.
        arena.execute([&] {
            SharedPathInputs in;
            in.coords = coords;
            in.grades = grades;
            // The lattice and the variogram are passed by address, so lat and v must outlive the
            // simulation calls.
            in.lattice = &lat;
            in.passes = passes;
            in.variogram = &v;
            in.seed = 1;
            in.start = 0;
            in.end = reals;
            // Timed together: simulating the batch and producing its realizations one by one. Work
            // done once per batch is spread over all of them, so this figure depends on the number
            // requested.
            const double shared = seconds([&] {
                                      const SharedPathBatch b = simulate_sgs_shared_path(in);
                                      for (std::uint64_t j = 0; j < b.batch; ++j)
                                          shared_path_realization(b, j);
                                  }) /
                                  double(reals);
            const double random_path =
                seconds([&] {
                    run_realizations(0, timed, 1, [&](std::uint64_t, std::uint64_t seed) {
                        return simulate_sgs_random_path_plain(coords, grades, nodes, v, passes, seed);
                    });
                }) /
                double(std::max<std::uint64_t>(timed, 1));
            // The divisor of at least 1 avoids dividing by zero when no random-path realization is
            // requested; the printed ratio then means nothing.
            TurningBandsParams tp;
            // The band model is built outside the clock, so the turning-bands time covers drawing
            // and projecting the bands but not this setup.
            const BandModel bm = build_band_model({0, 0, 0, double(side), double(side), 1}, v, tp, reals);
            const double bands =
                seconds([&] {
                    run_realizations(0, reals, 1, [&](std::uint64_t, std::uint64_t seed) {
                        // A generator of its own for each realization means that no random state
                        // is shared between them.
                        Rng r(seed);
                        // Returning the size lets the projected values be freed at once. Keeping
                        // 100 realizations of 10^6 nodes as doubles would take 800 MB.
                        return project_band_set(draw_band_set(bm, tp.n_bands, r), nodes).size();
                    });
                }) /
                double(reals);
            std::printf(
                "%s threads, %zu nodes: shared path %.3f s, random path %.3f s (x%.1f), turning bands %.3f s"
                " per realization\n",
                all ? "all" : "1", nodes.size(), shared, random_path, random_path / shared, bands);
        });
    }
    return 0;
}
