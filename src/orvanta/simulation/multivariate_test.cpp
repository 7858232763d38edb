#include "orvanta/simulation/multivariate.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

transforms::Decorrelation two_variable_pca() {
    const std::vector<std::vector<double>> rows{{1, 2}, {2, 3.5}, {3, 3}, {4, 6}, {5, 4.5}, {0, 1}};
    return {transforms::fit_pca(rows, std::nullopt, true)};
}

// Factor values drawn from the factor's seed alone, as a real simulator would.
std::vector<double> draw_factor(std::uint64_t seed, std::size_t t) {
    random::Rng rng(seed);
    std::vector<double> out(t);
    for (auto& v : out) v = rng.standard_normal();
    return out;
}

TEST(Multivariate, PerRealizationAndBatchedRunsAgree) {
    const auto d = two_variable_pca();
    const SummaryRows blocks = group_summary_rows({0, 0, 1, 1, 1, std::nullopt}, std::nullopt);
    const MultivariateRun run{2, &d, &blocks, 17};
    const FactorSimulation one_factor = [](std::size_t, std::uint64_t seed) { return draw_factor(seed, 6); };
    const FactorBatchSimulation batch = [](std::size_t, std::span<const std::uint64_t> seeds) {
        std::vector<std::vector<double>> out;
        for (auto s : seeds) out.push_back(draw_factor(s, 6));
        return out;
    };
    SummaryOptions options;
    options.keep.kind = KeepSelection::Kind::All;
    std::vector<ContinuousSummaryData> a, b;
    tbb::task_arena(1).execute([&] {
        a = run_multivariate_summary(11, 2, options, [&](std::uint64_t k) {
            return simulate_multivariate_realization(run, k, one_factor);
        });
    });
    tbb::task_arena(4).execute([&] { b = run_multivariate_summary_batched(11, run, options, batch); });
    ASSERT_EQ(a.size(), 2u);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(a[v].mean, b[v].mean);
        EXPECT_EQ(a[v].realizations, b[v].realizations);
        ASSERT_EQ(a[v].mean.size(), 2u);
    }
    // Realization 3 by hand: factors seeded per factor, back-transformed at the nodes, then averaged.
    const auto f0 = draw_factor(factor_seed(17, 3, 0), 6), f1 = draw_factor(factor_seed(17, 3, 1), 6);
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 6; ++i) rows.push_back({f0[i], f1[i]});
    const auto back = d.inverse_transform(rows);
    for (int v = 0; v < 2; ++v) {
        EXPECT_NEAR(a[v].realizations[3][0], (back[0][v] + back[1][v]) / 2, 1e-12);
        EXPECT_NEAR(a[v].realizations[3][1], (back[2][v] + back[3][v] + back[4][v]) / 3, 1e-12);
    }
    EXPECT_NE(factor_seed(17, 3, 0), factor_seed(17, 3, 1));
}

TEST(Multivariate, ErrorsAndTheirOrder) {
    const auto d = two_variable_pca();
    const MultivariateRun run{2, &d, nullptr, 1};
    SummaryOptions bad;
    bad.quantiles = {2.0};
    const FactorBatchSimulation batch = [](std::size_t, std::span<const std::uint64_t> seeds) {
        return std::vector<std::vector<double>>(seeds.size(), std::vector<double>(3, 0.0));
    };
    const auto fine = [](std::uint64_t) { return MultivariateRealization{{1.0}, {2.0}}; };
    EXPECT_EQ(error_of([&] { run_multivariate_summary(0, 2, bad, fine); }),
              "invalid parameters: quantiles must be in [0, 1]");
    EXPECT_EQ(error_of([&] { run_multivariate_summary(0, 2, {}, fine); }),
              "invalid parameters: need at least one realization");
    EXPECT_EQ(error_of([&] { run_multivariate_summary_batched(0, run, bad, batch); }),
              "invalid parameters: need at least one realization");
    EXPECT_EQ(error_of([&] {
                  run_multivariate_summary(2, 2, {},
                                           [](std::uint64_t) { return MultivariateRealization{{1.0}}; });
              }),
              "invalid parameters: one realization per variable (2) needed");
    const FactorBatchSimulation short_batch = [](std::size_t, std::span<const std::uint64_t> seeds) {
        return std::vector<std::vector<double>>(seeds.size() - 1, std::vector<double>(3, 0.0));
    };
    EXPECT_EQ(error_of([&] { run_multivariate_summary_batched(3, run, {}, short_batch); }),
              "invalid parameters: 2 realizations for 3 indices");
    const std::vector<std::vector<double>> ragged{{1, 2, 3}, {1, 2}};
    EXPECT_EQ(error_of([&] { back_transform_factors(run, ragged); }),
              "invalid parameters: factors differ in length");
}

}  // namespace
}  // namespace orvanta::simulation
