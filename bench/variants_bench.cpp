// Timing of the kriging variants against ordinary kriging of the same targets, and of the local
// anisotropy fields: nearest-location lookup, smoothing and moving-window variogram fits. Prints rates
// and ratios on one thread and on `threads` threads.
//
//   variants_bench [targets (default 1000000)] [samples (default 100000)] [threads (default all)]

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "orvanta/estimation/batch.hpp"
#include "orvanta/estimation/local_variogram.hpp"
#include "orvanta/estimation/variant_batch.hpp"

using namespace orvanta::estimation;
using orvanta::variogram::Model;
using orvanta::variogram::ModelKind;
using orvanta::variogram::Structure;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double timed(int threads, F&& f) {
    // The arena limits the parallel work inside f to the given number of threads. Its execute call
    // returns after f has finished, so the clock covers the whole run.
    tbb::task_arena arena(threads);
    const double t0 = now();
    arena.execute(f);
    return now() - t0;
}

std::vector<Point3> cloud(std::size_t n, double side, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, side);
    std::vector<Point3> out(n);
    // Heights are a tenth of the side, so a side of 1000 gives a 1000 x 1000 x 100 box; the sample
    // density used for the window size further down relies on this shape.
    for (auto& p : out) p = {u(rng), u(rng), u(rng) / 10};
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n_targets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::size_t n_samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const int threads = argc > 3 ? std::atoi(argv[3]) : tbb::info::default_concurrency();
    // One generator feeds all the clouds in turn, so changing the size or order of one cloud
    // changes those drawn after it.
    std::mt19937_64 rng(7);
    SampleRecords samples(n_samples);
    const std::vector<Point3> sample_points = cloud(n_samples, 1000, rng);
    for (std::size_t i = 0; i < n_samples; ++i) {
        const Point3& p = sample_points[i];
        SampleRecord& s = samples[i];
        s.x = p[0], s.y = p[1], s.z = p[2];
        // The exponent lies between -1 and 1, which keeps values positive, between about 0.37 and
        // 2.72.
        s.value = std::exp(std::sin(s.x / 90) * std::cos(s.y / 140));
    }
    const std::vector<Point3> targets = cloud(n_targets, 1000, rng);
    std::vector<std::uint64_t> order(n_targets);
    // The identity order: targets are taken as drawn, so successive ones are usually far apart.
    for (std::size_t i = 0; i < n_targets; ++i) order[i] = i;
    const Variogram v(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 60}});
    Search search;
    // With 100000 samples a sphere of radius 60 around a target in the middle of the box holds
    // roughly 870 of them, so the limit of 24 decides the size of the kriging systems.
    search.radius = 60, search.min_samples = 4, search.max_samples = 24;
    const std::vector<Search> passes{search};

    MultipleIndicator model;
    // Gives ascending thresholds from 0.4 at k = 1 through 1.0 at k = 5 to 1.75 at k = 10, all
    // inside the range of the sample values.
    for (int k = 1; k <= 10; ++k) model.thresholds.push_back(1.0 + 0.15 * (k - 5));
    model.variograms = {v};
    model.interpolation = Interpolation::Linear;
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.value);
    // The global distribution is computed here from all sample values, outside the timed calls.
    const IndicatorContext ik{model, build_global_distribution(values, std::nullopt, model.thresholds, model),
                              std::nullopt, {1.0, 1.5}, {0.5}};
    // value = score over every score reached
    const orvanta::transforms::NormalScoreTable identity{{-64, 0, 64}, {-64, 0, 64}, {-64, 64}};
    MultigaussianContext mg{v, rotated_offsets({2, 2, 2}, {10, 10, 5}, {0, 0, 0}), identity, {1.0}, {0.5}};
    // Bundles the same passes, order, targets, samples and variogram that the ordinary kriging
    // call receives, so the ratios compare equal work lists.
    const VariantTargets run{passes, order, targets, nullptr, nullptr, samples, &v};

    std::printf("%zu targets, %zu samples, 24 neighbours\n", n_targets, n_samples);
    for (int t : {1, threads}) {
        // This time is the denominator of both ratios, taken at the same thread count: 2 s here
        // and 5 s for a variant print as 2.50x.
        const double ok = timed(t, [&] {
            estimator_predict_batch(passes, order, targets, nullptr, Method(methods::Kriging{Kind::ordinary()}), {}, {},
                                    samples, &v);
        });
        const double ind = timed(t, [&] { indicator_predict_batch(run, ik); });
        const double gauss = timed(t, [&] { multigaussian_predict_batch(run, mg); });
        std::printf("threads %d: ordinary %.3f s, indicator (10 thresholds) %.3f s = %.2fx, "
                    "multigaussian 2x2x2 %.3f s = %.2fx\n",
                    t, ok, ind, ind / ok, gauss, gauss / ok);
    }

    // Nearest-location lookup of as many targets in as many locations.
    const std::vector<Point3> locs = cloud(n_targets, 1000, rng);
    std::vector<Point3> angles(locs.size(), {30, 0, 0});
    // The field is made before timing starts, so the figures below cover lookup and smoothing
    // alone.
    const LocalAnisotropy field =
        LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(locs.size(), {0.5, 0.5}));
    for (int t : {1, threads}) {
        const double at = timed(t, [&] { field.at(targets); });
        // Smoothing works on as many locations as there are targets, which is why both rates
        // divide the same n_targets.
        const double smooth = timed(t, [&] { LocalAnisotropy::smooth(field, 8); });
        std::printf("threads %d: at %.3f s (%.2f M/s), smooth r=8 %.3f s (%.2f M/s)\n", t, at, n_targets / at / 1e6,
                    smooth, n_targets / smooth / 1e6);
    }

    // Moving-window fits at 10^4 nodes with about 500 samples a window.
    const std::size_t n_nodes = 10000;
    const std::vector<Point3> fit_samples = cloud(n_samples, 1000, rng);
    std::vector<double> fit_values(fit_samples.size());
    // The values vary along x alone, with a period of 2 pi x 40, about 251 m, so a window spans
    // well under half a period to either side of its node.
    for (std::size_t i = 0; i < fit_samples.size(); ++i) fit_values[i] = std::sin(fit_samples[i][0] / 40);
    const double density = static_cast<double>(n_samples) / 1e8;  // per cubic metre of the 1000 x 1000 x 100 box
    // Solves 4/3 pi r^3 x density = 500 for r. With 100000 samples the density is 0.001, the
    // volume 500000 and the radius about 49.2. Windows cut by a face of the box hold fewer than
    // 500 samples.
    const double window = std::cbrt(500.0 / density / (4.0 / 3.0 * 3.14159265));
    const std::vector<Point3> nodes = cloud(n_nodes, 1000, rng);
    // The first three settings scale with the window, so they follow the sample count, while the
    // last two stay fixed.
    const LocalVariogramSettings settings{window, window / 8, window, 8, 100};
    for (int t : {1, threads}) {
        const double fit = timed(t, [&] {
            fit_local_variogram_parameters(fit_samples, fit_values, nodes, v, nullptr, settings);
        });
        // The rate is nodes per second of wall time: 10000 nodes in 4 s print as 2500.
        std::printf("threads %d: local variogram fits %.3f s (%.0f nodes/s, window %.1f)\n", t, fit, n_nodes / fit,
                    window);
    }
    return 0;
}
