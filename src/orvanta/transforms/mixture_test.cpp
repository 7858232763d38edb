/*
 * Exercises the Gaussian mixture code at three levels: the conditional factor of one covariance,
 * evaluation and sampling with given parameters, and fitting from rows. Expected values come from
 * a JSON fixture, from arithmetic worked by hand, or from moments recomputed in the test. Two
 * helpers turn a fixture case into a mixture and its rows, and both the evaluation and the fit
 * test use them. NaN stands for a missing entry, so some tests feed partly or wholly missing rows.
 * Fits on one and eight threads must agree exactly, while comparison with the fixture allows a
 * tolerance.
 */
#include "orvanta/transforms/mixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

// ln(2π), the constant that each observed variable adds to −2 times a Gaussian log density.
constexpr double kLn2Pi = 1.8378770664093453;

// Replaces the storage of a d×d matrix with v, so v must hold d·d values. The matrices built here
// are symmetric, so row or column order makes no difference.
DenseMatrix matrix(std::size_t d, std::vector<double> v) {
    DenseMatrix m(d, d);
    m.data = std::move(v);
    return m;
}

// The dimension is taken from the first mean, so a case needs at least one mean, and the means
// must be read before the covariances, each a flat list of d·d numbers.
GaussianMixture mixture_from(const json::Value& c) {
    GaussianMixture m;
    m.proportions = numbers(c, "proportions");
    for (const auto& mu : c.find("means")->items()) m.means.push_back(json::read_number_list(mu));
    const std::size_t d = m.means[0].size();
    for (const auto& cv : c.find("covariances")->items()) m.covariances.push_back(matrix(d, json::read_number_list(cv)));
    return m;
}

std::vector<std::vector<double>> mixture_rows_of(const json::Value& c) {
    std::vector<std::vector<double>> rows;
    for (const auto& r : c.find("rows")->items()) rows.push_back(json::read_number_list(r));
    return rows;
}

// With variable 0 observed, the regression of variable 1 on it is 0.5 / 1 = 0.5, the variance left
// over is 2 − 0.5·0.5 = 1.75, and the log determinant of the observed block [1] is ln 1 = 0.
TEST(ConditionalFactor, WorkedTwoVariableCase) {
    DenseMatrix cov = matrix(2, {1, 0.5, 0.5, 2});
    auto f = conditional_factor(cov, {true, false});
    EXPECT_EQ(f.log_det, 0.0);
    EXPECT_EQ(f.regression(0, 0), 0.5);
    EXPECT_EQ(f.conditional_covariance(0, 0), 1.75);
    std::vector<double> mu = {0, 0}, x = {1, NAN};
    // The missing entry becomes its conditional mean, 0 + 0.5·(1 − 0) = 0.5; the observed one is
    // kept.
    EXPECT_EQ(complete_row(f, mu, x), (std::vector<double>{1, 0.5}));
    // One observed variable counts, with squared distance 1²/1 = 1 and log determinant 0, so the
    // constant appears once although the row has two entries.
    EXPECT_DOUBLE_EQ(observed_log_density(f, mu, x), -0.5 * (kLn2Pi + 1.0));

    // Only the observed block is factorised.
    DenseMatrix degenerate = matrix(2, {0, 0, 0, 1});
    // With both variables observed the block has determinant 0·1 = 0.
    expect_error([&] { conditional_factor(degenerate, {true, true}); },
                 "fitting failed: a component covariance is singular");
    // Observing the variable with variance 1 works: the other has regression 0/1 and conditional
    // variance 0, which is accepted because that block is not inverted.
    auto ok = conditional_factor(degenerate, {false, true});
    EXPECT_EQ(ok.regression(0, 0), 0.0);
    EXPECT_EQ(ok.conditional_covariance(0, 0), 0.0);
    // With nothing observed there is nothing to condition on: the full covariance comes back, and
    // the log density is 0, which stands for a factor of 1.
    auto none = conditional_factor(cov, {false, false});
    EXPECT_EQ(none.conditional_covariance, cov);
    EXPECT_EQ(observed_log_density(none, mu, x), 0.0);
}

TEST(Mixture, DensitiesAndPosteriorsAgainstScikitLearn) {
    const json::Value fx = testing::load_fixture("mixture.json");
    const json::Value& c = *fx.find("evaluation");
    GaussianMixture m = mixture_from(c);
    auto rows = mixture_rows_of(c);
    auto logd = numbers(c, "log_density"), pdf = numbers(c, "pdf");
    const auto& post = c.find("posterior")->items();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Log densities are compared absolutely, but the densities relatively, since a tiny
        // density would pass an absolute check whatever its digits.
        EXPECT_NEAR(evaluate_mixture_row(m, rows[i]).log_likelihood, logd[i], 1e-12);
        EXPECT_TRUE(testing::relative_close(mixture_pdf_row(m, rows[i]), pdf[i], 1e-12));
        auto p = mixture_component_probabilities(m, rows[i]);
        auto want = json::read_number_list(post[i]);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p[k], want[k], 1e-12);
    }
    // A row with no observed entry has the same log density, 0, under each component, so the
    // posterior falls back to the proportions.
    std::vector<double> gap = {NAN, NAN};
    auto p = mixture_component_probabilities(m, gap);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p[k], m.proportions[k], 1e-15);
    // The density needs finite entries, while the component probabilities accept NaN as missing
    // and reject a wrong length. The two messages differ for that reason.
    std::vector<double> short_row = {1.0}, nan_row = {1.0, NAN};
    expect_error([&] { mixture_pdf_row(m, short_row); }, "invalid parameters: rows must have 2 finite values");
    expect_error([&] { mixture_pdf_row(m, nan_row); }, "invalid parameters: rows must have 2 finite values");
    expect_error([&] { mixture_component_probabilities(m, short_row); }, "invalid parameters: rows must have 2 values");
    auto r = mixture_correlation(m);
    EXPECT_NEAR(r(0, 0), 1.0, 1e-15);
    EXPECT_EQ(r(0, 1), r(1, 0));
}

TEST(Mixture, FitMatchesScikitLearnFixedPoint) {
    const json::Value fx = testing::load_fixture("mixture.json");
    const json::Value& c = *fx.find("fit");
    auto rows = mixture_rows_of(c);
    GaussianMixture peer = mixture_from(c);
    // Rows, component count 3 and seed 7 stay fixed, so the thread count is the one thing that can
    // differ between calls.
    auto fit_with = [&](int threads) {
        return testing::in_arena(threads, [&] { return fit_gaussian_mixture(rows, std::nullopt, 3, 7); });
    };
    GaussianMixture m = fit_with(8);
    // Components come in start order; match them to the peer's by their first mean.
    std::vector<std::size_t> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return m.means[a][0] < m.means[b][0]; });
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t o = order[k];
        // The tolerances are far wider than the 1e-12 used for evaluation: given parameters have
        // one right density, whereas a fit need only land close to the peer's.
        EXPECT_NEAR(m.proportions[o], peer.proportions[k], 1e-5);
        for (std::size_t a = 0; a < 2; ++a) EXPECT_NEAR(m.means[o][a], peer.means[k][a], 1e-4);
        for (std::size_t a = 0; a < 4; ++a) EXPECT_NEAR(m.covariances[o].data[a], peer.covariances[k].data[a], 1e-4);
    }
    EXPECT_NEAR(m.log_likelihood, json::read_number(*c.find("log_likelihood")), 1e-3);
    const double n = static_cast<double>(rows.size());
    // Three components in two dimensions have 2 free proportions, 3·2 means and 3·3 distinct
    // covariance entries, which makes 17 parameters.
    EXPECT_DOUBLE_EQ(m.bic, std::log(n) * 17.0 - 2.0 * m.log_likelihood);
    // Bit-identical on one thread; rescaled weights give the same fit up to rounding.
    GaussianMixture one = fit_with(1);
    EXPECT_EQ(one.means, m.means);
    EXPECT_EQ(one.covariances, m.covariances);
    EXPECT_EQ(one.log_likelihood, m.log_likelihood);
    std::vector<double> w(rows.size(), 3.5);
    GaussianMixture weighted = fit_gaussian_mixture(rows, std::span<const double>(w), 3, 7);
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t a = 0; a < 2; ++a) EXPECT_NEAR(weighted.means[k][a], m.means[k][a], 1e-9);
}

// One component leaves the seed nothing to choose, so seeds 1 and 99 must give equal means. The
// fit then reduces to the weighted mean and covariance, recomputed below.
TEST(Mixture, OneComponentIsWeightedMomentsPlusRidge) {
    std::vector<std::vector<double>> rows = {{0, 1}, {2, 0}, {1, 3}, {4, 2}, {3, 3}};
    std::vector<double> w = {1, 2, 1, 0.5, 1.5};
    auto a = fit_gaussian_mixture(rows, std::span<const double>(w), 1, 1);
    auto b = fit_gaussian_mixture(rows, std::span<const double>(w), 1, 99);
    EXPECT_EQ(a.means, b.means);
    // The weights add up to 1 + 2 + 1 + 0.5 + 1.5 = 6, so the mean of the first variable is
    // 11.5/6.
    double W = 6.0, mx = 0, my = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        mx += w[i] * rows[i][0] / W;
        my += w[i] * rows[i][1] / W;
    }
    double cxx = 0, cxy = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        cxx += w[i] * (rows[i][0] - mx) * (rows[i][0] - mx) / W;
        cxy += w[i] * (rows[i][0] - mx) * (rows[i][1] - my) / W;
    }
    EXPECT_NEAR(a.means[0][0], mx, 1e-12);
    EXPECT_NEAR(a.means[0][1], my, 1e-12);
    // The ridge is one millionth of the variance and goes on the diagonal alone. With a variance
    // near 1.41 it is about 1.4e-6, well above the tolerance, so a missing ridge would fail here.
    EXPECT_NEAR(a.covariances[0](0, 0), cxx * (1 + 1e-6), 1e-12);
    EXPECT_NEAR(a.covariances[0](0, 1), cxy, 1e-12);
}

TEST(Mixture, MissingEntriesAndAllMissingRows) {
    random::Rng g(3);
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 200; ++i) {
        // The variance of y is 0.64 + 0.36 = 1, so the correlation of x and y is 0.8.
        double x = g.standard_normal(), y = 0.8 * x + 0.6 * g.standard_normal();
        rows.push_back({x, y});
    }
    // Forty rows lose y, and row 7, not a multiple of 5, loses both entries. That leaves 159
    // complete rows, hence the wide 0.08 margin on the correlation.
    for (int i = 0; i < 200; i += 5) rows[i][1] = NAN;
    rows[7] = {NAN, NAN};
    auto m = fit_gaussian_mixture(rows, std::nullopt, 1, 0);
    auto r = mixture_correlation(m);
    EXPECT_NEAR(r(0, 1), 0.8, 0.08);
    EXPECT_TRUE(std::isfinite(m.log_likelihood));
}

TEST(Mixture, Errors) {
    std::vector<std::vector<double>> ok = {{0, 1}, {1, 0}, {2, 2}, {3, 1}, {1, 5}, {2, 3}};
    std::vector<std::vector<double>> ragged = {{0, 1}, {1}}, inf = {{0, INFINITY}, {1, 2}};
    std::vector<std::vector<double>> lone = ok, flat = ok;
    for (auto& r : lone) r[1] = NAN;
    // Variable 1 now has a single value, one short of the two required.
    lone[0][1] = 1;
    for (auto& r : flat) r[0] = 4;
    // The tiny negative weight leaves the sum at 5, so the sign check alone can reject it.
    // Negative zero passes because −0.0 ≥ 0 holds.
    std::vector<double> wneg = {1, 1, 1, 1, 1, -1e-300}, wzero = {0, 0, 0, 0, 0, 0}, wmz = {1, 1, 1, 1, 1, -0.0};
    const std::string weights = "invalid parameters: weights must match rows, be ≥ 0 and sum > 0";
    expect_error([&] { fit_gaussian_mixture({}, std::nullopt, 1, 0); }, "invalid parameters: ragged/empty rows");
    expect_error([&] { fit_gaussian_mixture(ragged, std::nullopt, 1, 0); }, "invalid parameters: ragged/empty rows");
    expect_error([&] { fit_gaussian_mixture(inf, std::nullopt, 1, 0); }, "invalid parameters: infinite value");
    expect_error([&] { fit_gaussian_mixture(ok, std::nullopt, 0, 0); }, "invalid parameters: components must be ≥ 1");
    expect_error([&] { fit_gaussian_mixture(ok, std::span<const double>(wneg), 1, 0); }, weights);
    expect_error([&] { fit_gaussian_mixture(ok, std::span<const double>(wzero), 1, 0); }, weights);
    EXPECT_NO_THROW(fit_gaussian_mixture(ok, std::span<const double>(wmz), 1, 0));
    expect_error([&] { fit_gaussian_mixture(lone, std::nullopt, 1, 0); }, "insufficient data: variable 1 has < 2 values");
    expect_error([&] { fit_gaussian_mixture(flat, std::nullopt, 1, 0); }, "invalid parameters: variable 0 is constant");
    EXPECT_NO_THROW(fit_gaussian_mixture(ok, std::nullopt, 2, 0));  // n = k·(d+1)
    // Dropping one row gives 5, below the 2·(2+1) = 6 that just passed.
    std::vector<std::vector<double>> five(ok.begin(), ok.end() - 1);
    expect_error([&] { fit_gaussian_mixture(five, std::nullopt, 2, 0); },
                 "insufficient data: 5 rows are too few for 2 components");
}

TEST(KMeans, TiesAndIdenticalPoints) {
    std::vector<std::vector<double>> same(5, std::vector<double>{1.0, 2.0});
    std::vector<double> w(5, 1.0);
    // The generators start alike; h is advanced by hand to show how many draws the seeding took
    // from g, even where the points coincide.
    random::Rng g(1), h(1);
    auto a = kmeans_plus_plus(same, w, 3, g);
    EXPECT_EQ(a, std::vector<std::uint32_t>(5, 0));
    for (int i = 0; i < 3; ++i) h.next_u64();  // exactly k draws were taken
    EXPECT_EQ(g.next_u64(), h.next_u64());
    std::vector<std::vector<double>> pts = {{0.0}, {1.0}, {2.0}}, centers = {{0.0}, {2.0}};
    // The point 1.0 is at distance 1 from both centers and goes to the lower index.
    EXPECT_EQ(assign_to_nearest_center(pts, centers), (std::vector<std::uint32_t>{0, 0, 1}));
}

TEST(Mixture, OneVariableCdfQuantileAndSampling) {
    GaussianMixture unit{{1.0}, {{0.0}}, {matrix(1, {1.0})}, 0, 0};
    EXPECT_NEAR(mixture_pdf_row(unit, std::vector<double>{0.0}), 0.3989422804014327, 1e-16);
    EXPECT_EQ(mixture_cdf(unit, 0.0), 0.5);
    EXPECT_NEAR(mixture_quantile(unit, 0.975), 1.959963984540054, 1e-12);
    // Between two equal, far apart components the distribution function is almost flat at 0.5, so
    // the median is checked for its range and not for a value.
    GaussianMixture two{{0.5, 0.5}, {{-10.0}, {10.0}}, {matrix(1, {1.0}), matrix(1, {1.0})}, 0, 0};
    const double mid = mixture_quantile(two, 0.5);
    EXPECT_GT(mid, -10.0);
    EXPECT_LT(mid, 10.0);
    EXPECT_EQ(mixture_bounds(two).first, -INFINITY);

    // The second covariance has eigenvalues 3 and −1, so it is not a valid covariance, and its
    // sampling factor is expected to be zero.
    GaussianMixture m{{0.3, 0.7}, {{0.0, 0.0}, {5.0, 1.0}},
                      {matrix(2, {1.0, 0.0, 0.0, 1.0}), matrix(2, {1.0, 2.0, 2.0, 1.0})}, 0, 0};
    EXPECT_TRUE(sample_gaussian_mixture(m, 0, 1).empty());
    // With the same seed a shorter sample must be a prefix of a longer one.
    auto a = sample_gaussian_mixture(m, 300, 4), b = sample_gaussian_mixture(m, 10, 4);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
    int at_mean = 0;
    for (const auto& r : a) at_mean += r == std::vector<double>{5.0, 1.0};  // zero factor: the mean exactly
    // About 0.7·300 = 210 draws should come from the second component, so 150 leaves ample room.
    EXPECT_GT(at_mean, 150);
    auto f = mixture_sampling_factors(m.covariances);
    EXPECT_EQ(f[1], DenseMatrix(2, 2));
    // The identity matrix is its own factor.
    EXPECT_EQ(f[0], m.covariances[0]);
}

}  // namespace
}  // namespace orvanta::transforms
