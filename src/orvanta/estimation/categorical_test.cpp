/*
 * Checks the categorical kriging calls on small sets of coded samples: the errors raised for bad
 * models, weights, codes, domains and searches, then the numbers returned. Most data is fixed by
 * hand; the prediction test draws seeded random points and derives each code from its position, so
 * the right answer at a target is known beforehand. Probability columns from prediction and
 * cross-validation are passed on to the most-likely-category call, which has its own hand-written
 * cases alongside the entropy.
 */
#include "orvanta/estimation/categorical.hpp"
#include "orvanta/estimation/test_support.hpp"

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

// NaN compares unequal even to itself, so results expected to be NaN are tested with std::isnan,
// not EXPECT_EQ.
constexpr double kCategoricalNaN = std::numeric_limits<double>::quiet_NaN();

const Variogram kV(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 40}});

// Spreads the samples over a 50 x 50 grid: sample 1 lands at (7, 13), sample 8 at (6, 4). As 7 and
// 50 share no factor, x repeats only after 50 samples, so smaller sets have no coincident points.
SampleRecords coded(std::vector<double> codes) {
    SampleRecords s(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        s[i].x = static_cast<double>(i * 7 % 50);
        s[i].y = static_cast<double>(i * 13 % 50);
        s[i].value = codes[i];
    }
    return s;
}

TEST(CategoricalIndicatorKriging, ModelWeightsAndCodes) {
    struct Case {
        CategoricalIndicator m;
        std::vector<double> codes;
        std::optional<std::vector<double>> weights;
        // Empty for the row whose input must be accepted.
        const char* message;
    };
    // Some rows break two rules and so pin the order of the checks: codes {9, 0} with a single
    // weight must report the weight count, not the code 9. Negative zero passes as a weight
    // because -0.0 >= 0 holds.
    const Case cases[] = {
        {{0, {kV}, false}, {0}, std::nullopt, "invalid parameters: need at least one category"},
        {{3, {kV, kV}, false},
         {0},
         std::nullopt,
         "invalid parameters: need one variogram, or one per category"},
        {{3, {kV}, false}, {}, std::nullopt, "insufficient data: no samples"},
        {{3, {kV}, false}, {9, 0}, std::vector<double>{1}, "invalid parameters: need one weight per sample"},
        {{3, {kV}, false},
         {0, 1},
         std::vector<double>{0, 0},
         "invalid parameters: weights must be finite, >= 0 and not all 0"},
        {{3, {kV}, false}, {0, 1}, std::vector<double>{-0.0, 1}, ""},
        {{3, {kV}, false},
         {1.5},
         std::nullopt,
         "invalid parameters: category codes must be integers in 0..categories"},
        {{3, {kV}, false},
         {-1},
         std::nullopt,
         "invalid parameters: category codes must be integers in 0..categories"},
        {{3, {kV}, false},
         {kCategoricalNaN},
         std::nullopt,
         "invalid parameters: category codes must be integers in 0..categories"},
        {{3, {kV}, false},
         {3},
         std::nullopt,
         "invalid parameters: category codes must be integers in 0..categories"},
    };
    for (const Case& c : cases) {
        const auto s = coded(c.codes);
        std::optional<std::span<const double>> w;
        if (c.weights) w = std::span<const double>(*c.weights);
        EXPECT_EQ(error_of([&] { category_proportions(c.m, s, w); }), c.message) << c.message;
    }
    // Without weights each sample counts equally, and category 2, which no sample has, still gets
    // an entry of 0.
    const auto p = category_proportions({3, {kV}, false}, coded({0, 0, 1}), std::nullopt);
    EXPECT_EQ(p, (std::vector<double>{2.0 / 3, 1.0 / 3, 0}));
}

TEST(CategoricalIndicatorKriging, PredictionColumnsDomainsAndPasses) {
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s(150);
    // Codes follow position: 0 in the left half, 1 at lower right, 2 at upper right. x and y must
    // be drawn before the code is derived from them.
    for (auto& r : s) r.x = u(rng), r.y = u(rng), r.value = r.x < 50 ? 0 : (r.y < 50 ? 1 : 2);
    const CategoricalIndicator m{3, {kV}, true};
    const std::vector<Point3> t{{20, 20, 0}, {80, 80, 0}, {1e4, 0, 0}, {50, 50, 0}};
    Search first, second;
    // About 0.05 of the 150 samples fall within radius 1 of a point on average, so five are
    // practically never found and the target falls through to the second pass.
    first.radius = 1, first.min_samples = 5, first.max_samples = 8;
    second.radius = 30, second.min_samples = 3, second.max_samples = 8;
    const std::vector<Search> passes{first, second};
    const std::vector<std::optional<std::uint32_t>> domains{0u, 0u, 0u, std::nullopt};
    const auto r = predict_categorical(m, s, std::nullopt, t, &domains, passes, nullptr);
    ASSERT_EQ(r.probabilities.size(), 3u);
    // The category is the first index and the target the second.
    EXPECT_GT(r.probabilities[0][0], 0.9);
    EXPECT_GT(r.probabilities[2][1], 0.9);
    // Pass numbers in the diagnostics start at 1.
    EXPECT_EQ(r.diagnostics->pass[0], 2);
    EXPECT_TRUE(std::isnan(r.probabilities[1][2]));   // beyond every pass
    EXPECT_TRUE(std::isnan(r.correction[3]));         // no domain entry: never estimated
    EXPECT_TRUE(std::isnan(r.diagnostics->pass[3]));
    const auto likely = most_likely_category(r.probabilities, t.size());
    EXPECT_EQ(likely[0], 0);
    EXPECT_EQ(likely[1], 2);
    EXPECT_TRUE(std::isnan(likely[2]));

    const std::vector<std::optional<std::uint32_t>> short_domains{0u};
    EXPECT_EQ(error_of([&] { predict_categorical(m, s, std::nullopt, t, &short_domains, passes, nullptr); }),
              "invalid parameters: need one domain per target");
    Search clamp = second;
    clamp.high_grade = HighGrade{1, 1, std::nullopt, HighGradeMode::Clamp};
    // Only the second pass clamps, so looking at the first alone would miss it.
    const std::vector<Search> clamped{second, clamp};
    EXPECT_EQ(error_of([&] { predict_categorical(m, s, std::nullopt, t, nullptr, clamped, nullptr); }),
              "invalid parameters: categorical kriging does not clamp high grades; use mode drop");

    const auto cv = cross_validate_categorical(m, s, std::nullopt, std::vector<Search>{second}, 4u);
    EXPECT_FALSE(cv.diagnostics);
    std::size_t right = 0;
    // A NaN prediction equals no code and therefore counts as a miss.
    for (std::size_t i = 0; i < s.size(); ++i) right += most_likely_category(cv.probabilities, s.size())[i] == s[i].value;
    EXPECT_GT(right, 120u);
}

TEST(CategoricalIndicatorKriging, MostLikelyAndEntropy) {
    // Each inner list is a category and each position in it a target: a tie, a certainty, an even
    // split and an all-NaN target.
    const std::vector<std::vector<double>> cols{{0.4, 1, 1.0 / 3, kCategoricalNaN},
                                                {0.4, 0, 1.0 / 3, kCategoricalNaN},
                                                {0.2, 0, 1.0 / 3, kCategoricalNaN}};
    const auto likely = most_likely_category(cols, 4);
    EXPECT_EQ(likely[0], 0);
    EXPECT_TRUE(std::isnan(likely[3]));
    const auto h = category_entropy(cols, 4);
    // Zero probabilities must add nothing: evaluated directly, 0 * ln 0 is NaN.
    EXPECT_EQ(h[1], 0);
    // Three shares of 1/3 give ln 3 / ln 3 = 1, up to rounding.
    EXPECT_NEAR(h[2], 1, 1e-15);
    EXPECT_TRUE(std::isnan(h[3]));
    EXPECT_EQ(category_entropy({{1.0}}, 1)[0], 0);
    EXPECT_TRUE(std::isnan(most_likely_category({}, 2)[1]));
    // A comparison such as 0.3 > NaN is false, so a search that began with the first column's NaN
    // as its best would never leave it.
    const std::vector<std::vector<double>> nan_first{{kCategoricalNaN}, {0.3}};
    EXPECT_EQ(most_likely_category(nan_first, 1)[0], 1);
}

}  // namespace
}  // namespace orvanta::estimation
