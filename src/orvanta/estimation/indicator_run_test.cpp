/*
 * Tests prediction and cross-validation of multiple-indicator models by repeating the work for
 * each target outside the run. The reference path finds the target's neighbours, kriges its
 * indicators with a fresh solve and summarises them, and the columns must match it, either bit for
 * bit or within a small tolerance. Other cases fix the order of the input checks, the NaN rows of
 * targets out of reach, and results that do not change with the number of threads. Samples come
 * from seeded generators, so the neighbourhood counts the tests expect are repeatable.
 */
#include "orvanta/estimation/indicator_run.hpp"
#include "orvanta/estimation/test_support.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvanta/estimation/kriging_solver.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kIndicatorRunNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values lie between exp(-1), about 0.37, and exp(2), about 7.4, so they fall on both sides of all
// the thresholds in `model`. Three samples in a row share a hole: indices 0 to 2 are hole 0, 3 to
// 5 hole 1.
SampleRecords indicator_run_samples(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i].x = u(rng);
        s[i].y = u(rng);
        s[i].z = 0;
        s[i].value = std::exp(std::sin(s[i].x / 15) + u(rng) / 100);
        s[i].hole = static_cast<std::uint32_t>(i / 3);
    }
    return s;
}

// The maximum comes before the minimum in the arguments. Both have the same type, so the compiler
// won't notice a swap.
Search indicator_run_search(double radius, std::uint64_t max_samples, std::uint64_t min_samples) {
    Search s;
    s.radius = radius;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    return s;
}

// One variogram for three thresholds, which makes the run share a solver between them. Tests that
// need a variogram per threshold replace the list.
MultipleIndicator model() {
    MultipleIndicator m;
    m.thresholds = {0.8, 1.5, 2.5};
    m.variograms = {Variogram(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 40}})};
    m.interpolation = Interpolation::Linear;
    return m;
}

TEST(PredictMultipleIndicator, ChecksBeforeAnySample) {
    const auto s = indicator_run_samples(20, 1);
    const std::vector<Point3> t{{50, 50, 0}};
    const std::vector<Search> passes{indicator_run_search(50, 8, 2)};
    // Gives the error text, or an empty string when nothing is thrown.
    auto run = [&](const MultipleIndicator& m, std::vector<double> cutoffs, std::vector<double> quantiles) {
        return error_of([&] {
            predict_multiple_indicator(m, s, std::nullopt, t, std::nullopt, passes, nullptr, cutoffs, quantiles);
        });
    };
    auto bad = model();
    bad.thresholds = {2, 1};
    // All three inputs are wrong here, and the model's error has to win.
    EXPECT_EQ(run(bad, {kIndicatorRunNaN}, {2}),
              "invalid parameters: thresholds must be strictly increasing");
    // The quantile 2 is wrong as well, so this also fixes that cutoffs are checked before
    // quantiles.
    EXPECT_EQ(run(model(), {kInf}, {2}), "invalid parameters: cutoffs must be finite");
    EXPECT_EQ(run(model(), {1}, {-0.1}), "invalid parameters: quantiles must be in [0, 1]");
    EXPECT_EQ(run(model(), {1}, {1.5}), "invalid parameters: quantiles must be in [0, 1]");
    // Both ends of the probability range are valid.
    EXPECT_EQ(run(model(), {1}, {0, 1}), "");
    EXPECT_EQ(error_of([&] {
                  predict_multiple_indicator(model(), {}, std::nullopt, t, std::nullopt, passes, nullptr, {}, {});
              }),
              "insufficient data: no samples");
}

TEST(PredictMultipleIndicator, ColumnsAndDiagnostics) {
    const auto s = indicator_run_samples(200, 2);
    // The samples lie within 0 to 100, so the second target at x = 5000 is out of reach of both
    // passes.
    const std::vector<Point3> t{{50, 50, 0}, {5000, 0, 0}, {20, 80, 0}};
    // The first pass is meant to fail: 200 samples over 100 × 100 put about 0.25 of a sample in a
    // circle of radius 2, far from the 6 required. The second needs only 2 within 40.
    const std::vector<Search> passes{indicator_run_search(2, 8, 6), indicator_run_search(40, 8, 2)};
    const std::vector<double> cutoffs{1.0, 2.0}, quantiles{0.5};
    const auto c = predict_multiple_indicator(model(), s, std::nullopt, t, std::nullopt, passes, nullptr, cutoffs,
                                              quantiles);
    ASSERT_EQ(c.cdf.size(), 3u);
    ASSERT_EQ(c.probability_above.size(), 2u);
    ASSERT_EQ(c.quantile_values.size(), 1u);
    const DiagnosticColumns& d = *c.diagnostics;
    EXPECT_EQ(d.pass[0], 2);  // first found by the second pass
    // More than 8 samples lie within 40 of the centre, so the search stops at its maximum and the
    // flag below is 1.
    EXPECT_EQ(d.n_samples[0], 8);
    EXPECT_EQ(d.max_samples_reached[0], 1);
    for (const auto* col : {&c.mean, &c.variance, &c.correction, &c.cdf[0], &c.mean_above[1], &c.quantile_values[0],
                            &d.n_samples, &d.pass, &d.n_holes, &d.mean_distance, &d.max_samples_reached,
                            &d.n_order_violations})
        EXPECT_TRUE(std::isnan((*col)[1]));  // beyond every pass
    // Each row is the summary of that target's own kriged probabilities.
    const SearchIndex index = SearchIndex::build(s, passes[1], std::nullopt);
    // The dereference relies on the target having neighbours, which the pass number checked above
    // has shown.
    const auto nb = index.neighbor_records(t[0], nullptr, *index.find_neighbors_any(t[0]), s);
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.value);
    const auto g = build_global_distribution(values, std::nullopt, model().thresholds, model());
    // One shared variogram: the run solves on a solver of that variogram, whose results do not depend
    // on what it solved before.
    const MultipleIndicator m = model();  // the solver keeps a reference to the variogram
    KrigingSolver solver(m.variograms.front());
    const auto raw = krige_indicators_at_target(model(), t[0], nb, g.global_cdf, std::nullopt, std::nullopt, &solver);
    const auto general = krige_indicators_at_target(model(), t[0], nb, g.global_cdf, std::nullopt, std::nullopt);
    // Three thresholds but one factorisation: they share the variogram and the neighbours, so only
    // the right-hand side differs.
    EXPECT_EQ(solver.factorizations(), 1u);
    for (std::size_t k = 0; k < raw->size(); ++k) EXPECT_NEAR((*raw)[k], (*general)[k], 1e-12);
    const auto want = summarize_distribution(*raw, model(), g, cutoffs, quantiles);
    // Exact equality, since the reference comes from a solver of the shared variogram, as in the
    // run. The general solve above is only held to 1e-12.
    EXPECT_EQ(c.mean[0], want.mean);
    EXPECT_EQ(c.cdf[2][0], want.cdf[2]);
    EXPECT_EQ(c.mean_above[1][0], want.mean_above[1]);

    const auto bare =
        predict_multiple_indicator(model(), s, std::nullopt, t, std::nullopt, passes, nullptr, {}, {});
    // No cutoffs or quantiles means no columns at all, not columns of NaN, and the mean is the
    // same without them.
    EXPECT_TRUE(bare.probability_above.empty() && bare.mean_above.empty() && bare.quantile_values.empty());
    EXPECT_EQ(bare.mean[0], c.mean[0]);
}

// One variogram per threshold: each threshold's systems are factored once per neighbour set and solved
// in batches; every target's kriged probabilities are those of its fresh solve within 1e-12, the same
// bits on one thread and on eight, and a variogram the batched solver declines, or a small moving
// neighbourhood, leaves the fresh solve's bits.
TEST(PredictMultipleIndicator, OneFactorPerThreshold) {
    const auto s = indicator_run_samples(70, 5);
    std::vector<Point3> t;
    // A 23 × 23 grid gives 529 targets, from x = 2 to 96.6 and y = 1 to 97.8, so they cover the
    // square the samples are drawn from.
    for (int i = 0; i < 23; ++i)
        for (int j = 0; j < 23; ++j) t.push_back({2.0 + 4.3 * i, 1.0 + 4.4 * j, 0});
    // A small moving pass first, then a unique neighbourhood for what it leaves.
    const std::vector<Search> passes{indicator_run_search(9, 8, 4), indicator_run_search(1e4, 1000, 1)};
    const std::vector<double> cutoffs{1.2}, quantiles{0.3};
    const auto spherical = [](double range) {
        return Variogram(0.15, {Structure{Model::of(ModelKind::Spherical), 0.85, range}});
    };
    const Variogram turned(0.1, {Structure{Model::of(ModelKind::Exponential), 0.9, 30}},
                           Anisotropy::make(30, 0, 0, 1, 0.4, 0.4));
    // A power variogram grows without bound and has no sill. It stands in for the kind the batched
    // solver declines.
    const Variogram power(0.05, {Structure{Model::power(1.2), 0.02, 1}});
    struct Case {
        const char* name;
        std::vector<Variogram> variograms;
        bool simple;
        bool declined;
    };
    // Each case has one variogram per threshold, in threshold order. `declined` marks the case
    // whose results must all equal the fresh solve exactly, though only one of its variograms is a
    // power model.
    const std::vector<Case> cases{{"ordinary", {turned, spherical(35), spherical(60)}, false, false},
                                  {"simple", {spherical(25), spherical(35), turned}, true, false},
                                  {"declined", {spherical(25), spherical(35), power}, false, true}};
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.value);
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        MultipleIndicator m = model();
        m.variograms = cs.variograms;
        m.simple = cs.simple;
        auto run = [&](int threads) {
            // The limit holds only while this object lives, so it must stay in scope across the
            // prediction.
            tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
            return predict_multiple_indicator(m, s, std::nullopt, t, std::nullopt, passes, nullptr, cutoffs,
                                              quantiles);
        };
        const auto one = run(1), eight = run(8);
        const auto g = build_global_distribution(values, std::nullopt, m.thresholds, m);
        std::size_t moving = 0;
        for (std::size_t j = 0; j < t.size(); ++j) {
            const DiagnosticColumns& d = *one.diagnostics;
            // The second pass reaches every target, so none may be NaN; the cast to an index below
            // needs that too.
            ASSERT_FALSE(std::isnan(d.pass[j])) << j;
            // Back from the column's numbering from 1 to an index into `passes`: 2 becomes 1.
            const std::size_t pass = static_cast<std::size_t>(d.pass[j]) - 1;
            moving += pass == 0;
            // The reference must search with the settings of the pass that gave the estimate, or
            // it would krige from other neighbours.
            const SearchIndex index = SearchIndex::build(s, passes[pass], std::nullopt);
            const auto nb = index.neighbor_records(t[j], nullptr, *index.find_neighbors_any(t[j]), s);
            const auto raw = krige_indicators_at_target(m, t[j], nb, g.global_cdf, std::nullopt, std::nullopt);
            ASSERT_TRUE(raw);
            const auto want = summarize_distribution(*raw, m, g, cutoffs, quantiles);
            for (std::size_t k = 0; k < m.thresholds.size(); ++k) {
                // The thread count must not change even the last bit, whichever way the systems
                // were solved.
                EXPECT_EQ(eight.cdf[k][j], one.cdf[k][j]) << j;
                // Small neighbourhoods and the declined case must give the fresh solve's bits. The
                // batched solves for the unique neighbourhood may round differently and get a
                // tolerance.
                if (cs.declined || pass == 0) {
                    EXPECT_EQ(one.cdf[k][j], want.cdf[k]) << j;
                } else {
                    EXPECT_NEAR(one.cdf[k][j], want.cdf[k], 1e-12) << j;
                }
            }
            EXPECT_EQ(eight.mean[j], one.mean[j]);
            EXPECT_EQ(eight.quantile_values[0][j], one.quantile_values[0][j]);
            EXPECT_EQ(eight.diagnostics->n_samples[j], d.n_samples[j]);
            EXPECT_NEAR(one.mean[j], want.mean, 1e-11) << j;
            EXPECT_NEAR(one.probability_above[0][j], want.probability_above[0], 1e-11) << j;
            if (cs.declined || pass == 0) {
                EXPECT_EQ(one.mean[j], want.mean) << j;
            }
        }
        // Both kinds of neighbourhood were met.
        EXPECT_GT(moving, 50u);
        EXPECT_LT(moving, t.size() - 50);
    }
}

// A neighbour set large enough for the workers to share its factor: each threshold's variogram still
// has a factor of its own, on one thread and on eight.
TEST(PredictMultipleIndicator, LargeSetFactoredOncePerThreshold) {
    const auto s = indicator_run_samples(300, 9);
    std::vector<Point3> t;
    // The 24 targets run diagonally from (3, 97) to about (97.3, 11.9), so their distances to the
    // samples differ while the neighbour set does not.
    for (int i = 0; i < 24; ++i) t.push_back({3.0 + 4.1 * i, 97.0 - 3.7 * i, 0});
    // The radius covers all the data and the limit of 1000 is above 300, so every target uses
    // every sample.
    const std::vector<Search> passes{indicator_run_search(1e4, 1000, 1)};
    MultipleIndicator m = model();
    // The three models differ in kind, range and nugget but all sum to 1. A factor reused for the
    // wrong threshold would show up as a wrong cdf column.
    m.variograms = {Variogram(0.05, {Structure{Model::of(ModelKind::Spherical), 0.95, 15}}),
                    Variogram(0.3, {Structure{Model::of(ModelKind::Exponential), 0.7, 60}}),
                    Variogram(0.1, {Structure{Model::of(ModelKind::Gaussian), 0.9, 25}})};
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.value);
    const auto g = build_global_distribution(values, std::nullopt, m.thresholds, m);
    const SearchIndex index = SearchIndex::build(s, passes[0], std::nullopt);
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads);
        const auto got = predict_multiple_indicator(m, s, std::nullopt, t, std::nullopt, passes, nullptr, {}, {});
        for (std::size_t j = 0; j < t.size(); ++j) {
            const auto nb = index.neighbor_records(t[j], nullptr, *index.find_neighbors_any(t[j]), s);
            // The test depends on this: without the full set at each target there would be no
            // single large set to share.
            ASSERT_EQ(nb.size(), s.size());
            const auto raw = krige_indicators_at_target(m, t[j], nb, g.global_cdf, std::nullopt, std::nullopt);
            ASSERT_TRUE(raw);
            const auto want = summarize_distribution(*raw, m, g, {}, {});
            for (std::size_t k = 0; k < m.thresholds.size(); ++k) EXPECT_NEAR(got.cdf[k][j], want.cdf[k], 1e-12) << j;
        }
    }
}

TEST(CrossValidateMultipleIndicator, OwnValueCdf) {
    const auto s = indicator_run_samples(90, 3);
    const std::vector<Search> passes{indicator_run_search(30, 8, 2)};
    const auto m = model();
    // Runs with no fold count given and with 3 folds; the relation between `pit` and the cdf
    // columns must hold for both.
    for (std::optional<std::uint64_t> folds : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
        const auto cv = cross_validate_multiple_indicator(m, s, std::nullopt, passes, folds);
        ASSERT_EQ(cv.pit.size(), s.size());
        // Cross-validation fills the summary without neighbourhood diagnostics, unlike prediction
        // with its default argument.
        EXPECT_FALSE(cv.summary.diagnostics);
        std::vector<double> values;
        for (const auto& x : s) values.push_back(x.value);
        const auto g = build_global_distribution(values, std::nullopt, m.thresholds, m);
        std::size_t checked = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // A sample that could not be estimated when left out has no cdf to compare.
            if (std::isnan(cv.pit[i])) continue;
            // Uniform classes: the cdf at the class's lower bound plus its share of the class mass.
            std::vector<double> bounds{g.lower};
            bounds.insert(bounds.end(), m.thresholds.begin(), m.thresholds.end());
            bounds.push_back(g.upper);
            // Adding 0 and 1 at the ends gives five values, one for each of the five bounds, so
            // both lists can be indexed by the same class.
            std::vector<double> cdf{0};
            for (const auto& col : cv.summary.cdf) cdf.push_back(col[i]);
            cdf.push_back(1);
            const double z = s[i].value;
            // Finds the class that holds the value, from 0 to 3. The loop stops at the last class,
            // so `k + 1` stays a valid index below.
            std::size_t k = 0;
            while (k + 1 < bounds.size() - 1 && z > bounds[k + 1]) ++k;
            // For z = 1.15 in the class from 0.8 to 1.5, with a cdf of 0.2 and 0.6 at its ends,
            // this gives 0.2 + 0.4 × 0.35 / 0.7 = 0.4.
            const double want = cdf[k] + (cdf[k + 1] - cdf[k]) * (z - bounds[k]) / (bounds[k + 1] - bounds[k]);
            EXPECT_NEAR(cv.pit[i], want, 1e-12) << i;
            ++checked;
        }
        // At least 81 of the 90 samples must have been compared, so skipped NaN values cannot let
        // the test pass empty.
        EXPECT_GT(checked, 80u);
    }
    // A single fold would hold out all the samples at once and leave none to estimate from.
    EXPECT_EQ(error_of([&] { cross_validate_multiple_indicator(m, s, std::nullopt, passes, 1); }),
              "invalid parameters: k must be \u2265 2");
}

TEST(SelectTargets, AllOrMarked) {
    // A null marker list selects everything; with markers, the result holds positions and not
    // flags.
    EXPECT_EQ(select_targets(3, nullptr), (std::vector<std::uint64_t>{0, 1, 2}));
    const std::vector<bool> marks{false, true, true};
    EXPECT_EQ(select_targets(3, &marks), (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace orvanta::estimation
