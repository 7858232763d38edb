/*
 * Compares the LU solver with Eigen on a random matrix and checks that singular and oversized
 * systems are refused. A timing test guards the cheap path of the size checks, which runs once per
 * target.
 */
#include "orvanta/estimation/dense.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <chrono>
#include <random>

#include "orvanta/estimation/block.hpp"

namespace orvanta::estimation {
namespace {

TEST(Dense, LuSolvesInvertsAndReportsZeroPivots) {
    // A fixed seed keeps the matrix the same from run to run.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g;
    const std::size_t n = 9;
    DenseMatrix m(n);
    Eigen::MatrixXd e(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) e(i, j) = m(i, j) = g(rng);
    LuFactors lu;
    ASSERT_TRUE(lu.factor(m));
    std::vector<double> b(n);
    Eigen::VectorXd eb(n);
    for (std::size_t i = 0; i < n; ++i) eb[i] = b[i] = g(rng);
    lu.solve(b);
    const Eigen::VectorXd want = e.fullPivLu().solve(eb);
    // The tolerance is relative for large values and absolute below 1.
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(b[i], want[i], 1e-10 * std::max(1.0, std::fabs(want[i])));
    const DenseMatrix inv = lu.inverse();
    const Eigen::MatrixXd einv = e.inverse();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(inv(i, j), einv(i, j), 1e-9);

    // The bordered system of two identical rows has an exactly zero pivot.
    DenseMatrix s(3);
    const double rows[3][3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 0}};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) s(i, j) = rows[i][j];
    // Subtracting the first row leaves {0, 0, 0} and {0, 0, -1}, so the second column has no
    // nonzero pivot, even with a row swap.
    EXPECT_FALSE(LuFactors().factor(s));
}

TEST(Dense, SizeCheckNamesTheSystem) {
    EXPECT_FALSE(dense_size_error(100, "kriging matrix"));
    // 2^40 squared times 8 is 2^83 bytes, beyond the integer limit, so the refusal does not depend
    // on the machine's memory.
    const auto huge = dense_size_error(std::uint64_t{1} << 40, "dual kriging system");
    ASSERT_TRUE(huge);
    EXPECT_EQ(std::string(huge->what()),
              "invalid parameters: the dual kriging system of 1099511627776 x 1099511627776 entries is too large to "
              "allocate");
    // The next refusal compares against this figure and could not happen without it.
    ASSERT_TRUE(available_memory_bytes());
    const auto big = dense_size_error(1000000, "dual kriging system");
    ASSERT_TRUE(big);
    EXPECT_NE(std::string(big->what()).find("needs 8000000000000 bytes, more than the "), std::string::npos);
    EXPECT_THROW(check_dense_size(1000000, "kriging matrix"), EstimationError);
}

// Every target of a moving-neighbourhood run checks its system; that check must not cost a read of
// the kernel's memory figures (several microseconds each, more than a small solve).
TEST(Dense, SmallSystemsAreCheckedWithoutAskingTheKernel) {
    const auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (int i = 0; i < 50000; ++i) {
        // Sizes run from 17 to 24, so the largest matrix takes 24 * 24 * 8 = 4608 bytes.
        refused += dense_size_error(17 + i % 8, "UK/KED matrix").has_value();
        refused += discretization_error({4, 4, 1 + std::uint64_t(i % 3)}).has_value();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(refused, 0);
    // Allows 2 microseconds for each pass of two checks.
    EXPECT_LT(ms, 100.0);
}

}  // namespace
}  // namespace orvanta::estimation
