/*
 * Checks multi-Gaussian prediction and cross-validation against error texts, hand-worked scores
 * and an independent recomputation. Synthetic samples from a seeded generator feed the larger
 * runs, and small fixed inputs pin down tails, ties, weights and zero spread. The prediction test
 * rebuilds one target step by step, from the score table through the neighbour search to the
 * kriging, and compares the summary columns with that result.
 */
#include "orvanta/estimation/multigaussian.hpp"
#include "orvanta/estimation/test_support.hpp"
#include "orvanta/transforms/normal_score.hpp"

#include <gtest/gtest.h>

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

constexpr double kMultigaussianNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMultigaussianInf = std::numeric_limits<double>::infinity();

// Values follow a smooth wave in x plus noise below 0.5, under an exponential, so they are
// positive and lie between about 0.37 and 4.5. The standard fixes the engine's sequence but not
// the distribution's algorithm, so expected results are better computed from the samples than
// stored as numbers.
SampleRecords multigaussian_samples(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i].x = u(rng), s[i].y = u(rng), s[i].z = 0;
        s[i].value = std::exp(std::sin(s[i].x / 15) + u(rng) / 200);
    }
    return s;
}

// The maximum comes before the minimum; both have the same type, so swapped arguments would still
// compile.
Search multigaussian_search(double radius, std::uint64_t max_samples, std::uint64_t min_samples) {
    Search s;
    s.radius = radius, s.min_samples = min_samples, s.max_samples = max_samples;
    return s;
}

// 0.05 and 0.95 add up to 1, the variance of a standard normal score.
const Multigaussian kMultigaussianModel{
    Variogram(0.05, {Structure{Model::of(ModelKind::Spherical), 0.95, 50}}), std::nullopt};

TEST(Multigaussian, Checks) {
    const auto s = multigaussian_samples(10, 1);
    const std::vector<Point3> t{{50, 50, 0}};
    auto run = [&](const Multigaussian& m, std::vector<Search> passes, std::vector<double> cutoffs) {
        // error_of gives the displayed text of the error, or an empty string when nothing is
        // thrown.
        return error_of([&] { predict_multigaussian(m, s, std::nullopt, t, std::nullopt, passes, cutoffs, {}); });
    };
    Search clamp = multigaussian_search(10, 4, 1);
    clamp.high_grade = HighGrade{1, 1, std::nullopt, HighGradeMode::Clamp};
    Multigaussian bad = kMultigaussianModel;
    bad.tails = {{2, 1}};
    // Both the reversed tails and the second pass are at fault here, which pins down that clamping
    // is reported first and that later passes are looked at too.
    EXPECT_EQ(run(bad, {multigaussian_search(50, 4, 1), clamp}, {}),
              "invalid parameters: multi-Gaussian kriging does not clamp high grades; use mode drop");
    EXPECT_EQ(run(bad, {multigaussian_search(50, 4, 1)}, {}),
              "invalid parameters: tails must be finite with lower <= upper");
    // The bounds are in order here, so only the finiteness test can refuse them.
    bad.tails = {{-kMultigaussianInf, 1}};
    EXPECT_EQ(run(bad, {multigaussian_search(50, 4, 1)}, {}),
              "invalid parameters: tails must be finite with lower <= upper");
    EXPECT_EQ(run(kMultigaussianModel, {multigaussian_search(50, 4, 1)}, {kMultigaussianNaN}),
              "invalid parameters: cutoffs must be finite");
    clamp.high_grade->mode = HighGradeMode::Drop;
    EXPECT_EQ(run(kMultigaussianModel, {clamp}, {1}), "");
    // The transform fit's own errors keep their displayed text.
    const std::vector<Search> one{multigaussian_search(50, 4, 1)};
    EXPECT_EQ(error_of([&] {
                  predict_multigaussian(kMultigaussianModel, {}, std::nullopt, t, std::nullopt, one, {}, {});
              }),
              "invalid parameters: insufficient data: no values");
    // Two weights for ten samples. The prefix appears twice in the expected text: once from the
    // fit's own message and once from the error that wraps it.
    const std::vector<double> short_weights{1, 2};
    EXPECT_EQ(error_of([&] {
                  cross_validate_multigaussian(kMultigaussianModel, s, short_weights, one, std::nullopt);
              }),
              "invalid parameters: invalid parameters: weights length mismatch");
}

TEST(Multigaussian, TransformTailsWidenOnly) {
    SampleRecords s(4);
    // Out of order and with a tie, so the table has to sort them while the samples keep their
    // places.
    const double values[] = {50, 2, 7, 7};
    for (int i = 0; i < 4; ++i) s[i].x = i, s[i].value = values[i];
    struct Case {
        std::optional<std::pair<double, double>> tails;
        std::pair<double, double> want;
    };
    // Without tails the range is that of the data, 2 to 50. Wider tails replace it, and tails
    // inside the data change nothing.
    const Case cases[] = {{std::nullopt, {2, 50}}, {{{0, 100}}, {0, 100}}, {{{5, 40}}, {2, 50}}};
    for (const Case& c : cases) {
        const NormalScoreTable t =
            fit_multigaussian_transform({kMultigaussianModel.variogram, c.tails}, s, std::nullopt);
        EXPECT_EQ(t.tails, c.want);
        EXPECT_EQ(t.values, (std::vector<double>{2, 7, 7, 50}));
    }
    // Tied values share one score; declustering weights move the scores.
    const auto scored =
        score_sample_records(s, fit_multigaussian_transform(kMultigaussianModel, s, std::nullopt));
    EXPECT_EQ(scored[2].value, scored[3].value);
    EXPECT_EQ(scored[1].value, -scored[0].value);
    // Sample 1 has the smallest value, 2, and a quarter of the total weight. Its score is taken at
    // the middle of that share, 0.25 / 2 = 0.125; the largest value sits at 0.875, hence the
    // opposite sign above.
    EXPECT_NEAR(scored[1].value, standard_normal_quantile(0.125), 1e-12);
    const std::vector<double> w{1, 5, 1, 1};
    const auto weighted = score_sample_records(s, fit_multigaussian_transform(kMultigaussianModel, s, w));
    // Weights follow sample order, so the value 2 has weight 5 of 8. Half of 0.625 is 0.3125;
    // weights matched to sorted values would give 0.0625 instead.
    EXPECT_NEAR(weighted[1].value, standard_normal_quantile(0.3125), 1e-12);
}

TEST(Multigaussian, PredictionBackTransformsTheKrigedScores) {
    const auto s = multigaussian_samples(150, 2);
    // The second target lies far beyond the search radius of 40 from any sample, so it must stay
    // without an estimate.
    const std::vector<Point3> t{{30, 30, 0}, {1e5, 0, 0}};
    const std::vector<Search> passes{multigaussian_search(40, 10, 3)};
    const std::vector<double> cutoffs{1.5}, quantiles{0.5};
    const auto c = predict_multigaussian(kMultigaussianModel, s, std::nullopt, t, std::nullopt, passes,
                                         cutoffs, quantiles);
    // The table fitted independently by the transforms engine.
    std::vector<double> values;
    for (const auto& x : s) values.push_back(x.value);
    const NormalScoreTable table = transforms::fit_normal_score(values, std::nullopt).table;
    auto back = [&](double y) { return transforms::back_transform_normal_score(table, y); };
    const auto scored = score_sample_records(s, table);
    const SearchIndex index = SearchIndex::build(scored, passes[0], std::nullopt);
    const auto nb = index.neighbor_records(t[0], nullptr, *index.find_neighbors_any(t[0]), scored);
    // Simple kriging about 0, the mean of the scores, with the same variogram as the model.
    const auto r = krige_point(Kind::simple(0), t[0], nb, kMultigaussianModel.variogram).value();
    const double m = r.estimate, sd = std::sqrt(clamp_variance(r.variance));
    // E-type mean against a fine trapezoid rule of back(m + sd z) phi(z).
    double quad = 0;
    // Steps of 0.001 from -8 to 8; the normal mass outside that range is negligible. The two end
    // points count half, as the trapezoid rule asks.
    const int steps = 16000;
    for (int i = 0; i <= steps; ++i) {
        const double z = -8 + 16.0 * i / steps;
        quad += (i == 0 || i == steps ? 0.5 : 1.0) * back(m + sd * z) * std::exp(-z * z / 2) / 2.5066282746310002;
    }
    quad *= 16.0 / steps;
    EXPECT_NEAR(c.mean[0] / quad, 1, 2e-3);
    const double y = transforms::transform_normal_score(table, 1.5);
    // The cutoff is compared on the score scale: the chance of exceeding y is 1 - Φ((y - m) / sd),
    // which by symmetry equals Φ((m - y) / sd).
    EXPECT_NEAR(c.probability_above[0][0], standard_normal_cdf((m - y) / sd), 1e-12);
    // The median of the scores is their mean m, so the spread drops out and back(m) is the raw
    // median.
    EXPECT_NEAR(c.quantile_values[0][0], back(m), 1e-9);
    EXPECT_EQ(c.diagnostics->n_order_violations[0], 0);
    EXPECT_EQ(c.correction[0], 0);
    EXPECT_TRUE(c.cdf.empty());
    EXPECT_TRUE(std::isnan(c.mean[1]));
    EXPECT_TRUE(std::isnan(c.diagnostics->pass[1]));
}

TEST(Multigaussian, CrossValidationPit) {
    const auto s = multigaussian_samples(60, 3);
    const auto cv =
        cross_validate_multigaussian(kMultigaussianModel, s, std::nullopt,
                                     std::vector<Search>{multigaussian_search(40, 8, 2)}, std::nullopt);
    ASSERT_EQ(cv.pit.size(), s.size());
    // A NaN fails both comparisons, so this also demands that every sample was estimated.
    for (double p : cv.pit) EXPECT_TRUE(p >= 0 && p <= 1);
    // Two pairs without spread, one with spread 2 and one not estimated, to reach each branch of
    // the function.
    const std::vector<std::optional<std::pair<double, double>>> pairs{{{0.5, 0.0}}, {{0.5, 0.0}}, {{0.0, 2.0}},
                                                                       std::nullopt};
    SampleRecords scored(4);
    scored[0].value = 0.5, scored[1].value = 0.4, scored[2].value = 1.0;
    const auto pit = gaussian_pit_values(pairs, scored);
    // A score equal to the mean counts as reached, so the step gives 1 here and 0 for the lower
    // score 0.4.
    EXPECT_EQ(pit[0], 1);
    EXPECT_EQ(pit[1], 0);
    // 1 - Φ((0 - 1) / 2) equals Φ(0.5); the tolerance covers the rounding of the subtraction.
    EXPECT_NEAR(pit[2], standard_normal_cdf(0.5), 1e-15);
    EXPECT_TRUE(std::isnan(pit[3]));
}

}  // namespace
}  // namespace orvanta::estimation
