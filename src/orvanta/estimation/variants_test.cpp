/*
 * Checks the target-level kriging variants against closed forms, hand-computed numbers and direct
 * calls of krige_point. The lognormal table makes the back-transform close to exp, so means, tails
 * and quantiles of a Gaussian pair have known formulas. Scattered samples come from a seeded
 * generator, and their expected estimates are rebuilt from the same samples with a separate solve.
 * No test passes a solver, so the general kriging route is the one exercised.
 */
#include "orvanta/estimation/variants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/test_support.hpp"

namespace orvanta::estimation {
namespace {

using variogram::Model;
using variogram::ModelKind;
using variogram::Structure;

constexpr double kVariantsNaN = std::numeric_limits<double>::quiet_NaN();

SampleRecord variants_rec(double x, double y, double z, double v) {
    SampleRecord r;
    r.x = x, r.y = y, r.z = z, r.value = v;
    return r;
}

// The structure takes the sill that the nugget leaves, so the total is 1: a nugget of 0.1 goes
// with a contribution of 0.9.
Variogram variants_spherical(double nugget, double range) {
    return Variogram(nugget, {Structure{Model::of(ModelKind::Spherical), 1 - nugget, range}});
}

// Scores of a lognormal variable: value = exp(score), interpolated on a fine grid.
const NormalScoreTable kLog = testing::lognormal_table();

double back(double y) { return transforms::back_transform_normal_score(kLog, y); }
double score(double v) { return transforms::transform_normal_score(kLog, v); }

// x and y lie between 0 and 100, z and the value between 0 and 10. C++ leaves the order of the
// four draws within one call unspecified, so expectations must be computed from the returned
// samples, not stored as constants.
SampleRecords scattered(int n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 100);
    SampleRecords s;
    for (int i = 0; i < n; ++i) s.push_back(variants_rec(u(rng), u(rng), u(rng) / 10, u(rng) / 10));
    return s;
}

TEST(GaussianClassMeans, TableIsAntisymmetricAndCentred) {
    const auto& t = gaussian_class_means_table();
    // The lowest slice holds probability 0.005; the density at its upper edge, 0.01446, over 0.005
    // gives 2.892.
    EXPECT_NEAR(t[0], -2.892, 1e-3);
    double sum = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_NEAR(t[k], -t[t.size() - 1 - k], 1e-9) << k;  // the quantile's own accuracy
        if (k > 0) {
            EXPECT_LT(t[k - 1], t[k]);
        }
        sum += t[k];
    }
    EXPECT_NEAR(sum, 0, 1e-10);
    // The slices over [0, 0.5] are the lower half's means of two slices each.
    const auto half = gaussian_slice_means(0.5);
    // Over [0, 0.5] a slice is 0.0025 wide, half of the table's 0.005, so slices 2k and 2k + 1
    // together cover table slice k and their average must equal its mean.
    for (std::size_t k = 0; k < 100; ++k)
        EXPECT_NEAR((half[2 * k] + half[2 * k + 1]) / 2, t[k], 1e-9) << k;
    EXPECT_LT(half[199], 0);
    EXPECT_EQ(standard_normal_cdf(0), 0.5);
    EXPECT_EQ(standard_normal_quantile(0.5), 0);
    // The quantile stays finite at 0 and 1, and its two ends differ slightly in size, so exact
    // antisymmetry cannot be expected of it.
    EXPECT_NEAR(standard_normal_quantile(0), -7.9413453, 1e-6);
    EXPECT_NEAR(standard_normal_quantile(1), 7.9414445, 1e-6);
}

TEST(MultigaussianSummary, LognormalClosedForms) {
    const double m = 0.3, s = 0.8;
    const std::vector<std::pair<double, double>> pairs{{m, s}};
    // Cutoffs at table values (scores -0.75 and 0.75): their scores are exact.
    const std::vector<double> cutoffs{back(-0.75), back(0.75)};
    const std::vector<double> quantiles{0.1, 0.5, 0.9};
    const TargetDistribution d = summarize_multigaussian_target(kLog, pairs, cutoffs, quantiles);
    // The mean of a lognormal variable is exp(m + s * s / 2), here exp(0.62) = 1.859.
    const double mean = std::exp(m + s * s / 2);
    EXPECT_NEAR(d.mean / mean, 1, 2e-3);
    // 200 slice means shorten a heavy upper tail; a milder variable has nearly all its variance.
    const double narrow = summarize_multigaussian_target(kLog, std::vector<std::pair<double, double>>{{m, 0.3}}, {}, {})
                              .variance;
    EXPECT_NEAR(narrow / ((std::exp(0.09) - 1) * std::exp(2 * m + 0.09)), 1, 1e-2);
    for (std::size_t c = 0; c < cutoffs.size(); ++c) {
        const double y = c == 0 ? -0.75 : 0.75;
        const double above = standard_normal_cdf((m - y) / s);
        EXPECT_NEAR(d.probability_above[c], above, 1e-12);
        // Closed form of the mean above a cutoff: the whole mean times the tail probability
        // shifted by s * s, over the plain tail probability. At y = 0.75 that is 1.859 * 0.594 /
        // 0.287, about 3.85.
        const double mean_above = mean * standard_normal_cdf((m + s * s - y) / s) / above;
        EXPECT_NEAR(d.mean_above[c] / mean_above, 1, 5e-3);
    }
    for (std::size_t q = 0; q < quantiles.size(); ++q)
        EXPECT_NEAR(d.quantile_values[q] / std::exp(m + s * standard_normal_quantile(quantiles[q])), 1, 1e-6);
    // The summary does not fill these three fields; they keep their defaults.
    EXPECT_TRUE(d.cdf.empty());
    EXPECT_EQ(d.correction, 0);
    EXPECT_EQ(d.n_order_violations, 0u);
}

TEST(MultigaussianSummary, PointMassesAndBlocks) {
    // A point mass below the cutoff's score: all of it above, at back(m).
    const std::vector<std::pair<double, double>> mass{{1.0, 0.0}, {0.5, 0.0}};
    // At exp(0.2) both masses lie above the cutoff's score, so each contributes its full weight.
    // At back(1.0) the mass at 1.0 equals the score, and equality does not count as above, which
    // leaves no probability and a NaN mean.
    auto d = summarize_multigaussian_target(kLog, mass, std::vector<double>{std::exp(0.2), back(1.0)}, {});
    EXPECT_EQ(d.probability_above[0], 1);
    EXPECT_NEAR(d.mean_above[0], (back(1.0) + back(0.5)) / 2, 1e-12);
    EXPECT_EQ(d.probability_above[1], 0);
    EXPECT_TRUE(std::isnan(d.mean_above[1]));
    EXPECT_EQ(d.variance >= 0, true);
    // A constant back-transform has no variance, whatever the rounding.
    const NormalScoreTable constant{{0.1, 0.1}, {-1, 1}, {0.1, 0.1}};
    // The decimal 0.1 has no exact binary form, so the second moment less the squared mean is open
    // to rounding, yet the result must be exactly 0.
    EXPECT_EQ(summarize_multigaussian_target(constant, mass, {}, {}).variance, 0);
    // A block's distribution averages its points': probabilities above average.
    const std::vector<std::pair<double, double>> block{{0.0, 1.0}, {1.0, 0.5}};
    d = summarize_multigaussian_target(kLog, block, std::vector<double>{1.5}, std::vector<double>{0.5});
    const double y = score(1.5);
    // score(1.5) is about 0.405, so the two points have 0.343 and 0.883 above it, 0.613 on
    // average.
    EXPECT_NEAR(d.probability_above[0], (standard_normal_cdf(-y) + standard_normal_cdf((1 - y) / 0.5)) / 2, 1e-12);
    // The median of the mixture: half of the probability on each side.
    const double med = score(d.quantile_values[0]);
    EXPECT_NEAR((standard_normal_cdf(med) + standard_normal_cdf((med - 1) / 0.5)) / 2, 0.5, 1e-12);
}

TEST(DisjunctiveEstimates, DotOverTheShorterList) {
    std::vector<double> coeffs(20), factors(25);
    double want = 0;
    for (int i = 0; i < 25; ++i) {
        factors[i] = 1.0 / (i + 1);
        // Only the first 20 products count; the last five factors have no coefficient.
        if (i < 20) coeffs[i] = i - 3.0, want += coeffs[i] * factors[i];
    }
    const std::vector<std::optional<std::vector<double>>> targets{factors, std::nullopt, std::vector<double>{}};
    HermiteAnamorphosis anamorphosis;
    anamorphosis.coefficients = coeffs;
    const auto e = collect_disjunctive_estimates(targets, anamorphosis);
    EXPECT_NEAR(e[0], want, 1e-12);
    EXPECT_TRUE(std::isnan(e[1]));
    // An empty factor list is a sum over nothing and gives negative zero, unlike the NaN of a
    // missing list.
    EXPECT_TRUE(std::signbit(e[2]) && e[2] == 0);
}

TEST(CategoryProbabilities, ClipAndRescale) {
    const auto [p, correction] = correct_category_probabilities(std::vector<double>{1.2, -0.1, 0.3},
                                                                std::vector<double>{0.2, 0.3, 0.5});
    // The clipped values 1, 0 and 0.3 sum to 1.3, the divisor here.
    EXPECT_NEAR(p[0], 1 / 1.3, 1e-15);
    EXPECT_EQ(p[1], 0);
    EXPECT_NEAR(p[2], 0.3 / 1.3, 1e-15);
    EXPECT_NEAR(correction, (1.2 - 1 / 1.3) + 0.1 + (0.3 - 0.3 / 1.3), 1e-15);
    const auto [q, c2] = correct_category_probabilities(std::vector<double>{-1, 0}, std::vector<double>{0.4, 0.6});
    EXPECT_EQ(q, (std::vector<double>{0.4, 0.6}));
    // Both values clip to 0, so the proportions take over, and the changes are 0.4 - (-1) = 1.4
    // and 0.6 - 0 = 0.6.
    EXPECT_DOUBLE_EQ(c2, 1.4 + 0.6);
    const auto [r, c3] =
        correct_category_probabilities(std::vector<double>{0.5, kVariantsNaN}, std::vector<double>{0.4, 0.6});
    EXPECT_EQ(r, (std::vector<double>{0.4, 0.6}));  // a NaN sum falls back to the proportions
}

TEST(IndicatorKriging, ValuesFromTheWeightsOfEachVariogram) {
    const auto s = scattered(12, 3);
    const Point3 t{50, 50, 5};
    const std::vector<double> thresholds{1, 3, 5, 7, 20};
    const std::vector<double> props{0.1, 0.3, 0.5, 0.7, 1.0};
    const std::vector<Variogram> three{variants_spherical(0.1, 30), variants_spherical(0.2, 60),
                                       variants_spherical(0.3, 90)};
    for (bool simple : {false, true}) {
        const IndicatorModel model{thresholds, three, simple};
        const auto got = krige_indicators_at_target(model, t, s, props, std::nullopt, std::nullopt);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 5u);
        for (std::size_t j = 0; j < 5; ++j) {
            // Three variograms serve five thresholds, the third one also positions 3 and 4.
            const Variogram& v = three[std::min<std::size_t>(j, 2)];
            const auto w = krige_point(simple ? Kind::simple(0) : Kind::ordinary(), t, s, v)->weights;
            double want = 0;
            for (std::size_t i = 0; i < s.size(); ++i)
                want += w[i] * ((s[i].value <= thresholds[j] ? 1.0 : 0.0) - (simple ? props[j] : 0.0));
            if (simple) want += props[j];
            EXPECT_NEAR((*got)[j], want, 1e-12) << j << simple;
        }
        // Every value is at or above 20: ordinary weights sum to 1.
        if (!simple) {
            // Sample values do not exceed 10, so at threshold 20 each indicator is 1 and the
            // estimate is the bare sum of the weights.
            EXPECT_NEAR((*got)[4], 1.0, 1e-12);
        }
    }
    // A local anisotropy replaces every variogram's own.
    const Anisotropy a = Anisotropy::make(30, 0, 0, 2, 1, 1);
    const IndicatorModel one{thresholds, {variants_spherical(0.1, 40)}, false};
    const auto local = krige_indicators_at_target(one, t, s, props, a, std::nullopt);
    const Variogram turned(0.1, {Structure{Model::of(ModelKind::Spherical), 0.9, 40}}, a);
    const auto w = krige_point(Kind::ordinary(), t, s, turned)->weights;
    double want = 0;
    // Position 2 of the result belongs to threshold 5.
    for (std::size_t i = 0; i < s.size(); ++i) want += w[i] * (s[i].value <= 5 ? 1.0 : 0.0);
    EXPECT_NEAR((*local)[2], want, 1e-12);
    // No neighbours: the solver's error, no partial list.
    const auto none = krige_indicators_at_target(one, t, {}, props, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_STREQ(none.error().what(), "insufficient data: no samples");
}

TEST(CategoricalKriging, ExactCodesAndSimpleMeans) {
    const SampleRecords s{variants_rec(0, 0, 0, 2.0), variants_rec(10, 0, 0, 2.0000001),
                          variants_rec(0, 10, 0, 0.0)};
    const CategoricalModel model{3, {variants_spherical(0.0, 50)}, false};
    const auto v = krige_categories_at_target(model, {3, 3, 0}, s, std::nullopt, std::nullopt,
                                              std::vector<double>{0.3, 0.3, 0.4});
    const auto w = krige_point(Kind::ordinary(), {3, 3, 0}, s, model.variograms[0])->weights;
    EXPECT_NEAR((*v)[0], w[2], 1e-15);
    // No sample carries code 1, and the one at 2.0000001 counts for none of the codes, so its
    // weight w[1] is missing from the three results.
    EXPECT_EQ((*v)[1], 0);
    EXPECT_NEAR((*v)[2], w[0], 1e-15);  // 2.0000001 is not category 2
    // Without neighbours the simple estimate falls back to the proportion and the ordinary one to
    // zero.
    EXPECT_EQ(category_estimate_at_code({}, 1, 0.25, true, {}), 0.25);
    EXPECT_EQ(category_estimate_at_code({}, 1, 0.25, false, {}), 0);
}

TEST(GaussianKriging, PairsPerPointOfABlock) {
    const auto s = scattered(10, 8);
    const Variogram v = variants_spherical(0.1, 50);
    const auto point = krige_gaussian_at_target(v, {40, 40, 5}, s, std::nullopt);
    ASSERT_EQ(point->size(), 1u);
    const auto ref = krige_point(Kind::simple(0), {40, 40, 5}, s, v);
    EXPECT_EQ((*point)[0].first, ref->estimate);
    EXPECT_EQ((*point)[0].second, std::sqrt(clamp_variance(ref->variance)));
    // Two points along each axis make 8 offsets, with one pair in the result for each.
    const auto offsets = rotated_offsets({2, 2, 2}, {4, 4, 2}, {0, 0, 0});
    const auto block = krige_gaussian_at_target(v, {40, 40, 5}, s, offsets);
    ASSERT_EQ(block->size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        const Point3 p{40 + offsets[k][0], 40 + offsets[k][1], 5 + offsets[k][2]};
        // Exact equality, not a tolerance: kriging a block point must match kriging a point target
        // at the shifted location.
        EXPECT_EQ((*block)[k].first, krige_point(Kind::simple(0), p, s, v)->estimate);
    }
    // Two samples at one location make the system singular: no pairs at all.
    auto twin = s;
    twin.push_back(s[0]);
    // With no nugget the twin samples give two identical rows in the system.
    const Variogram pure(0, {Structure{Model::of(ModelKind::Spherical), 1, 50}});
    EXPECT_FALSE(krige_gaussian_at_target(pure, {40, 40, 5}, twin, offsets));
}

}  // namespace
}  // namespace orvanta::estimation
