/*
 * Checks the categorical and continuous summary runs end to end with small simulators passed as
 * callbacks. Refusals and simulator errors are compared by their text through error_of, and
 * statistics are compared with values worked out by hand. The last test runs the same two
 * simulators in a one-worker and an eight-worker arena and expects identical results. That works
 * only because toy_codes and toy_values depend on the realization index alone and share no
 * generator.
 */
#include "orvanta/simulation/summary_runs.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// Realization k of a toy simulator: codes below 3 drawn from k's own generator.
std::vector<std::uint64_t> toy_codes(std::uint64_t k) {
    // The generator is built from k on each call, so a test can call toy_codes(40) again and get
    // the realization the run kept.
    Rng g(realization_seed(11, k));
    std::vector<std::uint64_t> out(17);
    for (auto& c : out) c = g.below(3);
    return out;
}

std::vector<double> toy_values(std::uint64_t k) {
    Rng g(realization_seed(5, k));
    std::vector<double> out(13);
    for (auto& v : out) v = g.standard_normal();
    return out;
}

TEST(SummaryRuns, CheckOrder) {
    // Index 3 is out of range for zero realizations, so each call below breaks several rules at
    // once and the message shows which check comes first: the category count, then the keep list,
    // then the realization count.
    KeepSelection bad{KeepSelection::Kind::Indices, {3}};
    const auto none = [](std::uint64_t) { return std::vector<std::uint64_t>{}; };
    EXPECT_EQ(error_of([&] { run_categorical_summary(0, 0, bad, none); }),
              "invalid parameters: need at least one category");
    EXPECT_EQ(error_of([&] { run_categorical_summary(0, 2, bad, none); }),
              "invalid parameters: keep lists realization 3, but there are 0; indices start at 0");
    EXPECT_EQ(error_of([&] { run_categorical_summary(0, 2, {}, none); }),
              "invalid parameters: need at least one realization");
    // The continuous run follows the same order: the keep list is refused before the missing
    // realizations are.
    SummaryOptions o;
    o.keep = bad;
    EXPECT_EQ(error_of([&] { run_continuous_summary(0, o, toy_values); }),
              "invalid parameters: keep lists realization 3, but there are 0; indices start at 0");
    EXPECT_EQ(error_of([&] { run_continuous_summary(0, {}, toy_values); }),
              "invalid parameters: need at least one realization");
}

TEST(SummaryRuns, CategoricalFoldErrors) {
    // Realization 0 has two codes and sets the length; realization 1 has three and is refused.
    EXPECT_EQ(error_of([&] {
                  run_categorical_summary(2, 3, {}, [](std::uint64_t k) {
                      return std::vector<std::uint64_t>(k == 0 ? 2 : 3, 0);
                  });
              }),
              "invalid parameters: realizations differ in length");
    // The upper end in the message is exclusive: with three categories the valid codes are 0, 1
    // and 2.
    EXPECT_EQ(
        error_of([&] {
            run_categorical_summary(1, 3, {}, [](std::uint64_t) { return std::vector<std::uint64_t>{0, 3}; });
        }),
        "invalid parameters: category 3 outside 0..3");
    // Sizes beyond memory are refused before any realization runs.
    EXPECT_NE(error_of([&] {
                  // 2^40 realizations of 255 proportions at 8 bytes each come to about 2.2e15
                  // bytes. Had a realization started, the text would be the simulator's "ran"
                  // instead.
                  run_categorical_summary(std::uint64_t{1} << 40, 255, {},
                                          [](std::uint64_t) -> std::vector<std::uint64_t> {
                                              throw SimulationError::insufficient_data("ran");
                                          });
              }).find("invalid parameters: category proportions of 1099511627776 realizations needs about"),
              std::string::npos);
    // Here the category count is what exceeds memory, although only one realization with one
    // target is asked for.
    EXPECT_NE(error_of([&] {
                  run_categorical_summary(1, std::uint64_t{1} << 40, {},
                                          [](std::uint64_t) { return std::vector<std::uint64_t>{0}; });
              }).find("needs about"),
              std::string::npos);
    // A simulator's own error passes through unchanged.
    EXPECT_EQ(error_of([&] {
                  run_categorical_summary(20, 3, {}, [](std::uint64_t k) -> std::vector<std::uint64_t> {
                      if (k == 13) throw SimulationError::insufficient_data("boom");
                      return {0};
                  });
              }),
              "insufficient data: boom");
}

TEST(SummaryRuns, CategoricalStatistics) {
    // One category: probability 1, most likely 0, entropy 0, no least likely category.
    const auto one = run_categorical_summary(3, 1, {KeepSelection::Kind::All, {}}, [](std::uint64_t) {
        return std::vector<std::uint64_t>{0, 0};
    });
    EXPECT_EQ(one.probabilities, (std::vector<std::vector<double>>{{1, 1}}));
    EXPECT_EQ(one.most_likely, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(one.entropy, (std::vector<double>{0, 0}));
    EXPECT_EQ(one.kept, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(one.realizations.size(), 3u);
    EXPECT_EQ(least_likely_categories(one),
              (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));

    // Half the realizations take code 2, half code 1 at target 0; target 1 is 0, 0, 0, 2.
    const auto half =
        run_categorical_summary(4, 3, {KeepSelection::Kind::Indices, {3, 1}}, [](std::uint64_t k) {
            return std::vector<std::uint64_t>{k % 2 ? 1u : 2u, k == 3 ? 2u : 0u};
        });
    // The codes at target 0 are 2, 1, 2, 1 for k = 0 to 3, so categories 1 and 2 each get 2/4.
    EXPECT_EQ(half.probabilities[1][0], 0.5);
    EXPECT_EQ(half.probabilities[2][0], 0.5);
    // The tie between categories 1 and 2 at target 0 goes to the lower code.
    EXPECT_EQ(half.most_likely, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_NEAR(half.entropy[0], std::log(2.0) / std::log(3.0), 1e-15);
    // Categories that never occur are passed over: at target 0 the counts are 0, 2, 2 and the
    // answer is 1, at target 1 they are 3, 0, 1 and the answer is 2.
    EXPECT_EQ(least_likely_categories(half), (std::vector<std::optional<std::uint64_t>>{1, 2}));
    EXPECT_EQ(half.proportions[3], (std::vector<double>{0.0, 0.5, 0.5}));
    // The keep list was given as 3, 1; kept indices and realizations come back in ascending order.
    EXPECT_EQ(half.kept, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(half.realizations, (std::vector<std::vector<std::uint64_t>>{{1, 0}, {1, 2}}));
    // Two categories taken by half each: entropy 1.
    const auto two =
        run_categorical_summary(2, 2, {}, [](std::uint64_t k) { return std::vector<std::uint64_t>{k}; });
    EXPECT_EQ(two.entropy[0], 1.0);
    EXPECT_EQ(two.most_likely[0], 0u);
}

TEST(SummaryRuns, SameSummaryOnOneAndManyWorkers) {
    SummaryOptions o;
    o.cutoffs = {0.5};
    o.quantiles = {0.1, 0.9};
    o.keep = {KeepSelection::Kind::Indices, {7}};
    const KeepSelection keep{KeepSelection::Kind::Indices, {40}};
    ContinuousSummaryData c1;
    CategoricalSummaryData k1;
    tbb::task_arena(1).execute([&] {
        EXPECT_EQ(summary_batch_size(), 1u);
        // 53 is not a multiple of 8, so batches of eight end with a short one of 5.
        c1 = run_continuous_summary(53, o, toy_values);
        k1 = run_categorical_summary(53, 3, keep, toy_codes);
    });
    ContinuousSummaryData c8;
    CategoricalSummaryData k8;
    tbb::task_arena(8).execute([&] {
        c8 = run_continuous_summary(53, o, toy_values);
        k8 = run_categorical_summary(53, 3, keep, toy_codes);
    });
    // The comparison is exact on purpose: floating-point sums depend on the order of addition, so
    // equal bits show that the realizations were folded in the same order.
    EXPECT_EQ(c1.mean, c8.mean);
    EXPECT_EQ(c1.variance, c8.variance);
    EXPECT_EQ(c1.quantile_values, c8.quantile_values);
    EXPECT_EQ(c1.realizations, c8.realizations);
    EXPECT_EQ(c1.realizations[0], toy_values(7));
    EXPECT_EQ(k1.probabilities, k8.probabilities);
    EXPECT_EQ(k1.proportions, k8.proportions);
    EXPECT_EQ(k1.realizations[0], toy_codes(40));
    EXPECT_EQ(k1.realizations, k8.realizations);
}

}  // namespace
}  // namespace orvanta::simulation
