// Writes SNESIM realizations and their categorical summary as JSON for the outside checks in
// tests/python/test_snesim_outside.py: the training image, the hard data, every realization of one run
// on one worker and on eight, and the summary of the first.

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/snesim.hpp"

using namespace orvanta;
using namespace orvanta::simulation;

namespace {

// Each array ends with a comma, so another entry has to follow the last call; main closes the
// object with a plain entry for that reason. Seventeen significant digits let a double be read
// back unchanged.
template <class T>
void list(const char* name, const std::vector<T>& v) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < v.size(); ++i)
        std::printf(i ? ", %.17g" : "%.17g", static_cast<double>(v[i]));
    std::printf("],\n");
}

// Same trailing comma as list, but with one inner array per row, so rows may differ in length and
// an empty row prints as [].
template <class T>
void lists(const char* name, const std::vector<std::vector<T>>& v) {
    std::printf("\"%s\": [", name);
    for (std::size_t r = 0; r < v.size(); ++r) {
        std::printf(r ? ", [" : "[");
        for (std::size_t i = 0; i < v[r].size(); ++i)
            std::printf(i ? ", %.17g" : "%.17g", static_cast<double>(v[r][i]));
        std::printf("]");
    }
    std::printf("],\n");
}

// Blobs of three facies: a moving average of white noise over 7 x 7 cells, cut at its quantiles.
TrainingImage facies_image(std::uint64_t side) {
    // The fixed seed makes the image the same on every run.
    random::Rng g(21);
    std::vector<double> noise(side * side), f(side * side, 0.0);
    for (double& v : noise) v = g.standard_normal();
    const auto n = static_cast<std::int64_t>(side);
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < n; ++x)
            for (std::int64_t dy = -3; dy <= 3; ++dy)
                for (std::int64_t dx = -3; dx <= 3; ++dx) {
                    const std::int64_t u = x + dx, v = y + dy;
                    // Cells beyond the edge add nothing: a corner sums 16 cells where an inner one
                    // sums 49. The sum is not divided by the window size, since only its rank
                    // against the quantiles counts.
                    if (u >= 0 && v >= 0 && u < n && v < n) f[y * n + x] += noise[v * n + u];
                }
    std::vector<double> s = f;
    std::sort(s.begin(), s.end());
    // With side 100 there are 10000 sorted values, so the cuts are at indices 4500 and 8000,
    // giving shares of about 45, 35 and 20 %.
    const double a = s[s.size() * 45 / 100], b = s[s.size() * 8 / 10];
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

int main() {
    const TrainingImage ti = facies_image(100);
    SnesimOptions o;
    o.template_size = 30;
    o.n_levels = 2;
    const SnesimModel model = build_snesim_model({ti}, o);
    TargetLattice lattice;
    lattice.grid.count = {50, 50, 1};
    const std::vector<variogram::Point3> points = {{10.5, 10.5, 0.5}, {30.5, 12.5, 0.5}, {44.5, 40.5, 0.5}};
    const std::vector<std::uint64_t> codes = {2, 1, 0};
    SnesimInputs in;
    in.points = points;
    in.codes = codes;
    in.n = 16;
    in.seed = 2024;
    const KeepSelection all{KeepSelection::Kind::All, {}};
    CategoricalSummaryData one, eight;
    // Both runs share the model, inputs and seed, and differ only in how many threads the arena
    // allows.
    tbb::task_arena(1).execute([&] { one = simulate_snesim_categorical(model, lattice, in, all); });
    tbb::task_arena(8).execute([&] { eight = simulate_snesim_categorical(model, lattice, in, all); });

    std::printf("{\n");
    list("ti", ti.codes());
    std::vector<double> flat;
    // Three points become nine numbers in x, y, z order, matching the order of hard_codes.
    for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
    list("hard_xyz", flat);
    list("hard_codes", codes);
    lists("one_thread", one.realizations);
    lists("eight_threads", eight.realizations);
    lists("probabilities", one.probabilities);
    list("most_likely", one.most_likely);
    list("entropy", one.entropy);
    lists("proportions", one.proportions);
    // The last entry has no comma after it, which ends the object validly after the lists above.
    // It is the side of the simulated lattice, not of the image.
    std::printf("\"side\": 50\n}\n");
    return 0;
}
