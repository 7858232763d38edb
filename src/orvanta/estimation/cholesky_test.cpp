#include "orvanta/estimation/cholesky.hpp"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/collaborative_call_once.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <Eigen/Core>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace orvanta::estimation {
namespace {

constexpr std::size_t T = kCholeskyTile;

// Covariances of an exponential model at random points plus a small nugget: positive definite, with
// the spread of pivots of a real kriging system. The strict upper triangle holds a sentinel.
Eigen::MatrixXd covariance(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    Eigen::MatrixXd xy(n, 2);
    for (std::size_t i = 0; i < n; ++i) xy(i, 0) = u(rng), xy(i, 1) = u(rng);
    Eigen::MatrixXd a(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i)
            a(i, j) = i < j ? -7.0 : std::exp(-(xy.row(i) - xy.row(j)).norm() / 30.0) + (i == j ? 0.05 : 0.0);
    return a;
}

TEST(BlockedCholesky, FactorsAroundTileEdges) {
    for (std::size_t n : {std::size_t{1}, T - 1, T, T + 1, 3 * T + 17}) {
        SCOPED_TRACE(n);
        const Eigen::MatrixXd a = covariance(n, 11 + n);
        Eigen::MatrixXd l = a;
        ASSERT_TRUE(blocked_cholesky(n, l.data(), 1e-12));
        for (std::size_t j = 1; j < n; ++j)
            for (std::size_t i = 0; i < j; ++i) ASSERT_EQ(l(i, j), -7.0) << "upper at " << i << "," << j;
        const Eigen::MatrixXd lower = l.triangularView<Eigen::Lower>();
        const Eigen::MatrixXd back = lower * lower.transpose();
        const Eigen::MatrixXd want = a.selfadjointView<Eigen::Lower>();
        EXPECT_LE((back - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());
    }
}

// The small factorisation gives, element for element, the bits of a plain right-looking elimination
// (the order every other routine of the solver relies on), around every vector width's edges and
// inside a larger matrix (column stride above the size); the strict upper triangle is left alone.
TEST(ColumnCholesky, BitsOfThePlainElimination) {
    for (const std::size_t b : {1, 2, 3, 7, 8, 9, 16, 31, 32, 33, 40, 65}) {
        SCOPED_TRACE(b);
        const std::size_t ld = b + 5;
        const Eigen::MatrixXd full = covariance(ld, 41 + static_cast<unsigned>(b));
        Eigen::MatrixXd got = full, want = full;
        ASSERT_TRUE(column_cholesky(b, got.data(), ld, 1e-12));
        double* w = want.data();
        for (std::size_t j = 0; j < b; ++j) {
            double* cj = w + j * ld;
            const double d = std::sqrt(cj[j]);
            cj[j] = d;
            for (std::size_t i = j + 1; i < b; ++i) cj[i] = cj[i] / d;
            for (std::size_t k = j + 1; k < b; ++k)
                for (std::size_t i = k; i < b; ++i) w[k * ld + i] -= cj[k] * cj[i];
        }
        EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * ld * ld), 0);
    }
}

TEST(BlockedCholesky, RefusesPivotsNotAboveTheFloor) {
    const std::size_t n = 2 * T + 9;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto set = [](std::size_t i, std::size_t j, double v) {
        return [=](Eigen::MatrixXd& a) { a(i, j) = v; };
    };
    // The last sample repeats the first one, nugget included: two equal rows, a singular matrix.
    const auto repeat_first = [n](Eigen::MatrixXd& a) {
        for (std::size_t k = 0; k < n - 1; ++k) a(n - 1, k) = a(k, 0);
        a(n - 1, n - 1) = a(0, 0);
    };
    // Faults placed in later tiles, so that they surface only after the tasks of earlier tiles.
    const std::pair<const char*, std::function<void(Eigen::MatrixXd&)>> cases[] = {
        {"singular", repeat_first},
        {"negative diagonal", set(T + 3, T + 3, -1.0)},
        {"NaN off the diagonal", set(n - 2, T / 2, nan)},
        {"NaN on the diagonal", set(2 * T, 2 * T, nan)},
        {"infinite off the diagonal", set(T + 1, 0, std::numeric_limits<double>::infinity())},
    };
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        Eigen::MatrixXd a = covariance(n, 5);
        fault(a);
        EXPECT_FALSE(blocked_cholesky(n, a.data(), 1e-12));
    }
    // The floor is exclusive.
    for (const double p : {1e-3, 1e-3 * (1 + 1e-15)}) {
        double one = p;
        EXPECT_EQ(blocked_cholesky(1, &one, 1e-3), p > 1e-3);
    }
}

// The same bits on one and eight threads, and with every vector width of the tile products.
TEST(BlockedCholesky, SameBitsOnAnyThreadCountAndKernel) {
    const std::size_t n = 5 * T + 41;
    const Eigen::MatrixXd a = covariance(n, 23);
    const std::pair<int, TileKernel> runs[] = {
        {1, TileKernel::Widest}, {8, TileKernel::Widest}, {8, TileKernel::Avx2}, {3, TileKernel::Sse2}};
    std::vector<Eigen::MatrixXd> out;
    for (const auto& [threads, kernel] : runs) {
        Eigen::MatrixXd l = a;
        bool ok = false;
        tbb::task_arena(threads).execute(
            [&, kernel = kernel] { ok = blocked_cholesky(n, l.data(), 1e-12, kernel); });
        ASSERT_TRUE(ok);
        if (!out.empty()) {
            EXPECT_EQ(std::memcmp(out[0].data(), l.data(), sizeof(double) * n * n), 0)
                << threads << " threads, kernel " << static_cast<int>(kernel);
        }
        out.push_back(std::move(l));
    }
}

// Called from the tasks of a parallel loop, as a kriging worker does: while a factorisation waits for
// its tiles, its thread must not take up another iteration of the loop, which would overwrite the
// thread's scratch under the waiting one; and every call gives the bits of a lone call.
TEST(BlockedCholesky, NestedInAParallelLoop) {
    const std::size_t n = 2 * T + 5;
    const Eigen::MatrixXd a = covariance(n, 31);
    Eigen::MatrixXd want = a;
    ASSERT_TRUE(blocked_cholesky(n, want.data(), 1e-12));
    thread_local int owner = -1;
    std::atomic<int> overwritten{0}, differ{0};
    tbb::task_arena arena(8);
    // A thread takes up another call only when it runs dry at the right moment: a few rounds.
    for (int round = 0; round < 4; ++round) arena.execute([&] {
        // One task per call, so that the loop always has calls for a waiting thread to take up.
        tbb::parallel_for(tbb::blocked_range<int>(0, 64, 1), [&](const tbb::blocked_range<int>& r) {
            const int k = r.begin();
            owner = k;
            Eigen::MatrixXd l = a;
            if (!blocked_cholesky(n, l.data(), 1e-12) ||
                std::memcmp(l.data(), want.data(), sizeof(double) * n * n) != 0)
                ++differ;
            if (owner != k) ++overwritten;
        }, tbb::simple_partitioner());
    });
    EXPECT_EQ(overwritten.load(), 0);
    EXPECT_EQ(differ.load(), 0);
}

// A factor shared by the workers of a loop is made once inside a collaborative call, whose waiting
// workers help with the tiles: no worker takes up another iteration meanwhile, and the bits are those
// of a lone call.
TEST(BlockedCholesky, InsideACollaborativeCall) {
    const std::size_t n = 3 * T + 17;
    const Eigen::MatrixXd a = covariance(n, 37);
    Eigen::MatrixXd want = a;
    ASSERT_TRUE(blocked_cholesky(n, want.data(), 1e-12));
    thread_local int owner = -1;
    std::atomic<int> overwritten{0}, made{0};
    for (int round = 0; round < 3; ++round) {
        tbb::collaborative_once_flag once;
        Eigen::MatrixXd l = a;
        bool ok = false;
        tbb::task_arena(8).execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, 32, 1), [&](const tbb::blocked_range<int>& r) {
                const int k = r.begin();
                owner = k;
                tbb::collaborative_call_once(once, [&] {
                    ++made;
                    ok = blocked_cholesky(n, l.data(), 1e-12, TileKernel::Widest, true);
                });
                if (owner != k) ++overwritten;
            }, tbb::simple_partitioner());
        });
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::memcmp(l.data(), want.data(), sizeof(double) * n * n), 0);
    }
    EXPECT_EQ(made.load(), 3);
    EXPECT_EQ(overwritten.load(), 0);
}

}  // namespace
}  // namespace orvanta::estimation
