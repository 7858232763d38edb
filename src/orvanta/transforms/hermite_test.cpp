/*
 * Compares the Hermite expansion functions with reference numbers from a JSON fixture, with cases
 * small enough to work out by hand, and with input that must be refused. The tests share no state,
 * so they can run in any order. Approximate results get a tolerance, while exact equality is asked
 * where a result is a limit, a clamp or an empty selection.
 */
#include "orvanta/transforms/hermite.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::load_fixture;
using testing::numbers;

// Standard normal density at 0, that is 1/√(2π).
constexpr double kG0 = 0.3989422804014327;

TEST(Hermite, PolynomialsAgainstNumpyHermiteE) {
    const json::Value fixture = load_fixture("normal.json");
    const json::Value* f = fixture.find("functions");
    auto ys = numbers(*f, "hermite_y");
    const auto& rows = f->find("hermite")->items();
    for (std::size_t i = 0; i < ys.size(); ++i) {
        auto want = json::read_number_list(rows[i]);
        // The second argument is the highest degree, not a count, so a reference row of m numbers
        // asks for degree m − 1.
        auto got = normalized_hermite_polynomials(ys[i], want.size() - 1);
        // The tolerance is absolute up to magnitude 1 and relative above it, because the
        // polynomials grow with y: a reference of 500 allows an error of 5e-10.
        for (std::size_t n = 0; n < want.size(); ++n)
            EXPECT_NEAR(got[n], want[n], 1e-12 * std::max(1.0, std::fabs(want[n]))) << ys[i] << " n=" << n;
    }
    auto h = normalized_hermite_polynomials(2.0, 3);
    // The normalised second polynomial is (y² − 1)/√2, which gives 3/√2 at y = 2.
    EXPECT_EQ(h[2], 3.0 / std::sqrt(2.0));
    EXPECT_EQ(normalized_hermite_polynomials(0.0, 5)[5], 0.0);
    EXPECT_EQ(indicator_hermite_coefficient(0.0, 0), 0.5);
    // At infinity the density wins over the polynomial; multiplying the two directly would give
    // infinity times zero, a NaN.
    EXPECT_EQ(hermite_times_density(INFINITY, 3), 0.0);
    EXPECT_EQ(hermite_times_density(-INFINITY, 0), 0.0);
}

TEST(Hermite, TwoValueExample) {
    std::vector<double> v = {0, 1};
    auto a = fit_hermite_anamorphosis(v, std::nullopt, 1);
    EXPECT_DOUBLE_EQ(a.coefficients[0], 0.5);
    EXPECT_NEAR(a.coefficients[1], -kG0, 1e-15);
    EXPECT_EQ(a.y_min, -4.0);
    EXPECT_EQ(a.y_max, 4.0);
    EXPECT_NEAR(a.z_min, 0.5 - 4 * kG0, 1e-12);
    EXPECT_NEAR(a.z_max, 0.5 + 4 * kG0, 1e-12);
    // The variance is the sum of squared coefficients without the zeroth, which holds the mean.
    EXPECT_NEAR(hermite_variance(a), kG0 * kG0, 1e-15);
    EXPECT_EQ(hermite_value_from_gaussian(a, 9.0), a.z_max);
    EXPECT_NEAR(hermite_gaussian_from_value(a, 100.0), 4.0, 1e-9);
    EXPECT_NEAR(hermite_gaussian_from_value(a, 0.5 + kG0), 1.0, 1e-9);
    auto [y, width] = hermite_gaussian_from_value_with_width(a, 0.5 + kG0);
    EXPECT_EQ(y, hermite_gaussian_from_value(a, 0.5 + kG0));
    EXPECT_LT(width, 1e-10);
    EXPECT_GT(width, 0.0);

    // A cutoff at the lowest grade selects everything: metal equals the mean 0.5, and benefit is
    // metal minus cutoff times tonnage, here 0.5 + 1.0958 = 1.5958.
    auto low = hermite_recovery_at_cutoff(a, a.z_min);
    EXPECT_EQ(low.tonnage, 1.0);
    EXPECT_EQ(low.metal, a.coefficients[0]);
    EXPECT_EQ(low.mean_grade, a.coefficients[0]);
    EXPECT_EQ(low.benefit, a.coefficients[0] - a.z_min);
    auto high = hermite_recovery_at_cutoff(a, a.z_max + 1);
    EXPECT_EQ(high.tonnage, 0.0);
    EXPECT_EQ(high.metal, 0.0);
    // Nothing is selected, so the mean grade has no defined value and is reported as NaN, while
    // the benefit stays a plain 0.
    EXPECT_TRUE(std::isnan(high.mean_grade));
    EXPECT_EQ(high.benefit, 0.0);
}

TEST(Hermite, ConstantDataGivesConstant) {
    std::vector<double> v(7, 3.25);
    auto a = fit_hermite_anamorphosis(v, std::nullopt, 6);
    for (double y : {-3.0, -0.5, 0.0, 1.7})
        EXPECT_NEAR(hermite_value_from_gaussian(a, y), 3.25, 1e-12);
}

TEST(Hermite, AStoredModelWithoutCoefficientsReadsNothingOutside) {
    // A model read from a state is not refitted: an empty expansion is the zero function.
    HermiteAnamorphosis a;
    a.y_min = -2.0;
    a.y_max = 2.0;
    a.z_min = 0.0;
    a.z_max = 1.0;
    EXPECT_EQ(hermite_expansion_value(a.coefficients, 0.5), 0.0);
    EXPECT_EQ(hermite_value_from_gaussian(a, 0.5), 0.0);
    EXPECT_TRUE(std::isfinite(hermite_gaussian_from_value(a, 0.5)));
    const CutoffRecovery r = hermite_recovery_at_cutoff(a, 0.5);
    EXPECT_EQ(r.metal, 0.0);
    EXPECT_GT(r.tonnage, 0.0);
}

TEST(Hermite, FitAndRecoveriesAgainstQuadrature) {
    auto c = *load_fixture("normal.json").find("anamorphosis");
    auto v = numbers(c, "values"), w = numbers(c, "weights"), want = numbers(c, "coefficients");
    auto a = fit_hermite_anamorphosis(v, std::span<const double>(w), json::read_number(*c.find("degree")));
    // Stops here on a size mismatch, since the loop below indexes both lists.
    ASSERT_EQ(a.coefficients.size(), want.size());
    // The brackets use the rational quantile approximation (relative error ~1e-9) instead of ndtri.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(a.coefficients[i], want[i], 1e-8) << i;
    // Cutoff recoveries of the quadrature coefficients, on the whole Gaussian line.
    HermiteAnamorphosis q{want, -4.0, 4.0, hermite_expansion_value(want, -4.0), hermite_expansion_value(want, 4.0)};
    auto zc = numbers(c, "cutoff_z"), metal = numbers(c, "metal"), tonnage = numbers(c, "tonnage");
    // The table uses the reference coefficients, not the fitted ones, so the looser 1e-8 error of
    // the fit cannot blur the 1e-9 checks on the recoveries.
    auto table = hermite_grade_tonnage(q, zc);
    for (std::size_t i = 0; i < zc.size(); ++i) {
        EXPECT_NEAR(table[i].tonnage, tonnage[i], 1e-9);
        EXPECT_NEAR(table[i].metal, metal[i], 1e-9);
        EXPECT_NEAR(table[i].benefit, table[i].metal - zc[i] * table[i].tonnage, 1e-15);
    }
}

TEST(Hermite, Errors) {
    std::vector<double> v = {1, 2}, w0 = {0, 0}, w1 = {1};
    expect_error([&] { fit_hermite_anamorphosis({}, std::nullopt, 3); }, "insufficient data: no values");
    expect_error([&] { fit_hermite_anamorphosis(v, std::nullopt, 0); }, "invalid parameters: degree must be ≥ 1");
    expect_error([&] { fit_hermite_anamorphosis(v, std::span<const double>(w1), 2); },
                 "invalid parameters: weights length mismatch");
    expect_error([&] { fit_hermite_anamorphosis(v, std::span<const double>(w0), 2); },
                 "invalid parameters: weights sum ≤ 0");
    std::vector<double> bad = {NAN, 1};
    expect_error([&] { fit_hermite_anamorphosis(bad, std::nullopt, 2); }, "invalid parameters: values must be finite");
}

}  // namespace
}  // namespace orvanta::transforms
