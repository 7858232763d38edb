/*
 * Checks the polynomial and kernel trends against stored reference results, small cases worked by
 * hand, and refused input. The polynomial tests fit first and then evaluate the returned
 * coefficients; the kernel tests fit, which picks a bandwidth by leave-one-out score, and then
 * evaluate the fitted trend at targets. Two further tests push the weights to the ends of the
 * floating-point range, where a plain sum would overflow or vanish. Exact comparisons are used
 * where the arithmetic must agree bit for bit, and tolerances elsewhere.
 */
#include "orvanta/transforms/detrend.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

// Each row must hold at least three numbers, since the first three are read without a size check.
std::vector<Point3> points(const json::Value& v) {
    std::vector<Point3> out;
    for (const auto& p : v.items()) {
        auto x = json::read_number_list(p);
        out.push_back({x[0], x[1], x[2]});
    }
    return out;
}

TEST(PolynomialTrend, AgainstLstsq) {
    const json::Value c = testing::load_fixture("trends.json");
    auto xyz = points(*c.find("coords"));
    auto v = numbers(c, "values"), want = numbers(c, "coeffs");
    auto [trend, residuals] = fit_polynomial_trend(xyz, v, 2);
    // Coefficients follow the basis order 1, x, y, z, x², y², z², xy, xz, yz. The tolerance is
    // relative for large coefficients and absolute, 1e-9, for those below 1 in magnitude.
    for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(trend.coeffs[k], want[k], 1e-9 * std::max(1.0, std::fabs(want[k]))) << k;
    // Exact equality holds because the fit computes its residuals with this same evaluation
    // function.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(residuals[i], v[i] - evaluate_polynomial_trend(trend, xyz[i]));
}

TEST(PolynomialTrend, SmallCasesAndEvaluation) {
    // Ten points, the minimum for degree 2, with z = 0 throughout. That leaves the z, z², xz and
    // yz columns of the matrix zero.
    std::vector<Point3> xyz = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0},
                               {0, 2, 0}, {2, 2, 0}, {3, 1, 0}, {1, 3, 0}, {3, 3, 0}};
    std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto mean = fit_polynomial_trend(xyz, v, 0).first;
    EXPECT_NEAR(mean.coeffs[0], 5.5, 1e-12);
    // The zero columns give singular values under the fit's 1e-12 cut-off. Their components are
    // set to 0 instead of being divided by almost nothing, which yields the smallest solution and
    // so no weight on z.
    auto quad = fit_polynomial_trend(xyz, v, 2).first;  // planar data: z terms get zero coefficients
    EXPECT_NEAR(quad.coeffs[3], 0.0, 1e-15);
    EXPECT_NEAR(quad.coeffs[6], 0.0, 1e-15);
    EXPECT_NEAR(quad.coeffs[8], 0.0, 1e-15);
    std::vector<Point3> three(xyz.begin(), xyz.begin() + 3);
    std::vector<double> v3(v.begin(), v.begin() + 3);
    expect_error([&] { fit_polynomial_trend(three, v3, 1); }, "insufficient data: need ≥ 4 samples for degree 1");
    // Three samples are also too few for degree 3, so this message shows that the degree is
    // checked before the count.
    expect_error([&] { fit_polynomial_trend(three, v3, 3); }, "invalid parameters: degree must be 0, 1, or 2");
    // Three coordinates against ten values: the lengths are compared before anything else.
    expect_error([&] { fit_polynomial_trend(three, v, 0); }, "invalid parameters: length mismatch");
    auto holed = xyz;
    holed[2][1] = NAN;
    expect_error([&] { fit_polynomial_trend(holed, v, 1); },
                 "fitting failed: SVD solve failed: the coordinates are not finite");
    // Evaluation: shorter or longer coefficient lists, an empty one gives −0, degrees above 2 are quadratic.
    EXPECT_TRUE(std::signbit(evaluate_polynomial_trend(Trend{1, {}}, {1, 2, 3})));
    // Only the common length of basis and coefficients is summed: 1 * 1 + 2 * 3 = 7, with y and z
    // left out.
    EXPECT_EQ(evaluate_polynomial_trend(Trend{1, {1, 2}}, {3, 5, 7}), 7.0);
    // The degree 0 basis has one entry, so the two nines are ignored.
    EXPECT_EQ(evaluate_polynomial_trend(Trend{0, {4, 9, 9}}, {3, 5, 7}), 4.0);
    // The fifth quadratic term is x², here 3 * 3 = 9.
    EXPECT_EQ(evaluate_polynomial_trend(Trend{5, {0, 0, 0, 0, 1}}, {3, 5, 7}), 9.0);
}

TEST(KernelTrend, AgainstNumpyNadarayaWatson) {
    const json::Value c = testing::load_fixture("trends.json");
    auto xyz = points(*c.find("coords"));
    std::vector<std::vector<double>> rows;
    for (const auto& r : c.find("rows")->items()) rows.push_back(json::read_number_list(r));
    auto w = numbers(c, "weights"), bws = numbers(c, "bandwidths"), scores = numbers(c, "scores");
    auto rot = numbers(c, "rotation"), rat = numbers(c, "ratios");
    // The thread count is the only thing that varies between calls, so the results can be compared
    // exactly.
    auto fit = [&](int threads) {
        return testing::in_arena(threads, [&] {
            return fit_kernel_trend(xyz, rows, std::span<const double>(w), bws, {rot[0], rot[1], rot[2]},
                                    {rat[0], rat[1]});
        });
    };
    KernelTrend t = fit(8);
    for (std::size_t b = 0; b < bws.size(); ++b) EXPECT_NEAR(t.scores[b], scores[b], 1e-10 * scores[b]);
    EXPECT_EQ(t.bandwidth, json::read_number(*c.find("chosen")));
    // Each leave-one-out term is written to its own slot and the slots are added serially in index
    // order, so the thread count cannot change the rounding.
    EXPECT_EQ(fit(1).scores, t.scores);
    auto targets = points(*c.find("targets"));
    auto got = evaluate_kernel_trend(t, targets);
    const auto& want = c.find("predictions")->items();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // A null prediction marks a target where no sample of positive weight lies within four
        // bandwidths; the evaluation returns an empty optional there.
        ASSERT_EQ(got[i].has_value(), !want[i].is_null()) << i;
        if (!got[i]) continue;
        auto wv = json::read_number_list(want[i]);
        for (std::size_t k = 0; k < wv.size(); ++k) EXPECT_NEAR((*got[i])[k], wv[k], 1e-10 * std::max(1.0, std::fabs(wv[k])));
    }
}

TEST(KernelTrend, AnisotropyOneSampleAndErrors) {
    // Ratios 0.5: 3h along the semi-major axis (x at zero angles) lies outside, along the major (y) inside.
    std::vector<Point3> xyz = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
    std::vector<std::vector<double>> rows = {{1.0}, {5.0}, {9.0}};
    KernelTrend t = fit_kernel_trend(xyz, rows, std::nullopt, std::vector<double>{1.0}, {0, 0, 0}, {0.5, 0.5});
    KernelSearchFrame frame = build_kernel_search_frame(xyz, {0, 0, 0}, {0.5, 0.5});
    std::vector<double> w = {1, 1, 0};
    auto only = kernel_smooth_at(frame, frame.transform({3, 0, 0}), 1.0, rows, w, 1);
    EXPECT_FALSE(only.has_value());  // sample 0 is 6h away in transformed space, sample 2 weighs 0
    // With sample 2 left out, only sample 0 is within 4h: it lies 3h away along the major axis,
    // while sample 1 is sqrt(3² + 6²), about 6.7h, away. The average of one row is that row, hence
    // exactly 1.
    auto near = kernel_smooth_at(frame, frame.transform({0, 3, 0}), 1.0, rows, std::vector<double>{1, 1, 1}, 2);
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ((*near)[0], 1.0);

    std::vector<Point3> one = {{1, 2, 3}};
    std::vector<std::vector<double>> r1 = {{4.0, 5.0}};
    // Leaving out the only sample leaves no estimate, so the score falls back to the global mean,
    // which is the sample itself: zero error for both bandwidths. A later candidate must score
    // strictly lower to win, so the tie keeps the first, 3.
    KernelTrend single = fit_kernel_trend(one, r1, std::nullopt, std::vector<double>{3.0, 1.0}, {0, 0, 0}, {1, 1});
    EXPECT_EQ(single.scores, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(single.bandwidth, 3.0);

    KernelTrend broken = t;
    broken.weights.pop_back();
    expect_error([&] { evaluate_kernel_trend(broken, xyz); },
                 "invalid parameters: a kernel trend needs one row of values and one weight per location");
    // Starts again from the valid trend, so that the uneven row is the only defect.
    broken = t;
    broken.values[1].clear();
    expect_error([&] { evaluate_kernel_trend(broken, xyz); },
                 "invalid parameters: a kernel trend needs one row of values and one weight per location");

    auto fit = [&](std::span<const Point3> c, std::span<const std::vector<double>> v,
                   std::optional<std::span<const double>> wt, std::vector<double> bw, std::array<double, 3> rot,
                   std::array<double, 2> rat) { fit_kernel_trend(c, v, wt, bw, rot, rat); };
    std::vector<std::vector<double>> ragged = {{1.0}, {2.0, 3.0}, {4.0}}, nan = {{1.0}, {NAN}, {2.0}};
    std::vector<double> w00 = {0, 0, 0}, w2 = {1, 1};
    expect_error([&] { fit({}, {}, std::nullopt, {1}, {0, 0, 0}, {1, 1}); }, "insufficient data: no samples");
    expect_error([&] { fit(xyz, rows, std::span<const double>(w2), {1}, {0, 0, 0}, {1, 1}); },
                 "invalid parameters: one row of values and one weight per sample");
    for (auto* bad : {&ragged, &nan})
        expect_error([&] { fit(xyz, *bad, std::nullopt, {1}, {0, 0, 0}, {1, 1}); },
                     "invalid parameters: values must be finite, as many per sample");
    expect_error([&] { fit(xyz, rows, std::span<const double>(w00), {1}, {0, 0, 0}, {1, 1}); },
                 "invalid parameters: weights must be finite, non-negative and not all zero");
    // One bad candidate refuses the whole list, as {1, 0} shows, and an empty list gets the same
    // message.
    for (auto bw : {std::vector<double>{}, std::vector<double>{1, 0}, std::vector<double>{NAN}})
        expect_error([&] { fit(xyz, rows, std::nullopt, bw, {0, 0, 0}, {1, 1}); },
                     "invalid parameters: bandwidths must be positive");
    expect_error([&] { fit(xyz, rows, std::nullopt, {1}, {0, NAN, 0}, {1, 1}); },
                 "invalid parameters: ratios must be positive and angles finite");
    // The search frame divides by the ratios, so a zero must be refused before it is built.
    expect_error([&] { fit(xyz, rows, std::nullopt, {1}, {0, 0, 0}, {1, 0}); },
                 "invalid parameters: ratios must be positive and angles finite");
}

TEST(KernelTrend, WeightsNearEitherEndOfTheRangeKeepTheirRatios) {
    // Samples on a line with a trend and noise; weights varying by sample.
    std::vector<Point3> xyz;
    std::vector<std::vector<double>> rows;
    std::vector<double> w;
    for (int i = 0; i < 30; ++i) {
        xyz.push_back({1.7 * i, 0.3 * (i % 4), 0});
        rows.push_back({0.2 * i + std::sin(3.1 * i)});
        w.push_back(1.0 + (i % 5) * 0.25);
    }
    const std::vector<double> bandwidths = {2.0, 5.0, 20.0};
    // Fits with the weights multiplied by the factor, then evaluates at the samples themselves.
    auto run = [&](double factor) {
        std::vector<double> scaled(w);
        for (double& x : scaled) x *= factor;
        KernelTrend t = fit_kernel_trend(xyz, rows, std::span<const double>(scaled), bandwidths, {0, 0, 0}, {1, 1});
        return std::pair{t, evaluate_kernel_trend(t, xyz)};
    };
    const auto [plain, at_plain] = run(1.0);
    // Down to the subnormals, where these weights are still exact: their products would round there.
    for (double factor : {0x1p900, 0x1p1020, 1e308 / 2.0, 0x1p-1000, 0x1p-1070}) {
        // The weights add up to 45, so at 2^1020 their plain sum would exceed the largest double,
        // about 2^1024. At 2^-1070 the weights are whole multiples of the smallest subnormal,
        // 2^-1074: 1.25 becomes 20 of them.
        const auto [big, at_big] = run(factor);
        for (std::size_t i = 0; i < at_big.size(); ++i) {
            ASSERT_TRUE(at_big[i].has_value()) << factor;
            EXPECT_TRUE(std::isfinite((*at_big[i])[0])) << factor;
            // A power of two changes no bit of a ratio of sums; another factor only rounds differently.
            if (factor != 1e308 / 2.0) EXPECT_EQ(*at_big[i], *at_plain[i]) << factor;
            else EXPECT_NEAR((*at_big[i])[0], (*at_plain[i])[0], 1e-12);
        }
        // The score's weights are rescaled so the largest lies in [1, 2), which cancels a power of
        // two exactly.
        if (factor != 1e308 / 2.0) EXPECT_EQ(big.scores, plain.scores);
        EXPECT_EQ(big.bandwidth, plain.bandwidth);
        // The trend keeps the weights as given.
        EXPECT_EQ(big.weights[1], w[1] * factor);
    }
}

TEST(KernelTrend, WeightsFarApartGiveFiniteTrendsWhereOnlyTheSmallReach) {
    // Ten samples on a line; the first weighs 1e200 and reaches none of the last three, which only
    // samples weighing 1e-200 (or the smallest subnormal) reach.
    std::vector<Point3> xyz;
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 10; ++i) {
        xyz.push_back({10.0 * i, 0, 0});
        rows.push_back({std::sin(1.0 * i)});
    }
    // Kernels are cut off at four bandwidths, 60 here, so the sample at 0 cannot reach those at
    // 70, 80 and 90.
    const std::vector<double> one_width = {15.0};
    std::vector<double> even(10, 1.0);
    // The reference drops the heavy sample and weighs the others alike. Where that sample is out
    // of reach, both fits must agree.
    even[0] = 0.0;
    const KernelTrend alike = fit_kernel_trend(xyz, rows, std::span<const double>(even), one_width, {0, 0, 0}, {1, 1});
    const auto at_alike = evaluate_kernel_trend(alike, xyz);
    for (double small : {1e-200, 4.9e-324}) {
        std::vector<double> w(10, small);
        w[0] = 1e200;
        const KernelTrend t = fit_kernel_trend(xyz, rows, std::span<const double>(w), one_width, {0, 0, 0}, {1, 1});
        // Scaled by the largest weight, the small ones underflow to zero in the score's sums. The
        // score then rests on sample 0 alone, whose own estimate comes from its lightly weighted
        // neighbours.
        EXPECT_TRUE(std::isfinite(t.scores[0])) << small;
        const auto at = evaluate_kernel_trend(t, xyz);
        for (std::size_t i = 0; i < at.size(); ++i) {
            // Each estimate scales by the largest weight within its own reach. With a global scale
            // the small weights would vanish, and samples 7 to 9 would get no value.
            ASSERT_TRUE(at[i].has_value()) << small << " " << i;
            EXPECT_TRUE(std::isfinite((*at[i])[0])) << small << " " << i;
        }
        // Equal weights among the samples that reach: the trend of equal weights there.
        for (std::size_t i = 7; i < 10; ++i) EXPECT_NEAR((*at[i])[0], (*at_alike[i])[0], 1e-15) << small << " " << i;
    }
}

}  // namespace
}  // namespace orvanta::transforms
