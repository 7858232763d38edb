// Timing of image quilting on a categorical object image, with the candidate costs computed directly,
// screened by Fourier transforms, and by the road chosen per patch. Prints seconds per realization, the
// time per node and realization (flat when the cost is linear in nodes x realizations) and the ratio of
// the direct road to the screened one.
//
//   quilting_bench [2-D target side (default 200)] [3-D target side (default 80)] [realizations (default 4)]

#include <tbb/info.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvanta/simulation/objects.hpp"
#include "orvanta/simulation/quilting.hpp"
#include "orvanta/simulation/training_image.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

double seconds(const auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Three codes: background, channels and ellipsoids.
TrainingImage object_image(const Size3& n) {
    core::BlockGrid g;
    g.count = n;
    const bool flat = n[2] == 1;
    const ObjectParam w = FixedParam{n[0] / 25.0}, t = FixedParam{flat ? 1.0 : n[2] / 8.0};
    std::vector<ObjectSet> sets{
        {ChannelShape{w, t, UniformParam{-20, 20}, FixedParam{n[0] / 3.0}, FixedParam{n[0] / 20.0}}, 0.3, 1},
        {EllipsoidShape{
             {FixedParam{n[0] / 12.0}, FixedParam{n[0] / 20.0}, FixedParam{flat ? 1.0 : n[2] / 12.0}},
             UniformParam{0, 180},
             FixedParam{0},
             FixedParam{0}},
         0.2, 2}};
    const std::vector<std::uint8_t> codes = draw_object_codes(g, sets, 0, 1);
    TrainingImage ti;
    ti.dims = n;
    std::vector<double> count(3, 0.0);
    for (std::uint32_t c = 0; c < codes.size(); ++c) {
        ti.data_cells.push_back(c);
        count[codes[c]] += 1;
    }
    for (double x : count) ti.proportions.push_back(x / static_cast<double>(codes.size()));
    ti.cells = codes;
    return ti;
}

void run(const char* label, const TrainingImage& ti, const Size3& target, std::uint64_t n) {
    TargetLattice lattice;
    lattice.grid.count = target;
    QuiltingOptions options;  // the class defaults: patches of 40 cells, n_best 10
    const double nodes = static_cast<double>(target[0] * target[1] * target[2]);
    KeepSelection none;
    double direct = 0, screened = 0;
    const std::optional<CostRoad> roads[] = {CostRoad::Direct, CostRoad::Screened, std::nullopt};
    for (const auto& road : roads) {
        QuiltingSetup setup = build_patch_catalogue(ti, lattice, {}, options);
        setup.road = road;
        const double s =
            seconds([&] { run_categorical_simulation_quilting(setup, n, 7, none, std::nullopt); });
        const char* name = !road ? "chosen" : *road == CostRoad::Direct ? "direct" : "screened";
        std::printf("%-28s %-9s %8.3f s/realization  %8.3f us/(node x realization)\n", label, name, s / n,
                    1e6 * s / (n * nodes));
        if (road && *road == CostRoad::Direct) direct = s;
        if (road && *road == CostRoad::Screened) screened = s;
    }
    std::printf("%-28s direct / screened = %.2f\n", label, direct / screened);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t side2 = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const std::uint64_t side3 = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 80;
    const std::uint64_t n = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4;
    std::printf("image quilting, %d threads, %llu realizations per run\n", tbb::info::default_concurrency(),
                static_cast<unsigned long long>(n));
    const TrainingImage flat = object_image({250, 250, 1});
    char label[64];
    for (std::uint64_t s : {side2 / 2, side2}) {
        std::snprintf(label, sizeof label, "250^2 image -> %llu^2", static_cast<unsigned long long>(s));
        run(label, flat, {s, s, 1}, n);
    }
    const TrainingImage deep = object_image({60, 60, 60});
    std::snprintf(label, sizeof label, "60^3 image -> %llu^3", static_cast<unsigned long long>(side3));
    run(label, deep, {side3, side3, side3}, n);
}
