/*
 * Compares the two drivers with each other and with values worked out by hand, on different
 * numbers of threads, and pins the texts and the order of the refusals. The first tests feed the
 * drivers small lambdas instead of simulators; the later ones run
 * multivariate_simulate_allow_threads on the samples of Fixture, with factors built by `bands` and
 * `sgs`. Most comparisons between runs are exact, because equal seeds and an equal order of
 * accumulation must give equal bits.
 */
#include "orvanta/simulation/multivariate.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "orvanta/base/random.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// The two columns rise together without lying on one line, so both factors carry some variation.
transforms::Decorrelation two_variable_pca() {
    const std::vector<std::vector<double>> rows{{1, 2}, {2, 3.5}, {3, 3}, {4, 6}, {5, 4.5}, {0, 1}};
    return {transforms::fit_pca(rows, std::nullopt, true)};
}

// Factor values drawn from the factor's seed alone, as a real simulator would.
std::vector<double> draw_factor(std::uint64_t seed, std::size_t t) {
    // A new generator for each call leaves no state behind, so the drivers may ask for factors in
    // any order and from any thread.
    random::Rng rng(seed);
    std::vector<double> out(t);
    for (auto& v : out) v = rng.standard_normal();
    return out;
}

// With 11 realizations the batched run has a full chunk of 8 and a short one of 3, so the seeds of
// a chunk that does not start at 0 are covered too.
TEST(Multivariate, PerRealizationAndBatchedRunsAgree) {
    const auto d = two_variable_pca();
    // Nodes 0 and 1 form the first block and nodes 2, 3 and 4 the second. Node 5 belongs to none
    // and must not enter an average.
    const SummaryRows blocks = group_summary_rows({0, 0, 1, 1, 1, std::nullopt}, std::nullopt);
    const MultivariateRun run{2, &d, &blocks, 17};
    const FactorSimulation one_factor = [](std::size_t, std::uint64_t seed) { return draw_factor(seed, 6); };
    const FactorBatchSimulation batch = [](std::size_t, std::uint64_t, std::span<const std::uint64_t> seeds) {
        std::vector<std::vector<double>> out;
        for (auto s : seeds) out.push_back(draw_factor(s, 6));
        return out;
    };
    SummaryOptions options;
    // Keeping all realizations lets the test compare single values, where equal means alone could
    // hide a swap.
    options.keep.kind = KeepSelection::Kind::All;
    std::vector<ContinuousSummaryData> a, b;
    // One thread here and four for the batched run: a dependence on the number of threads would
    // show up as a difference.
    tbb::task_arena(1).execute([&] {
        a = run_multivariate_summary(11, 2, options, [&](std::uint64_t k) {
            return simulate_multivariate_realization(run, k, one_factor);
        });
    });
    tbb::task_arena(4).execute([&] { b = run_multivariate_summary_batched(11, run, options, batch); });
    ASSERT_EQ(a.size(), 2u);
    for (int v = 0; v < 2; ++v) {
        // Exact equality of the means also needs both drivers to add the realizations in the same
        // order, since floating-point sums depend on it.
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
        // The average is taken over back-transformed values of nodes 0 and 1. The tolerance leaves
        // room for rounding in the sum.
        EXPECT_NEAR(a[v].realizations[3][0], (back[0][v] + back[1][v]) / 2, 1e-12);
        EXPECT_NEAR(a[v].realizations[3][1], (back[2][v] + back[3][v] + back[4][v]) / 3, 1e-12);
    }
    // Equal seeds would give both factors the same numbers and make them fully dependent.
    EXPECT_NE(factor_seed(17, 3, 0), factor_seed(17, 3, 1));
}

// Several calls have two things wrong at once, so the expected text shows which check comes first.
TEST(Multivariate, ErrorsAndTheirOrder) {
    const auto d = two_variable_pca();
    const MultivariateRun run{2, &d, nullptr, 1};
    SummaryOptions bad;
    // A quantile of 2.0 lies outside [0, 1] and is refused when the accumulators are built.
    bad.quantiles = {2.0};
    const FactorBatchSimulation batch = [](std::size_t, std::uint64_t, std::span<const std::uint64_t> seeds) {
        return std::vector<std::vector<double>>(seeds.size(), std::vector<double>(3, 0.0));
    };
    const auto fine = [](std::uint64_t) { return MultivariateRealization{{1.0}, {2.0}}; };
    // Both the options and the count are wrong, and this driver reports the options.
    EXPECT_EQ(error_of([&] { run_multivariate_summary(0, 2, bad, fine); }),
              "invalid parameters: quantiles must be in [0, 1]");
    EXPECT_EQ(error_of([&] { run_multivariate_summary(0, 2, {}, fine); }),
              "invalid parameters: need at least one realization");
    // The same two mistakes given to the batched driver, which tests the count first.
    EXPECT_EQ(error_of([&] { run_multivariate_summary_batched(0, run, bad, batch); }),
              "invalid parameters: need at least one realization");
    // One list comes back where two variables are expected; the message names the expected number.
    EXPECT_EQ(error_of([&] {
                  run_multivariate_summary(2, 2, {},
                                           [](std::uint64_t) { return MultivariateRealization{{1.0}}; });
              }),
              "invalid parameters: one realization per variable (2) needed");
    // Returns one list fewer than there are seeds. Both factors agree on 2, so the comparison
    // between factors passes and the count against the chunk of 3 refuses it.
    const FactorBatchSimulation short_batch = [](std::size_t, std::uint64_t, std::span<const std::uint64_t> seeds) {
        return std::vector<std::vector<double>>(seeds.size() - 1, std::vector<double>(3, 0.0));
    };
    EXPECT_EQ(error_of([&] { run_multivariate_summary_batched(3, run, {}, short_batch); }),
              "invalid parameters: 2 realizations for 3 indices");
    // The number of factors is right, so only the difference in length, 3 against 2, can be what
    // is refused.
    const std::vector<std::vector<double>> ragged{{1, 2, 3}, {1, 2}};
    EXPECT_EQ(error_of([&] { back_transform_factors(run, ragged); }),
              "invalid parameters: factors differ in length");
}

// Two correlated variables at 40 scattered samples; sample 3 misses its second variable.
struct Fixture {
    std::vector<variogram::Point3> coords;
    std::vector<std::vector<double>> rows;
    transforms::Decorrelation pca;

    // The fixed seed makes every Fixture identical. Changing the order of the draws below would
    // change all samples.
    Fixture() {
        random::Rng rng(5);
        for (int i = 0; i < 40; ++i) {
            const double a = rng.standard_normal(), b = rng.standard_normal();
            coords.push_back({rng.unit52() * 100, rng.unit52() * 100, 0});
            // The weights give the second variable unit variance, 0.64 + 0.36 = 1, and a
            // correlation of 0.8 with the first.
            rows.push_back({a, 0.8 * a + 0.6 * b});
        }
        pca = two_variable(rows);
    }
    static transforms::Decorrelation two_variable(const std::vector<std::vector<double>>& rows) {
        return {transforms::fit_pca(rows, std::nullopt, true)};
    }
    // Samples without an imputer: `rows` stays empty and the factor values are worked out once,
    // turned from one row per sample into one column per factor.
    MultivariateSamples fixed() const {
        MultivariateSamples s;
        s.coords = coords;
        s.decorrelation = pca;
        const auto f = pca.transform(rows);
        s.factor_columns.assign(2, std::vector<double>(rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (int j = 0; j < 2; ++j) s.factor_columns[j][i] = f[i][j];
        return s;
    }
    // Samples with an imputer. The decorrelation still comes from the complete rows, while the
    // imputer is fitted after the gap is made and so sees it.
    MultivariateSamples with_gap() const {
        MultivariateSamples s;
        s.coords = coords;
        s.decorrelation = pca;
        s.rows = rows;
        s.rows[3][1] = std::nan("");
        s.imputer = transforms::fit_gaussian_imputer_default(s.rows, std::nullopt);
        // Two empty lists: their number still tells the run how many factors there are, while the
        // values come from the imputer.
        s.factor_columns.assign(2, {});
        return s;
    }
};

// The infinite radius puts every sample within reach, and the cap of 16 limits how many of the 40
// an estimate uses.
estimation::Search everything() {
    estimation::Search s;
    s.radius = std::numeric_limits<double>::infinity();
    s.min_samples = 1;
    s.max_samples = 16;
    return s;
}

// The number of bands can vary so that two factors of a test differ. The seed 0 is not used for
// drawing: the run supplies one per realization.
Factor bands(std::uint64_t n_bands = 60) {
    return BandsFactor{testing::unit_spherical(40.0), TurningBandsParams{n_bands, std::nullopt, everything(), 0}};
}

// A single search pass over the same neighbourhood as the turning-bands factors.
Factor sgs() { return SgsFactor{testing::unit_spherical(40.0), {everything()}}; }

// 30 nodes, with y changing fastest: x runs from 5 to 95 in steps of 18 and y from 7 to 87 in
// steps of 20. Nodes 10 to 19 are thus the two columns at x = 41 and x = 59.
std::vector<variogram::Point3> grid_nodes() {
    std::vector<variogram::Point3> out;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) out.push_back({5.0 + 18.0 * i, 7.0 + 20.0 * j, 0.0});
    return out;
}

// One sequential Gaussian factor or no targets is enough to rule out the chunked driver. The pair
// of cases with `high` shows that a high-grade restriction does so only with an imputer.
TEST(Multivariate, DriverChoice) {
    auto high = bands();
    std::get<BandsFactor>(high).params.search.high_grade = estimation::HighGrade{};
    const struct {
        std::vector<Factor> factors;
        bool imputer;
        std::size_t targets;
        bool batched;
    } cases[] = {
        {{bands(), bands()}, false, 5, true},
        {{bands(), sgs()}, false, 5, false},
        {{bands(), bands()}, false, 0, false},
        {{bands(), high}, false, 5, true},
        {{bands(), high}, true, 5, false},
        {{bands(), bands()}, true, 5, true},
    };
    for (const auto& c : cases) EXPECT_EQ(use_batched_driver(c.factors, c.imputer, c.targets), c.batched);
}

// The chunked driver gives the same summaries as one realization at a time, on any number of threads.
TEST(Multivariate, ChunkedAndPerRealizationTurningBandsAgree) {
    const Fixture fx;
    const auto nodes = grid_nodes();
    // Different numbers of bands make the factors distinguishable, so using one in place of the
    // other would change the values.
    const std::vector<Factor> factors{bands(), bands(40)};
    SummaryOptions options;
    options.keep.kind = KeepSelection::Kind::All;
    options.quantiles = {0.1, 0.9};
    // Covers both sources of conditioning values: the shared columns and the data imputed per
    // realization, which the chunked driver makes at factor 0 and reuses for factor 1.
    for (const auto& samples : {fx.fixed(), fx.with_gap()}) {
        const MultivariateTargets targets{nodes, nullptr, nullptr};
        std::vector<ContinuousSummaryData> one, chunked;
        // The last chunk starts at realization 8, so imputing by position in the chunk instead of
        // by realization index would break the equality below.
        tbb::task_arena(1).execute(
            [&] { one = multivariate_simulate_allow_threads(factors, samples, targets, 11, 9, options, false); });
        tbb::task_arena(4).execute(
            [&] { chunked = multivariate_simulate_allow_threads(factors, samples, targets, 11, 9, options, true); });
        ASSERT_EQ(one.size(), 2u);
        for (int v = 0; v < 2; ++v) {
            EXPECT_EQ(one[v].realizations, chunked[v].realizations);
            EXPECT_EQ(one[v].variance, chunked[v].variance);
            EXPECT_EQ(one[v].quantiles, chunked[v].quantiles);
            // Shows that the realizations really differ; two runs repeating one realization would
            // also agree with each other.
            EXPECT_GT(one[v].variance[0], 0.0);
        }
    }
}

TEST(Multivariate, SgsFactorsIndependentOfThreadsAndBackTransformedBeforeBlocks) {
    const Fixture fx;
    const auto samples = fx.fixed();
    const auto nodes = grid_nodes();
    // The mix of factor types fits only the per-realization driver and exercises both branches of
    // simulate_factor_realization in one run.
    const std::vector<Factor> factors{sgs(), bands()};
    std::vector<std::optional<std::uint64_t>> rows;
    // Integer division puts the 30 nodes into three blocks of ten: nodes 0 to 9, 10 to 19 and 20
    // to 29.
    for (std::size_t i = 0; i < nodes.size(); ++i) rows.push_back(i / 10);
    const SummaryRows blocks = group_summary_rows(rows, std::nullopt);
    SummaryOptions options;
    options.keep.kind = KeepSelection::Kind::All;
    std::vector<ContinuousSummaryData> a, b, at_nodes;
    tbb::task_arena(1).execute([&] {
        a = multivariate_simulate_allow_threads(factors, samples, {nodes, nullptr, &blocks}, 6, 4, options, false);
    });
    tbb::task_arena(4).execute([&] {
        b = multivariate_simulate_allow_threads(factors, samples, {nodes, nullptr, &blocks}, 6, 4, options, false);
        // The same run without blocks gives the node values from which the block averages are
        // worked out below.
        at_nodes = multivariate_simulate_allow_threads(factors, samples, {nodes, nullptr, nullptr}, 6, 4, options, false);
    });
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(a[v].realizations, b[v].realizations);
        ASSERT_EQ(a[v].realizations[2].size(), 3u);
        // A block holds the average of the back-transformed node values.
        double sum = 0;
        // Block 1 of realization 2 is rebuilt from nodes 10 to 19.
        for (int i = 10; i < 20; ++i) sum += at_nodes[v].realizations[2][i];
        EXPECT_NEAR(a[v].realizations[2][1], sum / 10, 1e-12);
    }
}

TEST(Multivariate, ImputationFillsGapsPerRealizationAndKeepsPresentValues) {
    const Fixture fx;
    const auto samples = fx.with_gap();
    // Same run seed, neighbouring realizations: only the imputation seed differs between the two.
    const auto f0 = factor_conditioning_values(samples, 3, 0), f1 = factor_conditioning_values(samples, 3, 1);
    ASSERT_EQ(f0.size(), 2u);
    ASSERT_EQ(f0[0].size(), fx.rows.size());
    // Sample 3 is the one with the gap. Its two factor values are turned back into variables,
    // because the gap is in a variable and not in a factor.
    const auto back0 = samples.decorrelation.inverse_transform(std::vector<std::vector<double>>{{f0[0][3], f0[1][3]}});
    const auto back1 = samples.decorrelation.inverse_transform(std::vector<std::vector<double>>{{f1[0][3], f1[1][3]}});
    // The value that was present survives the way to factors and back up to rounding, in both
    // realizations.
    EXPECT_NEAR(back0[0][0], fx.rows[3][0], 1e-9);
    EXPECT_NEAR(back1[0][0], fx.rows[3][0], 1e-9);
    // The missing value is drawn afresh, so it differs between realizations, and it must be a
    // finite number and no longer the NaN of the gap.
    EXPECT_NE(back0[0][1], back1[0][1]);
    EXPECT_TRUE(std::isfinite(back0[0][1]));
    // Complete samples map to the same factors in every realization.
    EXPECT_EQ(f0[0][5], f1[0][5]);
    // Asking again for the same realization gives identical values, which both drivers rely on.
    EXPECT_EQ(f0, factor_conditioning_values(samples, 3, 0));
    // The imputation seed is the one after the last factor, never a factor's.
    EXPECT_EQ(imputation_seed(3, 1, 2), factor_seed(3, 1, 2));
    EXPECT_NE(imputation_seed(3, 1, 2), factor_seed(3, 1, 1));
}

TEST(Multivariate, RunErrors) {
    const Fixture fx;
    const auto nodes = grid_nodes();
    const std::vector<Factor> two{sgs(), sgs()};
    auto bad = fx.with_gap();
    // Each row gets a third value although the imputer was fitted to two, so the refusal starts in
    // the imputer and arrives as a transform error from inside a realization.
    for (auto& r : bad.rows) r.push_back(0.0);
    EXPECT_EQ(error_of([&] { multivariate_simulate_allow_threads(two, bad, {nodes}, 2, 0, {}, false); }),
              "transform error: invalid parameters: rows must have 2 values");
    EXPECT_EQ(error_of([&] { multivariate_simulate_allow_threads(two, fx.fixed(), {nodes}, 0, 0, {}, false); }),
              "invalid parameters: need at least one realization");
    // One factor against samples with two columns, refused before anything is simulated.
    const std::vector<Factor> one{sgs()};
    EXPECT_EQ(error_of([&] { multivariate_simulate_allow_threads(one, fx.fixed(), {nodes}, 2, 0, {}, false); }),
              "invalid parameters: one conditioning column per factor");
    // Asks for the chunked driver with factors it cannot run; the request is refused and does not
    // fall back to the other driver.
    EXPECT_EQ(error_of([&] { multivariate_simulate_allow_threads(two, fx.fixed(), {nodes}, 2, 0, {}, true); }),
              "invalid parameters: the chunked driver needs turning bands for every factor");
}

// A run whose factors take random paths refuses its options before it checks the memory of the paths
// side by side, as it did before that check was made once for the run.
TEST(Multivariate, TheRunsOptionsAreRefusedBeforeItsPathsMemory) {
    // Makes the memory check see 1 MiB available, so the outcome does not depend on the machine
    // running the test.
    const core::testing::AvailableMemoryStandIn stand_in(
        [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 20); });
    const Fixture fx;
    const auto samples = fx.fixed();
    std::vector<variogram::Point3> nodes;
    // A grid 600 nodes wide and 270000 / 600 = 450 deep, with a spacing of 0.1.
    for (int i = 0; i < 270000; ++i) nodes.push_back({i % 600 * 0.1, i / 600 * 0.1, 0});
    const std::vector<Factor> factors{sgs(), sgs()};
    const auto run = [&](const SummaryOptions& options) {
        return error_of([&] {
            // Two threads for two realizations, so both paths count as held at the same time.
            tbb::task_arena(2).execute([&] {
                multivariate_simulate_allow_threads(factors, samples, {nodes, nullptr, nullptr}, 2, 4, options, false);
            });
        });
    };
    // With valid options the memory refusal does occur. Without this, the cases below would not
    // show that the options are tested first.
    ASSERT_TRUE(run({}).starts_with("invalid parameters: a random path of 270000 nodes")) << run({});
    SummaryOptions quantile;
    quantile.quantiles = {2.0};
    EXPECT_EQ(run(quantile), "invalid parameters: quantiles must be in [0, 1]");
    SummaryOptions keep;
    // Index 5 does not exist among two realizations, which only the options check can notice.
    keep.keep = {KeepSelection::Kind::Indices, {5}};
    EXPECT_EQ(run(keep), "invalid parameters: keep lists realization 5, but there are 2; indices start at 0");
}

}  // namespace
}  // namespace orvanta::simulation
