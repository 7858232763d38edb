/*
 * Runs the multi-pass batch drivers on small synthetic sample sets and checks them against a
 * second route to the same numbers. That route is a single-target solve with neighbours taken from
 * a SearchIndex built here, the same run under one global ellipsoid, or the same run with another
 * thread count or chunk size. Results are indexed by position in `run.order`, not by target index,
 * so a test with a shuffled order has to map back. VariantTargets holds spans and raw pointers, so
 * the samples, targets, order, field and variograms are kept in locals that outlive the run.
 */
#include "orvanta/estimation/variant_batch.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <random>

#include "orvanta/estimation/batch.hpp"
#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/pass_driver.hpp"
#include "orvanta/estimation/test_support.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

// The nugget and the structure add up to a total sill of 1, e.g. 0.1 + 0.9, which suits a
// variogram of normal scores, whose variance is 1. Without `a` the variogram carries no ellipsoid,
// so the reference indexes can be built with std::nullopt.
Variogram spherical(double nugget, double range, std::optional<Anisotropy> a = std::nullopt) {
    return Variogram(nugget, {Structure{Model::of(ModelKind::Spherical), 1 - nugget, range}}, a);
}

// Scatters n samples over a 100 × 100 × 10 box. The value is a smooth trend in x and y plus noise
// below 0.5, so it lies between -1 and 3.5 and thresholds such as 0 and 1 split the set. The seed
// fixes the draws, but how uniform_real_distribution maps them is left to the standard library, so
// tests should compare two computed results rather than hard-code values.
SampleRecords variant_batch_samples(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i].x = u(rng);
        s[i].y = u(rng);
        s[i].z = u(rng) / 10;
        s[i].value = std::sin(s[i].x / 10) + s[i].y / 50 + u(rng) / 200;
        // Integer division gives each run of four samples one hole: samples 0 to 3 are hole 0, 4
        // to 7 hole 1. The k-fold test depends on these groups.
        s[i].hole = static_cast<std::uint32_t>(i / 4);
    }
    return s;
}

// Sets no ellipsoid, so the pass is oriented by the run's `orienting` variogram if it has one. A
// reference index must be given the same orientation to find the same neighbours.
Search variant_batch_search(double radius, std::uint64_t max_samples, std::uint64_t min_samples = 1) {
    Search s;
    s.radius = radius;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    return s;
}

// With this table the multi-Gaussian mean equals the plain average of the kriged scores, so a test
// can compare the two without a back-transform of its own.
const NormalScoreTable kIdentity = testing::identity_table();

// The order lists the targets backwards, so r[0] belongs to target 3 and r[1] to target 2, the one
// at x = 5000 that no radius reaches. Targets near either cluster are served by pass 0.
TEST(VariantPasses, LaterPassesServeOnlyWhatEarlierOnesLeft) {
    // Two clusters: the first pass reaches only targets near the first.
    SampleRecords s;
    for (int i = 0; i < 6; ++i) {
        SampleRecord a;
        // The values are category codes 0, 1, 2 for the three-category model below. The second
        // cluster takes them in reverse, and its samples keep the y = 0 set here.
        a.x = i, a.y = 0, a.value = i % 3;
        s.push_back(a);
        a.x = 500 + i, a.value = 2 - i % 3;
        s.push_back(a);
    }
    const std::vector<Point3> targets{{2, 1, 0}, {502, 1, 0}, {5000, 0, 0}, {3, -1, 0}};
    const std::vector<Search> passes{variant_batch_search(5, 4, 3), variant_batch_search(5, 4, 5),
                                     variant_batch_search(50, 4, 3)};
    const std::vector<std::uint64_t> order{3, 2, 1, 0};  // any subset, any order
    const CategoricalContext c{{3, {spherical(0.1, 20)}, false}, {0.3, 0.3, 0.4}};
    VariantTargets run{passes, order, targets, nullptr, nullptr, s, nullptr};
    const auto r = categorical_predict_batch(run, c);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0]->pass, 0u);
    EXPECT_FALSE(r[1]);  // beyond every pass: absent, and the run still succeeds
    EXPECT_EQ(r[2]->pass, 0u);
    EXPECT_EQ(r[3]->pass, 0u);
    double sum = 0;
    for (double p : r[0]->result.probabilities) sum += p;
    EXPECT_NEAR(sum, 1, 1e-12);
    // All six samples of the cluster lie within 5 of target (3, -1), the farthest at about 3.16,
    // yet the count is 4: it is taken after max_samples has cut the neighbourhood.
    EXPECT_EQ(r[0]->result.stats.n_within, 4u);

    // A target found first by pass 2 reports pass 2.
    const std::vector<Search> late{variant_batch_search(0.5, 4, 3), variant_batch_search(1, 4, 3),
                                   variant_batch_search(10, 4, 3)};
    // Target (3, -1) is 1 away from its nearest sample and about 1.41 from the next two. Radius
    // 0.5 reaches nothing, radius 1 at most one sample against a minimum of 3, and radius 10
    // reaches the whole cluster, hence pass 2.
    run.passes = late;
    const auto l = categorical_predict_batch(run, c);
    EXPECT_EQ(l[0]->pass, 2u);
    EXPECT_FALSE(l[1]);

    // An empty order and an empty pass list differ: the first gives an empty result, the second
    // still gives one entry per listed target, each of them absent.
    run.order = {};
    EXPECT_TRUE(categorical_predict_batch(run, c).empty());
    run.order = order;
    run.passes = {};
    for (const auto& x : categorical_predict_batch(run, c)) EXPECT_FALSE(x);
}

// Repeats by hand what the drivers do for one target: find the neighbours, krige at the offsets
// around the target, then average or compare.
TEST(VariantPasses, MultigaussianAndPanelsMatchTheirKrigingSteps) {
    const auto s = variant_batch_samples(300, 2);
    const std::vector<Point3> targets{{30, 40, 5}, {70, 20, 3}};
    const std::vector<Search> passes{variant_batch_search(30, 10, 2)};
    const std::vector<std::uint64_t> order{0, 1};
    const Variogram v = spherical(0.1, 40, Anisotropy::make(30, 0, 0, 1, 0.5, 0.5));
    const VariantTargets run{passes, order, targets, nullptr, nullptr, s, &v};
    const MultigaussianContext mg{v, rotated_offsets({2, 2, 2}, {4, 4, 2}, {0, 0, 0}), kIdentity, {0.5}, {0.5}};
    const auto r = multigaussian_predict_batch(run, mg);
    // The pass has no ellipsoid and the run names v as orienting, so the index must be built with
    // v's anisotropy. Any other orientation could pick other neighbours and the means would no
    // longer agree.
    const SearchIndex index = SearchIndex::build(s, passes[0], v.anisotropy());
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_TRUE(r[k]);
        const auto nb = index.neighbor_records(targets[k], nullptr, *index.find_neighbors_any(targets[k]), s);
        // One pair per offset, 2 × 2 × 2 = 8 in all, with the kriged score first. Dividing each by
        // 8 in the loop below gives the block mean.
        const auto pairs = simple_kriging_at_points(targets[k], *mg.offsets, nb, v).value();
        ASSERT_EQ(pairs.size(), 8u);
        double mean = 0;
        for (const auto& p : pairs) mean += p.first / 8;
        EXPECT_NEAR(r[k]->result.distribution.mean, mean, 1e-12);  // the slice means are antisymmetric
    }
    // This model's variogram has no ellipsoid, while the run is still oriented by v. The index
    // built above therefore serves the panels too, because the search follows `run.orienting` and
    // not the kriging model.
    const IndicatorModel model{{0.0, 1.0}, {spherical(0.2, 50)}, true};
    const PanelContext panels{model, {0.4, 0.8}, rotated_offsets({2, 2, 1}, {10, 10, 5}, {0, 0, 0})};
    const auto p = indicator_panel_batch(run, panels);
    const auto nb = index.neighbor_records(targets[0], nullptr, *index.find_neighbors_any(targets[0]), s);
    const auto want = krige_indicators_at_target(model, targets[0], nb, panels.proportions, std::nullopt,
                                                 std::span<const Point3>(*panels.offsets));
    EXPECT_EQ(p[0]->result, *want);
}

// A field that holds the same ellipsoid at both of its locations must give the results of a run
// with that ellipsoid set globally, whichever location a target takes its anisotropy from.
TEST(VariantPasses, UniformFieldEqualsAGlobalEllipsoid) {
    const auto s = variant_batch_samples(400, 3);
    std::vector<Point3> targets;
    for (int i = 0; i < 40; ++i) targets.push_back({5.0 + 2.3 * i, 95.0 - 2.1 * i, 4});
    std::vector<std::uint64_t> order(targets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const Anisotropy a = Anisotropy::make(30, 10, 0, 2, 1, 0.5);
    // The angles are those of `a`, and the scale 2 times the ratios 0.5 and 0.25 gives 1 and 0.5,
    // so the local axes are 2, 1 and 0.5, just as in `a`.
    const auto field = LocalAnisotropy::with_scales(
        LocalAnisotropy::make({{0, 0, 0}, {100, 100, 0}}, {{30, 10, 0}, {30, 10, 0}}, {{0.5, 0.25}, {0.5, 0.25}}),
        {2, 2});
    Search local = variant_batch_search(15, 12, 3);
    local.anisotropy = Anisotropy::make(0, 0, 0, 100, 100, 100);  // dropped under a field
    Search global = variant_batch_search(15, 12, 3);
    global.anisotropy = a;
    // The run with the field gets the unrotated variogram and must turn it itself; the plain run
    // gets one that already carries `a`. Giving `turned` to both would hide a field that never
    // reaches the variogram.
    const Variogram iso = spherical(0.1, 30);
    const Variogram turned = spherical(0.1, 30, a);
    const Method m = methods::Kriging{Kind::ordinary()};
    const auto with_field = estimator_predict_batch(std::vector<Search>{local}, order, targets, nullptr, m, {}, {}, s,
                                                    &iso, &field);
    const auto plain =
        estimator_predict_batch(std::vector<Search>{global}, order, targets, nullptr, m, {}, {}, s, &turned);
    std::size_t served = 0;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        // Both runs have to leave out the same targets before any numbers are compared. The values
        // are then held to 1e-10 rather than to equal bits, as the ellipsoid is built along two
        // different routes.
        ASSERT_EQ(with_field[k].has_value(), plain[k].has_value()) << k;
        if (!plain[k]) continue;
        ++served;
        EXPECT_NEAR(with_field[k]->estimate.result.estimate, plain[k]->estimate.result.estimate, 1e-10);
        EXPECT_NEAR(with_field[k]->estimate.result.variance, plain[k]->estimate.result.variance, 1e-10);
    }
    // Guards against an empty check: if nearly all 40 targets were absent from both runs, the loop
    // would pass without comparing anything.
    EXPECT_GT(served, 30u);

    // The indicator panels under the same field: each variogram takes the local ellipsoid.
    const IndicatorModel model{{0.5}, {iso}, false};
    // A single zero offset makes the panel a point at the target.
    const PanelContext panels{model, {0.5}, std::vector<Point3>{{0, 0, 0}}};
    const std::vector<Search> local_passes{local};
    const VariantTargets run{local_passes, order, targets, nullptr, &field, s, nullptr};
    const auto p = indicator_panel_batch(run, panels);
    // `global` brings its own ellipsoid, so no orienting anisotropy is passed. Its radius and
    // sample limits are those of the plain run, so wherever plain[k] exists the neighbours can be
    // dereferenced below.
    const SearchIndex index = SearchIndex::build(s, global, std::nullopt);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        if (!plain[k]) continue;
        const auto nb = index.neighbor_records(targets[k], nullptr, *index.find_neighbors_any(targets[k]), s);
        const IndicatorModel turned_model{{0.5}, {turned}, false};
        const auto want = krige_indicators_at_target(turned_model, targets[k], nb, panels.proportions, std::nullopt,
                                                     std::span<const Point3>(*panels.offsets));
        ASSERT_TRUE(p[k]);
        EXPECT_NEAR(p[k]->result[0], (*want)[0], 1e-10);
    }
}

// Rebuilds the training set of each sample by hand and expects the driver to krige from exactly
// that set, first with one sample left out and then with a whole fold left out.
TEST(VariantCrossValidation, LeaveOneOutAndFolds) {
    const auto s = variant_batch_samples(120, 4);
    const std::vector<Search> passes{variant_batch_search(40, 4, 3)};
    const Variogram v = spherical(0.1, 40);
    const auto loo = multigaussian_cross_validate_batch(passes, std::nullopt, s, v);
    ASSERT_EQ(loo.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        ASSERT_TRUE(loo[i]);
        // Cross-validation works at the sample's own point, so there is one pair of kriged score
        // and standard deviation, not one per block offset.
        ASSERT_EQ(loo[i]->result.size(), 1u);
        // Kriged from its 4 nearest others, never from itself.
        SampleRecords others(s);
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        const SearchIndex index = SearchIndex::build(others, passes[0], std::nullopt);
        const auto nb = index.neighbor_records(s[i].point(), nullptr, *index.find_neighbors_any(s[i].point()), others);
        ASSERT_EQ(nb.size(), 4u);
        const auto r = krige_point(Kind::simple(0), s[i].point(), nb, v).value();
        EXPECT_NEAR(loo[i]->result[0].first, r.estimate, 1e-12);
        // The variance passes through clamp_variance before the root, since a value rounded to
        // just below zero would turn into NaN.
        EXPECT_NEAR(loo[i]->result[0].second, std::sqrt(clamp_variance(r.variance)), 1e-12);
    }
    // Folds keep holes whole: a hole's samples are never training samples of each other.
    const IndicatorModel model{{0.0, 1.0}, {v}, false};
    const auto folds = indicator_cross_validate_batch(passes, 3, s, model, std::vector<double>{0.3, 0.7});
    // The 120 samples make 30 holes, shared among 3 folds. The assignment is recomputed here, so
    // this test holds only while the driver uses the same one.
    const auto fold = fold_of_samples(s, 3);
    for (std::size_t i = 0; i < s.size(); ++i) {
        SampleRecords training;
        // Sample i is in its own fold, so this drops it together with its three hole mates and
        // every other hole of that fold.
        for (std::size_t j = 0; j < s.size(); ++j)
            if (fold[j] != fold[i]) training.push_back(s[j]);
        const SearchIndex index = SearchIndex::build(training, passes[0], std::nullopt);
        const auto found = index.find_neighbors_any(s[i].point());
        // Removing a fold can leave too few samples within 40, in which case the driver must leave
        // the entry absent just as the hand-made search does.
        ASSERT_EQ(folds[i].has_value(), found.has_value());
        if (!found) continue;
        const auto nb = index.neighbor_records(s[i].point(), nullptr, *found, training);
        EXPECT_EQ(folds[i]->result, *krige_indicators_at_target(model, s[i].point(), nb, std::vector<double>{0.3, 0.7},
                                                                std::nullopt, std::nullopt));
    }
    // One fold would leave no training samples, so k = 1 is refused. With no samples at all the
    // same k = 1 gives an empty result instead of an exception, as the next check shows.
    EXPECT_THROW(categorical_cross_validate_batch(passes, 1, s, {1, {v}, false}, std::vector<double>{1}),
                 EstimationError);
    EXPECT_TRUE(categorical_cross_validate_batch(passes, 1, {}, {1, {v}, false}, std::vector<double>{1}).empty());
    // Too few others within reach: not estimated by the pass.
    const SampleRecords three(s.begin(), s.begin() + 3);
    // Radius 1000 spans the whole box, so distance plays no part: leaving one out of three gives
    // two neighbours, below the minimum of 3.
    for (const auto& x : multigaussian_cross_validate_batch(
             std::vector<Search>{variant_batch_search(1000, 4, 3)}, std::nullopt, three, v))
        EXPECT_FALSE(x);
}

// Results must not depend on how the targets are divided among workers, with or without a local
// field and for both solver paths.
TEST(VariantPasses, SameBitsOnOneAndEightThreads) {
    const auto s = variant_batch_samples(2000, 6);
    std::vector<Point3> targets;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 100);
    // The draws inside braces are evaluated left to right, so the coordinates come in a fixed
    // order. The field below goes on drawing from the same generator.
    for (int i = 0; i < 2000; ++i) targets.push_back({u(rng), u(rng), u(rng) / 10});
    std::vector<std::uint64_t> order(targets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<Point3> locs, angles;
    for (int i = 0; i < 50; ++i) locs.push_back({u(rng), u(rng), 5}), angles.push_back({u(rng) * 3.6, 0, 0});
    const auto field = LocalAnisotropy::make(locs, angles, std::vector<std::array<double, 2>>(50, {0.5, 0.5}));
    const std::vector<Search> passes{variant_batch_search(10, 12, 6), variant_batch_search(40, 12, 1)};
    const Variogram v = spherical(0.1, 40);
    const MultigaussianContext mg{v, std::nullopt, kIdentity, {0.0, 0.5}, {0.1, 0.9}};
    // The cast gives both list elements one pointer type; a bare nullptr beside &field would not
    // let the list's type be deduced.
    for (const LocalAnisotropy* f : {static_cast<const LocalAnisotropy*>(nullptr), &field}) {
        const VariantTargets run{passes, order, targets, nullptr, f, s, &v};
        auto go = [&](int threads) {
            // The arena caps the threads available to TBB work started inside execute, so the same
            // call runs on one thread and then on up to eight.
            tbb::task_arena arena(threads);
            VariantResults<DistributionOutcome> r;
            arena.execute([&] { r = multigaussian_predict_batch(run, mg); });
            return r;
        };
        const auto a = go(1), b = go(8);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            ASSERT_EQ(a[k].has_value(), b[k].has_value());
            if (!a[k]) continue;
            EXPECT_EQ(a[k]->pass, b[k]->pass);
            const auto &x = a[k]->result.distribution, &y = b[k]->result.distribution;
            // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
            EXPECT_EQ(std::memcmp(&x.mean, &y.mean, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&x.variance, &y.variance, sizeof(double)), 0);
            EXPECT_EQ(x.probability_above, y.probability_above);
            EXPECT_EQ(x.quantile_values, y.quantile_values);
        }
        // Indicators of one shared variogram solve on each worker's own solver.
        const IndicatorModel model{{0.0, 1.0}, {v}, false};
        const PanelContext panels{model, {0.4, 0.8}, std::nullopt};
        auto indicators = [&](int threads) {
            tbb::task_arena arena(threads);
            VariantResults<std::vector<double>> r;
            arena.execute([&] { r = indicator_panel_batch(run, panels); });
            return r;
        };
        const auto p = indicators(1), q = indicators(8);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            ASSERT_EQ(p[k].has_value(), q[k].has_value());
            // The model has two thresholds, so each result holds two doubles, and that is the
            // length compared.
            if (p[k]) EXPECT_EQ(std::memcmp(p[k]->result.data(), q[k]->result.data(), 2 * sizeof(double)), 0);
        }
    }
}

// Targets taken a few at a time through two passes: the bits of one chunk holding them all, for the
// indicators with a variogram per threshold (their own solvers) and with one, the multi-Gaussian and
// the categorical runs.
TEST(VariantPasses, ChunksGiveTheBitsOfOneRun) {
    // `coded` keeps the coordinates of s and replaces the values by codes 0, 1, 2 in bands of x 7
    // wide: x = 15 gives floor(2.14) = 2, and x = 22 wraps round to 0.
    const auto s = variant_batch_samples(600, 9);
    SampleRecords coded = s;
    for (auto& x : coded) x.value = std::floor(std::fmod(x.x / 7, 3.0));
    std::mt19937_64 rng(10);
    std::uniform_real_distribution<double> u(-10, 110);
    std::vector<Point3> targets;
    for (int i = 0; i < 400; ++i) targets.push_back({u(rng), u(rng), u(rng) / 10});
    std::vector<std::uint64_t> order;
    // The test comes before the decrement, so the body sees 399 down to 0 and the unsigned index
    // never wraps there. Leaving out i % 5 == 2 keeps 320 of 400 targets: the order begins 399,
    // 398, 396, so position and target index differ.
    for (std::size_t i = targets.size(); i-- > 0;)
        if (i % 5 != 2) order.push_back(i);
    // A sphere of radius 9 holds about 18 samples on average at this density, and fewer near the
    // box faces. A minimum of 25 therefore leaves many targets to the second pass, which is the
    // path that has to carry pending targets across chunks.
    const std::vector<Search> passes{variant_batch_search(9, 30, 25), variant_batch_search(30, 30, 1)};
    const Variogram v = spherical(0.1, 40);
    MultipleIndicator m;
    m.thresholds = {0.3, 0.9, 1.4};
    m.variograms = {spherical(0.1, 20), spherical(0.2, 30), spherical(0.1, 40)};
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.value);
    const IndicatorContext per_threshold{m, build_global_distribution(values, std::nullopt, m.thresholds, m),
                                         std::nullopt, {0.5, 1.0}, {0.5}};
    // Replaces just the variograms, so the two contexts share thresholds, cutoffs and global
    // distribution and differ in how the indicators are solved.
    IndicatorContext shared = per_threshold;
    shared.model.variograms = {v};
    const MultigaussianContext mg{v, std::nullopt, kIdentity, {0.0, 0.5}, {0.1, 0.9}};
    const CategoricalContext cat{{3, {spherical(0.1, 20)}, false}, {0.3, 0.3, 0.4}};
    // Compares bits, so a NaN matches an identical NaN, which == would reject.
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; };
    const auto same_list = [&](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    };
    // With 320 listed targets, chunk 1 takes them singly, while chunk 9 makes 35 full chunks and a
    // last one of 5 in the first pass, so a partly filled chunk is covered as well.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{9}}) {
        VariantTargets whole{passes, order, targets, nullptr, nullptr, s, &v};
        VariantTargets part = whole;
        part.chunk = chunk;
        std::size_t later = 0;
        for (const IndicatorContext* c : {&per_threshold, static_cast<const IndicatorContext*>(&shared)}) {
            const auto a = indicator_predict_batch(whole, *c), b = indicator_predict_batch(part, *c);
            for (std::size_t k = 0; k < order.size(); ++k) {
                ASSERT_EQ(a[k].has_value(), b[k].has_value()) << k;
                if (!a[k]) continue;
                later += a[k]->pass > 0;
                EXPECT_EQ(a[k]->pass, b[k]->pass);
                const auto &x = a[k]->result.distribution, &y = b[k]->result.distribution;
                EXPECT_TRUE(same_list(x.cdf, y.cdf)) << k;
                EXPECT_TRUE(same(x.mean, y.mean) && same(x.variance, y.variance));
                EXPECT_TRUE(same_list(x.mean_above, y.mean_above) && same_list(x.quantile_values, y.quantile_values));
                EXPECT_EQ(a[k]->result.stats.n_within, b[k]->result.stats.n_within);
            }
        }
        // Makes sure the second pass really took part. The counter runs over both indicator
        // contexts, so one position can be counted twice.
        EXPECT_GT(later, 50u);
        const auto g = multigaussian_predict_batch(whole, mg), h = multigaussian_predict_batch(part, mg);
        for (std::size_t k = 0; k < order.size(); ++k) {
            ASSERT_EQ(g[k].has_value(), h[k].has_value());
            if (!g[k]) continue;
            EXPECT_EQ(g[k]->pass, h[k]->pass);
            EXPECT_TRUE(same(g[k]->result.distribution.mean, h[k]->result.distribution.mean)) << k;
            EXPECT_TRUE(same_list(g[k]->result.distribution.quantile_values, h[k]->result.distribution.quantile_values));
        }
        // The categorical model needs codes rather than the continuous values used so far. Both
        // runs are built anew for each chunk size, so the next round starts from s again.
        whole.samples = part.samples = coded;
        const auto p = categorical_predict_batch(whole, cat), q = categorical_predict_batch(part, cat);
        for (std::size_t k = 0; k < order.size(); ++k) {
            ASSERT_EQ(p[k].has_value(), q[k].has_value());
            if (!p[k]) continue;
            EXPECT_EQ(p[k]->pass, q[k]->pass);
            EXPECT_TRUE(same_list(p[k]->result.probabilities, q[k]->result.probabilities)) << k;
            EXPECT_TRUE(same(p[k]->result.correction, q[k]->result.correction));
        }
    }
}

}  // namespace
}  // namespace orvanta::estimation
