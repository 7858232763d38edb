// Time of the sparse Gaussian-process bound and its gradient at fixed hyper-parameters, on one thread and
// on every thread. Value observations only, Matern 2.5 shape, no rotation; the points come from additive
// recurrences that bench/gp_bound_peers.py rebuilds bit for bit, so both sides evaluate the same point.
// Prints one JSON line; bench/gp_bound_peers.py sets it beside a dense numpy evaluation.
//
//   gp_bound_bench [observations (default 5000)] [inducing points (default 256)] [repeats (default 3)]

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvanta/modeling/svgp.hpp"

using namespace orvanta;
using namespace orvanta::modeling;

namespace {

// 100 * frac(j * alpha) per axis: exact in IEEE arithmetic, so numpy gets the same doubles.
std::vector<Point3> recurrence(std::size_t count, std::size_t offset) {
    const double alpha[3] = {0.8191725133961645, 0.6710436067037893, 0.5497004779019703};
    std::vector<Point3> out(count);
    for (std::size_t j = 0; j < count; ++j)
        for (int a = 0; a < 3; ++a) {
            const double t = double(j + offset) * alpha[a];
            out[j][a] = 100.0 * (t - std::floor(t));
        }
    return out;
}

struct Timed {
    double seconds_bound = 0, seconds_gradient = 0;
    BoundEvaluation value, gradient;
};

Timed run(const GpKernel& kernel, const GpObservations& obs, const GpTheta& theta, std::size_t threads, int repeats) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    Timed t;
    std::vector<double> tb, tg;
    for (int k = 0; k < repeats; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        t.value = collapsed_bound(kernel, obs, theta, false);
        auto t1 = std::chrono::steady_clock::now();
        t.gradient = collapsed_bound(kernel, obs, theta, true);
        auto t2 = std::chrono::steady_clock::now();
        tb.push_back(std::chrono::duration<double>(t1 - t0).count());
        tg.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    std::sort(tb.begin(), tb.end());
    std::sort(tg.begin(), tg.end());
    t.seconds_bound = tb[tb.size() / 2];
    t.seconds_gradient = tg[tg.size() / 2];
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const std::size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    GpKernel kernel{variogram::Model::matern(2.5), {0.0, 0.0, 0.0}, recurrence(m, 7919)};
    GpObservations obs;
    obs.positions = recurrence(n, 1);
    obs.n_values = n;
    for (const Point3& p : obs.positions)
        obs.targets.push_back(std::sin(p[0] / 9) + std::cos(p[1] / 13) + (p[2] - 50) / 40);
    obs.noise_multipliers.assign(n, 1.0);
    obs.ordinary.assign(n, 1);
    const GpTheta theta{0.0, std::log(40.0), std::log(30.0), std::log(20.0), std::log(0.01)};

    const std::size_t all = static_cast<std::size_t>(tbb::info::default_concurrency());
    const Timed one = run(kernel, obs, theta, 1, repeats);
    const Timed many = run(kernel, obs, theta, all, repeats);
    bool same = one.value.bound == many.value.bound && one.gradient.bound == many.gradient.bound &&
                one.gradient.gradient == many.gradient.gradient;
    std::printf("{\"n\": %zu, \"m\": %zu, \"threads\": %zu, \"bound\": %.17g, \"gradient\": [", n, m, all,
                one.gradient.bound);
    for (int i = 0; i < 5; ++i) std::printf("%s%.17g", i ? ", " : "", one.gradient.gradient[static_cast<std::size_t>(i)]);
    std::printf("], \"jitter\": %.17g, \"seconds_bound_1\": %.6f, \"seconds_gradient_1\": %.6f, "
                "\"seconds_bound_all\": %.6f, \"seconds_gradient_all\": %.6f, \"identical_across_threads\": %s}\n",
                one.gradient.jitter, one.seconds_bound, one.seconds_gradient, many.seconds_bound,
                many.seconds_gradient, same ? "true" : "false");
    return 0;
}
