// The tiled parallel Cholesky factorisation of a unique neighbourhood's covariance matrix against
// Eigen's LLT (one thread, this binary's flags) on the same matrix: seconds of each, and the ratio
// LLT / ours on one thread and on all threads. The matrix: exponential covariances (range 30) of
// random points in a 100 x 100 square plus a nugget of 0.05. Each time is the best of a few runs.
//
//   cholesky_bench [n ...]          (default 1000 2000 5000)

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "orvanta/estimation/cholesky.hpp"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Eigen::MatrixXd covariance(std::size_t n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = u(rng), y[i] = u(rng);
    Eigen::MatrixXd a(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j; i < n; ++i)
            a(i, j) = a(j, i) =
                std::exp(-std::hypot(x[i] - x[j], y[i] - y[j]) / 30.0) + (i == j ? 0.05 : 0.0);
    return a;
}

// Best wall time of `runs` factorisations of fresh copies of `a`.
template <class F>
double best(const Eigen::MatrixXd& a, int runs, F&& factor) {
    double out = 1e300;
    for (int r = 0; r < runs; ++r) {
        Eigen::MatrixXd m = a;
        const double t0 = now();
        if (!factor(m)) std::fprintf(stderr, "factorisation refused the matrix\n");
        out = std::min(out, now() - t0);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 2000, 5000};
    const int all = tbb::info::default_concurrency();
    std::printf("%6s %10s %10s %10s %14s %14s   (tile %zu, %d threads)\n", "n", "llt_s", "ours_1_s",
                "ours_all_s", "llt/ours_1", "llt/ours_all", orvanta::estimation::kCholeskyTile, all);
    for (const std::size_t n : sizes) {
        const Eigen::MatrixXd a = covariance(n);
        const int runs = n <= 2000 ? 3 : 2;
        const double llt = best(a, runs, [](Eigen::MatrixXd& m) {
            Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> f(m);
            return f.info() == Eigen::Success;
        });
        const auto ours = [&](int threads) {
            tbb::task_arena arena(threads);
            return best(a, runs, [&](Eigen::MatrixXd& m) {
                bool ok = false;
                arena.execute([&] { ok = orvanta::estimation::blocked_cholesky(m.rows(), m.data(), 0.0); });
                return ok;
            });
        };
        const double one = ours(1), many = ours(all);
        std::printf("%6zu %10.4f %10.4f %10.4f %14.2f %14.2f\n", n, llt, one, many, llt / one, llt / many);
        std::fflush(stdout);
    }
}
