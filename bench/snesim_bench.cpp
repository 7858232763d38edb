// SNESIM on a 250 x 250 training image of three facies (template 40, 3 levels) into a 200 x 200
// lattice: seconds per realization, the search trees' bytes against their estimate, and the speed-up
// of a run whose trees come from the model's cache over one that builds them. Prints one JSON line.
//
//   snesim_bench [realizations (default 4)] [side of the target (default 200)] [--write-ti PATH]
//
// With --write-ti the training image's codes are also written to PATH (one byte per cell, x fastest)
// for the peer run of bench/snesim_peers.py.

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/snesim.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

double seconds(const auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Blobs of three facies at about 50, 30 and 20 %: a moving average of white noise over 9 x 9 cells,
// cut at its quantiles.
TrainingImage facies_image(std::uint64_t side) {
    random::Rng g(3);
    std::vector<double> noise(side * side), f(side * side, 0.0);
    for (double& v : noise) v = g.standard_normal();
    const auto n = static_cast<std::int64_t>(side);
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < n; ++x)
            for (std::int64_t dy = -4; dy <= 4; ++dy)
                for (std::int64_t dx = -4; dx <= 4; ++dx) {
                    const std::int64_t u = x + dx, v = y + dy;
                    if (u >= 0 && v >= 0 && u < n && v < n) f[y * n + x] += noise[v * n + u];
                }
    std::vector<double> s = f;
    std::sort(s.begin(), s.end());
    const double a = s[s.size() / 2], b = s[s.size() * 8 / 10];
    TrainingImage t;
    t.dims = {side, side, 1};
    std::vector<std::uint8_t> codes(f.size());
    t.proportions.assign(3, 0.0);
    for (std::size_t c = 0; c < f.size(); ++c) {
        codes[c] = f[c] < a ? 0 : f[c] < b ? 1 : 2;
        t.data_cells.push_back(static_cast<std::uint32_t>(c));
        t.proportions[codes[c]] += 1.0 / static_cast<double>(f.size());
    }
    t.cells = std::move(codes);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    std::string write_ti;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write-ti") == 0 && i + 1 < argc)
            write_ti = argv[++i];
        else
            pos.emplace_back(argv[i]);
    }
    const std::uint64_t n = pos.size() > 0 ? std::strtoull(pos[0].c_str(), nullptr, 10) : 4;
    const std::uint64_t side = pos.size() > 1 ? std::strtoull(pos[1].c_str(), nullptr, 10) : 200;
    const TrainingImage ti = facies_image(250);
    if (!write_ti.empty()) {
        std::FILE* f = std::fopen(write_ti.c_str(), "wb");
        if (!f || std::fwrite(ti.codes().data(), 1, ti.codes().size(), f) != ti.codes().size()) return 1;
        std::fclose(f);
    }
    SnesimOptions o;
    o.template_size = 40;
    o.n_levels = 3;
    const SnesimModel model = build_snesim_model({ti}, o);
    TargetLattice lattice;
    lattice.grid.count = {side, side, 1};

    std::uint64_t estimate = 0;
    for (const auto& t : model.templates)
        estimate += estimate_search_tree_nodes(ti, model.categories(), t) * model.categories() * 8;

    SnesimInputs in;
    in.n = n;
    in.seed = 1;
    CategoricalSummaryData cold_run;
    const double cold = seconds([&] { cold_run = simulate_snesim_categorical(model, lattice, in, {}); });
    const double warm = seconds([&] { simulate_snesim_categorical(model, lattice, in, {}); });
    // The tree build alone: a fresh model has an empty cache.
    const SnesimModel fresh = build_snesim_model({ti}, o);
    SnesimClasses classes;
    const double build =
        seconds([&] { classes = prepare_snesim_classes(fresh, lattice, std::nullopt, std::nullopt, 0, {}); });
    const double reuse =
        seconds([&] { classes = prepare_snesim_classes(fresh, lattice, std::nullopt, std::nullopt, 0, {}); });
    std::uint64_t bytes = 0, nodes = 0;
    for (const auto& t : *classes.classes[0].trees) {
        bytes += t.bytes();
        nodes += t.node_count();
    }
    // One realization on one thread, for the side-by-side with a single-threaded peer.
    SnesimInputs one = in;
    one.n = 1;
    double single = 0;
    tbb::task_arena(1).execute(
        [&] { single = seconds([&] { simulate_snesim_categorical(model, lattice, one, {}); }); });
    std::vector<double> mean(3, 0.0);
    for (const auto& p : cold_run.proportions)
        for (std::size_t c = 0; c < 3; ++c) mean[c] += p[c] / static_cast<double>(n);
    std::printf(
        "{\"threads\": %d, \"realizations\": %llu, \"nodes\": %llu, \"cold_s\": %.6f, \"warm_s\": %.6f, "
        "\"per_realization_s\": %.6f, \"one_thread_realization_s\": %.6f, \"tree_build_s\": %.6f, "
        "\"tree_reuse_s\": %.6f, \"tree_bytes\": %llu, \"tree_nodes\": %llu, \"estimate_bytes\": %llu, "
        "\"proportions\": [%.4f, %.4f, %.4f], \"image_proportions\": [%.4f, %.4f, %.4f]}\n",
        tbb::this_task_arena::max_concurrency(), static_cast<unsigned long long>(n),
        static_cast<unsigned long long>(side * side), cold, warm, warm / static_cast<double>(n), single,
        build, reuse, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(nodes),
        static_cast<unsigned long long>(estimate), mean[0], mean[1], mean[2], ti.proportions[0],
        ti.proportions[1], ti.proportions[2]);
    return 0;
}
