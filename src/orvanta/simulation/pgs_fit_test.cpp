/*
 * Checks the implied indicator semivariograms against closed forms at correlations 1 and 0, and
 * the range fit against data generated from a known range. The fit test feeds the forward model's
 * own output back in, so it shows that the search inverts the model, not that the model is right;
 * the closed-form tests cover that.
 */
#include "orvanta/simulation/pgs_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/simulation/test_support.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using testing::unit_spherical;

// At correlation 1 both ends of a lag share a facies, giving 0; at correlation 0 they are
// independent, giving p(1-p), or 0.16, 0.21 and 0.25 here. The first tolerance is looser because
// that case goes through the numerical integral, while correlation 0 returns a plain product.
TEST(PgsFit, ImpliedSemivariogramsAtZeroAndFarLags) {
    const double p[] = {0.2, 0.3, 0.5};
    const TruncationRule r = compute_truncation_thresholds(default_hierarchy(3), p);
    const double one[] = {1.0};
    for (double g : implied_indicator_semivariograms(r.regions, one, 3)) EXPECT_NEAR(g, 0.0, 1e-6);
    const double zero[] = {0.0};
    const auto far = implied_indicator_semivariograms(r.regions, zero, 3);
    for (int k = 0; k < 3; ++k) {
        const auto& b = r.regions[k].bounds[0];
        const double pk =
            transforms::standard_normal_cdf(b.second) - transforms::standard_normal_cdf(b.first);
        EXPECT_NEAR(far[k], pk * (1 - pk), 1e-12);
    }
    // A facies past n_facies is skipped; one without regions stays 0.
    EXPECT_EQ(implied_indicator_semivariograms(r.regions, zero, 2).size(), 2u);
    const auto more = implied_indicator_semivariograms(r.regions, zero, 4);
    EXPECT_EQ(more[3], 0.0);
}

TEST(PgsFit, TwoRegionFaciesCountsEveryOrderedPair) {
    // Facies 0 owns both tails of one field: its semivariogram at correlation 0 is p(1-p) of the union.
    const double inf = INFINITY;
    const std::vector<Region> regions{Region{{{-inf, -1.0}}, 0}, Region{{{-1.0, 1.0}}, 1},
                                      Region{{{1.0, inf}}, 0}};
    const double zero[] = {0.0};
    const double p0 = 2 * transforms::standard_normal_cdf(-1.0);
    // Here p0 is about 0.317, so the expected value is about 0.217. Pairing each tail only with
    // itself would give about 0.267.
    const auto g = implied_indicator_semivariograms(regions, zero, 2);
    EXPECT_NEAR(g[0], p0 * (1 - p0), 1e-12);
}

TEST(PgsFit, FitRecoversTheRangeFactor) {
    const double p[] = {0.3, 0.7};
    const TruncationRule r = compute_truncation_thresholds(default_hierarchy(2), p);
    const std::vector<variogram::Variogram> truth{unit_spherical(20.0)};
    IndicatorExperimental e;
    // Lags from 2 to 24 reach past the true range of 20, so the values include both the rise and
    // the sill.
    for (int i = 1; i <= 12; ++i) {
        const double h = 2.0 * i;
        e.lags.push_back(h);
        e.values.push_back(
            implied_indicator_semivariograms(r.regions, latent_correlations_at_lag(truth, h), 2)[0]);
        e.pairs.push_back(100);
    }
    // Junk lags are skipped.
    e.lags.push_back(INFINITY);
    e.values.push_back(1.0);
    e.pairs.push_back(5);
    e.lags.push_back(3.0);
    e.values.push_back(NAN);
    e.pairs.push_back(5);
    // Facies 1 has no experimental values, so facies 0 alone drives the fit.
    const std::vector<std::optional<IndicatorExperimental>> exp{e, std::nullopt};
    // The first field has to find a factor of 2. The second has no effect on the objective, so the
    // grid keeps its first point, 0.02, and the tied golden-section steps climb to the next one,
    // 0.02 x 1.385 = 0.0277.
    const std::vector<variogram::Variogram> start{unit_spherical(10.0), unit_spherical(10.0)};
    const auto fitted = fit_plurigaussian_variograms(r.regions, start, exp);
    ASSERT_EQ(fitted.size(), 2u);
    EXPECT_NEAR(fitted[0].structures()[0].range, 20.0, 0.05);
    // The second variogram bounds no field: a flat objective leaves it near the first grid values.
    EXPECT_NEAR(fitted[1].structures()[0].range / 10.0, 0.028, 0.002);
    EXPECT_EQ(fitted[0].nugget(), start[0].nugget());
}

TEST(PgsFit, Errors) {
    const double p[] = {0.5, 0.5};
    const TruncationRule one_field = compute_truncation_thresholds(default_hierarchy(2), p);
    const std::vector<Region> two_fields{Region{{{0, 1}, {0, 1}}, 0}};
    const std::vector<variogram::Variogram> v1{unit_spherical(5.0)};
    IndicatorExperimental junk{{1.0}, {0.1}, {0}};
    // Neither facies yields a usable lag: one is absent and the other has zero pairs. The first
    // two calls still report the variogram count, because that is checked before any lag is read.
    const std::vector<std::optional<IndicatorExperimental>> none{std::nullopt, junk};
    EXPECT_EQ(error_of([&] { fit_plurigaussian_variograms(two_fields, v1, none); }),
              "invalid parameters: one variogram per latent field");
    EXPECT_EQ(error_of([&] { fit_plurigaussian_variograms(one_field.regions, {}, none); }),
              "invalid parameters: one variogram per latent field");
    EXPECT_EQ(error_of([&] { fit_plurigaussian_variograms(one_field.regions, v1, none); }),
              "insufficient data: no experimental indicator semivariogram to fit");
}

}  // namespace
}  // namespace orvanta::simulation
