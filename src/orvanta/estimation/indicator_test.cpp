/*
 * Tests the steps that turn probabilities estimated at a list of thresholds into a full
 * distribution, using cases small enough to work out by hand. The steps build on each other: a
 * model is validated, the samples become a global distribution with prefix sums, raw threshold
 * probabilities are put in order, and classes between thresholds then yield moments and quantiles.
 * The same model and thresholds have to go into the global distribution and the later calls, so
 * the tests build them together. Results that binary fractions hold exactly are often compared
 * with EXPECT_EQ, rounded ones with a tight tolerance.
 */
#include "orvanta/estimation/indicator.hpp"
#include "orvanta/estimation/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orvanta::estimation {
namespace {

using testing::error_of;
using testing::read_numbers;

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kIndicatorNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kIndicatorInf = std::numeric_limits<double>::infinity();

// Shared by every model built here. The tests pass the probabilities in by hand, so no expected
// number depends on this variogram's values.
const Variogram kIndicatorV(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 30}});

// By default one variogram serves all thresholds; a larger count lets a test break or meet the
// rule of one per threshold.
MultipleIndicator indicator_model(std::vector<double> thresholds, std::size_t n_variograms = 1) {
    MultipleIndicator m;
    m.thresholds = std::move(thresholds);
    m.variograms.assign(n_variograms, kIndicatorV);
    return m;
}

TEST(MultipleIndicatorModel, ChecksInOrder) {
    struct Case {
        MultipleIndicator m;
        const char* message;
    };
    // Takes the model by value, edits that copy and returns it, so that a changed model can be
    // written inside the table's initializer.
    auto with = [](MultipleIndicator m, auto f) {
        f(m);
        return m;
    };
    const auto power = [](double w) { return UpperTail{UpperTail::Kind::Power, w}; };
    const auto hyper = [](double w) { return UpperTail{UpperTail::Kind::Hyperbolic, w}; };
    // Several rows break two rules at once to pin which check speaks first. {1, NaN} is not
    // increasing either, yet the finite threshold message is expected; a last threshold of 0 with
    // exponent -1 must report the exponent, not the threshold.
    const Case cases[] = {
        {indicator_model({1, 1}), "thresholds must be strictly increasing"},
        {indicator_model({1, kIndicatorNaN}), "need at least one finite threshold"},
        {indicator_model({}), "need at least one finite threshold"},
        {indicator_model({1, 2, 3}, 2), "need one variogram, or one per threshold"},
        {indicator_model({1, 2, 3}, 3), ""},
        {with(indicator_model({1}),
              [](auto& m) {
                  // Equal tail bounds are valid: the rule is lower <= upper, not strictly below.
                  m.tails = {{5, 5}};
              }),
         ""},
        {with(indicator_model({1}),
              [](auto& m) {
                  m.tails = {{5, 4}};
              }),
         "tails must be finite with lower <= upper"},
        {with(indicator_model({1}),
              [](auto& m) {
                  // Here lower <= upper holds, so only the finiteness half of the rule can reject
                  // it.
                  m.tails = {{-kIndicatorInf, 4}};
              }),
         "tails must be finite with lower <= upper"},
        {with(indicator_model({1}), [&](auto& m) { m.upper_tail = power(0); }),
         "the upper tail exponent must be > 0"},
        {with(indicator_model({1}), [&](auto& m) { m.upper_tail = power(kIndicatorNaN); }),
         "the upper tail exponent must be > 0"},
        {with(indicator_model({0}), [&](auto& m) { m.upper_tail = hyper(2); }),
         "a hyperbolic upper tail needs a last threshold > 0"},
        {with(indicator_model({0}), [&](auto& m) { m.upper_tail = hyper(-1); }),
         "the upper tail exponent must be > 0"},
    };
    for (const Case& c : cases) {
        // An empty message stands for a model that passes, for which error_of is expected to give
        // an empty string without the prefix.
        const std::string want = *c.message ? std::string("invalid parameters: ") + c.message : "";
        EXPECT_EQ(error_of([&] { validate_multiple_indicator(c.m); }), want) << c.message;
    }
}

TEST(GlobalDistribution, PrefixSumsClassesAndBounds) {
    // Sorting must carry the weights along: values 1, 2, 3 get weights 1, 2, 1 of a total of 4,
    // that is 0.25, 0.5, 0.25. The value sums are then 0.25, 0.25 + 2 * 0.5 = 1.25 and 1.25 + 3 *
    // 0.25 = 2.
    const std::vector<double> v{3, 1, 2}, w{1, 1, 2}, t{1.5, 2.5};
    const auto g = build_global_distribution(v, std::span<const double>(w), t, indicator_model(t));
    EXPECT_EQ(g.sorted, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(g.cum_weight, (std::vector<double>{0, 0.25, 0.75, 1}));
    EXPECT_EQ(g.cum_value, (std::vector<double>{0, 0.25, 1.25, 2}));
    // Ranges are half open index pairs into the sorted samples, and two thresholds make three
    // classes.
    EXPECT_EQ(g.class_ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(g.global_cdf, (std::vector<double>{0.25, 0.75}));
    // A sample equal to a threshold belongs to the class below it.
    const std::vector<double> at{2};
    EXPECT_EQ(build_global_distribution(v, std::nullopt, at, indicator_model(at)).class_ranges[0].second, 2u);
    // Bounds widen to the thresholds and tails.
    const std::vector<double> data{2, 8}, wide{1, 10};
    auto m = indicator_model(wide);
    auto b = build_global_distribution(data, std::nullopt, wide, m);
    EXPECT_EQ(std::make_pair(b.lower, b.upper), std::make_pair(1.0, 10.0));
    // Each bound is the widest of data, thresholds and tails: the lower tail 0 beats threshold 1,
    // but the upper tail 9 does not pull the bound below threshold 10.
    m.tails = {{0, 9}};
    b = build_global_distribution(data, std::nullopt, wide, m);
    EXPECT_EQ(std::make_pair(b.lower, b.upper), std::make_pair(0.0, 10.0));
    // -0.0 sorts before +0.0.
    const std::vector<double> zeros{0.0, -0.0};
    // The sign bit is tested because -0.0 == 0.0, so an equality check would pass in either order.
    EXPECT_TRUE(
        std::signbit(build_global_distribution(zeros, std::nullopt, at, indicator_model(at)).sorted[0]));

    const std::vector<double> none, two{1, 2}, zero{0, 0}, neg{-0.0, 1}, one{1}, bad{kIndicatorNaN, 1};
    // The weight count is wrong here too (one weight, no samples), so this also fixes that the
    // empty sample set is reported first.
    EXPECT_EQ(error_of([&] {
                  build_global_distribution(none, std::span<const double>(one), t, indicator_model(t));
              }),
              "insufficient data: no samples");
    EXPECT_EQ(error_of([&] {
                  build_global_distribution(two, std::span<const double>(zero), t, indicator_model(t));
              }),
              "invalid parameters: weights must not all be 0");
    // A weight of -0.0 counts as zero, not as negative, and is accepted since the other weight is
    // positive.
    EXPECT_EQ(error_of([&] {
                  build_global_distribution(two, std::span<const double>(neg), t, indicator_model(t));
              }),
              "");
    EXPECT_EQ(error_of([&] {
                  build_global_distribution(two, std::span<const double>(one), t, indicator_model(t));
              }),
              "invalid parameters: need one weight per sample");
    EXPECT_EQ(error_of([&] {
                  build_global_distribution(two, std::span<const double>(bad), t, indicator_model(t));
              }),
              "invalid parameters: weights must be finite and >= 0");
}

TEST(OrderRelations, CorrectedTable) {
    struct Case {
        std::vector<double> raw, corrected;
        double correction;
        std::uint64_t violations;
    };
    // The expected values agree with averaging a running maximum from the left and a running
    // minimum from the right: 0.2, 0.1, 0.5 gives 0.2, 0.2, 0.5 and 0.1, 0.1, 0.5, hence 0.15,
    // 0.15, 0.5. The correction is the sum of absolute changes, 0.05 + 0.05, and the violations
    // count the changed entries. A NaN is filled from its neighbours, (0.2 + 0.6) / 2 = 0.4, and
    // counts as one.
    const Case cases[] = {
        {{0.2, 0.1, 0.5}, {0.15, 0.15, 0.5}, 0.1, 2},
        {{-0.1, 1.2}, {0, 1}, 0.3, 2},
        {{0.3, 0.6}, {0.3, 0.6}, 0, 0},
        {{0.2, kIndicatorNaN, 0.6}, {0.2, 0.4, 0.6}, kIndicatorNaN, 1},
    };
    const std::vector<double> t{1, 2, 3};
    const auto g = build_global_distribution(t, std::nullopt, t, indicator_model(t));
    for (const Case& c : cases) {
        const auto [cdf, correction] = correct_order_relations(c.raw);
        for (std::size_t k = 0; k < cdf.size(); ++k) EXPECT_NEAR(cdf[k], c.corrected[k], 1e-15);
        // A NaN in the table means that the size of the correction is not checked for that row.
        if (!std::isnan(c.correction)) {
            EXPECT_NEAR(correction, c.correction, 1e-15);
        }
        // The model needs exactly one threshold per raw probability, so two-value rows take only
        // the first two of t.
        const auto m = indicator_model(
            std::vector<double>(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(c.raw.size())));
        const auto gm = build_global_distribution(t, std::nullopt, m.thresholds, m);
        EXPECT_EQ(summarize_distribution(c.raw, m, gm, {}, {}).n_order_violations, c.violations);
    }
}

TEST(ConditionalDistribution, LinearClassesWorkedCase) {
    auto m = indicator_model({1, 2});
    m.interpolation = Interpolation::Linear;
    // The samples only set the bounds 0 and 3; linear classes are uniform, with masses 0.25, 0.5,
    // 0.25 on [0, 1], [1, 2], [2, 3].
    const std::vector<double> data{0, 3};
    const auto g = build_global_distribution(data, std::nullopt, m.thresholds, m);
    const std::vector<double> raw{0.25, 0.75}, cut{1.5, 3, -1}, q{0.5, 0.25, 0, 1};
    const auto d = summarize_distribution(raw, m, g, cut, q);
    EXPECT_NEAR(d.mean, 1.5, 1e-15);
    // The second moment is 0.25 * 1/3 + 0.5 * 7/3 + 0.25 * 19/3 = 17/6, and 17/6 - 1.5 * 1.5 =
    // 7/12.
    EXPECT_NEAR(d.variance, 7.0 / 12, 1e-15);
    EXPECT_NEAR(d.probability_above[0], 0.5, 1e-15);
    // Above 1.5 lie half of the middle class, mass 0.25 with mean 1.75, and the last class, mass
    // 0.25 with mean 2.5: (0.4375 + 0.625) / 0.5 = 2.125.
    EXPECT_NEAR(d.mean_above[0], 2.125, 1e-15);
    EXPECT_EQ(d.probability_above[1], 0);  // at the global upper bound
    // No mass lies above the cutoff, so the mean there is undefined and reported as NaN, not 0.
    EXPECT_TRUE(std::isnan(d.mean_above[1]));
    EXPECT_NEAR(d.probability_above[2], 1, 1e-15);  // below the global lower bound
    EXPECT_NEAR(d.mean_above[2], d.mean, 1e-15);
    // Quantiles come back in the order asked for, which need not be sorted.
    EXPECT_EQ(d.quantile_values, (std::vector<double>{1.5, 1, 0, 3}));
}

TEST(ConditionalDistribution, ClassShapes) {
    // An empty distribution is enough for these shapes, whose results follow from bounds and
    // exponent alone.
    const GlobalDistribution none;
    DistributionClass hyper{1, 10, 1, {ClassShape::Kind::Hyperbolic, 1}};
    EXPECT_NEAR(class_partial_moment(hyper, none, 2, 0), (0.5 - 0.1) / 0.9, 1e-15);
    EXPECT_NEAR(class_quantile(hyper, none, 0.5), 1 / (1 - 0.5 * 0.9), 1e-15);
    // Mean of the truncated Pareto law of exponent 1: ln(10) / 0.9.
    EXPECT_NEAR(class_partial_moment(hyper, none, -kIndicatorInf, 1), std::log(10.0) / 0.9, 1e-14);
    DistributionClass power{0, 1, 1, {ClassShape::Kind::Power, 2}};
    // The law is F(x) = x^2 on [0, 1], so the quantile of 0.25 is its square root.
    EXPECT_NEAR(class_quantile(power, none, 0.25), 0.5, 1e-15);
    EXPECT_NEAR(class_partial_moment(power, none, -kIndicatorInf, 1), 2.0 / 3, 1e-15);
    EXPECT_NEAR(class_partial_moment(power, none, -kIndicatorInf, 2), 0.5, 1e-15);
    // A class of zero width is a point mass at its lower bound.
    DistributionClass flat{4, 4, 1, {ClassShape::Kind::Power, 3}};
    EXPECT_EQ(class_partial_moment(flat, none, 3, 2), 16);
    // The partial moment counts values strictly above the cutoff, so a point mass at 4 adds
    // nothing at cutoff 4.
    EXPECT_EQ(class_partial_moment(flat, none, 4, 0), 0);
    EXPECT_EQ(class_quantile(flat, none, 0.7), 4);
    // The result is the quantile function integrated from 0.25 to 1, 4 * 0.75 = 3, not divided by
    // the probability left.
    EXPECT_NEAR(class_mean_above_probability(flat, none, 0.25), 3, 1e-15);

    // A Global class holding samples (2, 3) with equal weights.
    auto m = indicator_model({1, 3});
    const std::vector<double> data{0, 2, 3, 5};
    const auto g = build_global_distribution(data, std::nullopt, m.thresholds, m);
    const auto classes = build_distribution_classes(std::vector<double>{0.25, 0.75}, m, g);
    const DistributionClass& mid = classes[1];
    ASSERT_EQ(mid.shape.kind, ClassShape::Kind::Global);
    EXPECT_EQ(class_quantile(mid, g, 0.5), 2);
    EXPECT_EQ(class_quantile(mid, g, 0.51), 3);
    // The class mass is 0.5 and half of its samples' weight lies above 2. The answer 0.5, not
    // 0.25, shows that moments are per unit of class mass.
    EXPECT_EQ(class_partial_moment(mid, g, 2, 0), 0.5);
    EXPECT_EQ(class_mean_above_probability(mid, g, 0.5), 1.5);
    // Zero-weight samples only: the uniform law.
    const std::vector<double> w{1, 0, 0, 1};
    const auto gz = build_global_distribution(data, std::span<const double>(w), m.thresholds, m);
    EXPECT_EQ(build_distribution_classes(std::vector<double>{0.5, 0.5}, m, gz)[1].shape.kind, ClassShape::Kind::Power);
    // The upper tail model takes the last class only.
    m.upper_tail = UpperTail{UpperTail::Kind::Hyperbolic, 1.5};
    const auto tailed = build_distribution_classes(std::vector<double>{0.25, 0.75}, m, g);
    EXPECT_EQ(tailed[2].shape.kind, ClassShape::Kind::Hyperbolic);
    EXPECT_EQ(tailed[0].shape.kind, ClassShape::Kind::Global);
}

TEST(ConditionalDistribution, QuantileOneWithRoundedMasses) {
    auto m = indicator_model({1, 2});
    m.interpolation = Interpolation::Linear;
    const std::vector<double> data{0, 3};
    const auto g = build_global_distribution(data, std::nullopt, m.thresholds, m);
    auto classes = build_distribution_classes(std::vector<double>{0.1, 0.3}, m, g);
    classes[2].mass = 0.7 - 1e-16;  // the masses sum to just under 1
    // Probability 1 is never reached by the running sum of masses, so the search must still end at
    // the top of the last class.
    EXPECT_EQ(distribution_quantiles(classes, g, std::vector<double>{1.0})[0], 3);
    for (auto& c : classes) c.mass = 0;
    EXPECT_EQ(distribution_quantiles(classes, g, std::vector<double>{0.5})[0], 3);  // the global upper bound
}

}  // namespace
}  // namespace orvanta::estimation
