/*
 * Checks the weighted kernel density from fit to density, distribution function, quantile and
 * sampling. Reference values come from a fixture file, from hand-worked bandwidths and from
 * identities such as a total mass of 1. The batch density, which may leave out distant kernels, is
 * held to the exact bits of the one-point call on both of its code paths. The last tests cover
 * seeded sampling inside bounds and the messages for refused input.
 */
#include "orvanta/transforms/kernel_density.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;
using testing::relative_close;

const Bandwidth kSilverman{Bandwidth::Kind::Silverman, 0.0};
const Bandwidth kScott{Bandwidth::Kind::Scott, 0.0};

TEST(KernelDensity, AgainstScikitLearnAndBrentq) {
    const json::Value cases = testing::load_fixture("kernel_density.json");
    for (const json::Value& c : cases.items()) {
        const bool log = json::read_bool(*c.find("log"));
        auto v = numbers(c, "values"), w = numbers(c, "weights");
        // No bounds are given, so no kernel is reflected and the fixture is compared with the
        // plain weighted sum of Gaussians.
        auto kd = fit_kernel_density(v, std::span<const double>(w), kSilverman, std::nullopt, std::nullopt, log);
        EXPECT_TRUE(relative_close(kd.bandwidth, json::read_number(*c.find("bandwidth")), 1e-13));
        auto xs = numbers(c, "x"), pdf = numbers(c, "pdf"), cdf = numbers(c, "cdf");
        for (std::size_t i = 0; i < xs.size(); ++i) {
            EXPECT_NEAR(kernel_density_pdf(kd, xs[i]), pdf[i], 1e-12) << log << " x=" << xs[i];
            EXPECT_NEAR(kernel_density_cdf(kd, xs[i]), cdf[i], 1e-13) << log << " x=" << xs[i];
        }
        auto ps = numbers(c, "p"), qs = numbers(c, "quantile");
        // The quantile comes from bisection that halves its bracket until no double lies between
        // the ends, hence a relative tolerance rather than exact equality.
        for (std::size_t i = 0; i < ps.size(); ++i)
            EXPECT_TRUE(relative_close(kernel_density_quantile(kd, ps[i]), qs[i], 1e-11)) << log << " p=" << ps[i];
    }
}

TEST(KernelDensity, WorkedBandwidthAndConstantData) {
    std::vector<double> v = {1, 2, 3, 4};
    auto kd = fit_kernel_density(v, std::nullopt, kSilverman, std::nullopt, std::nullopt, false);
    // The quartile spread gives (3.5 − 1.5) / 1.34 ≈ 1.49, more than the standard deviation √1.25
    // ≈ 1.12, so the Silverman rule takes the latter. The width is about 0.76.
    EXPECT_DOUBLE_EQ(kd.bandwidth, std::pow(4.0, -0.2) * 0.9 * std::sqrt(1.25));
    std::vector<double> w = {0.25, 0.25, 0.25, 0.25};
    // Equal weights put the midpoints at 0.125, 0.375, 0.625 and 0.875. So 0.25 falls halfway
    // between the first two values and 0.75 halfway between the last two.
    EXPECT_EQ(weighted_midpoint_quantile(v, w, 0.25), 1.5);
    EXPECT_EQ(weighted_midpoint_quantile(v, w, 0.75), 3.5);

    // With no spread both rules yield a width of 0, which is refused. A given width never looks at
    // the spread, so the same data are accepted below.
    std::vector<double> same = {2, 2};
    for (auto b : {kSilverman, kScott})
        expect_error([&] { fit_kernel_density(same, std::nullopt, b, std::nullopt, std::nullopt, false); },
                     "invalid parameters: the bandwidth must be positive; are the values constant?");
    auto given = fit_kernel_density(same, std::nullopt, {Bandwidth::Kind::Given, 0.5}, std::nullopt, std::nullopt, false);
    EXPECT_EQ(given.bandwidth, 0.5);
}

TEST(KernelDensity, BoundsReflectAndLogMode) {
    std::vector<double> v = {0.0, 0.2, 0.5, 1.5, 3.0};
    // The value 0.0 sits exactly on the lower bound, which is allowed. Each kernel and its mirror
    // image at −c add up to 2 over the whole line and to 1 below 0, so the mass left to divide by
    // is 1.
    auto kd = fit_kernel_density(v, std::nullopt, kScott, 0.0, std::nullopt, false);
    EXPECT_EQ(kernel_density_pdf(kd, -1.0), 0.0);
    // Exact equality holds because the raw sum at the bound is subtracted from itself.
    EXPECT_EQ(kernel_density_cdf(kd, 0.0), 0.0);
    EXPECT_NEAR(kernel_density_cdf(kd, 1e9), 1.0, 1e-15);
    // The density integrates to 1 over [0, ∞) (trapezoid rule on a fine grid).
    double integral = 0.0, step = 1e-3;
    // The largest center is 3 and the width about 0.85, so stopping at 20 cuts off only a
    // negligible tail.
    for (double x = 0.0; x < 20.0; x += step)
        integral += 0.5 * step * (kernel_density_pdf(kd, x) + kernel_density_pdf(kd, x + step));
    EXPECT_NEAR(integral, 1.0, 1e-6);
    EXPECT_NEAR(kernel_density_cdf(kd, kernel_density_quantile(kd, 0.3)), 0.3, 1e-12);

    std::vector<double> pos = {0.5, 1, 2, 4};
    // A lower bound of 0 becomes ln 0 = −∞ in kernel space, so it counts as no bound and nothing
    // is reflected. Mapping it back with exp gives 0 again.
    auto lg = fit_kernel_density(pos, std::nullopt, kScott, 0.0, std::nullopt, true);
    EXPECT_EQ(lg.bounds.first, -INFINITY);
    EXPECT_EQ(kernel_density_bounds(lg), std::make_pair(0.0, double(INFINITY)));
    // The two functions treat NaN differently: the distribution function passes it on, while the
    // density is 0 wherever the point has no finite place in kernel space.
    EXPECT_TRUE(std::isnan(kernel_density_cdf(lg, NAN)));
    EXPECT_EQ(kernel_density_pdf(lg, NAN), 0.0);
    EXPECT_EQ(kernel_density_pdf(kd, INFINITY), 0.0);
}

// The densities of many points at once are those of the one-point call, to the bit: kernels far past a
// point are left out only where they cannot move its sum, on every form a density takes.
TEST(KernelDensity, DensitiesOfManyPointsAreTheOnePointBits) {
    // A small generator with wrapping 64-bit arithmetic. Dropping 11 bits leaves 53, the precision
    // of a double, so the results lie in [0, 1).
    std::uint64_t state = 3;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    std::vector<double> values(1500), weights(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A skewed positive sample with a far cluster, so that sums span many binades.
        values[i] = i % 50 == 0 ? 40.0 + next() : std::exp(2.0 * next() - 1.0) + 0.01;
        // Zero weights matter because the early stop relies on the largest weight still to come,
        // not on the current one.
        weights[i] = i % 7 == 0 ? 0.0 : 0.5 + next();
    }
    std::vector<double> points;
    for (int k = -400; k <= 1200; ++k) points.push_back(k / 20.0);
    // Adds both zeros, extreme magnitudes, and points exactly on a value of the near cluster
    // (index 3) and of the far one (index 50).
    points.insert(points.end(), {0.0, -0.0, 1e-300, 1e300, values[3], values[50]});
    struct Case {
        bool weighted;
        std::optional<double> lower, upper;
        bool log;
        Bandwidth width;
    };
    // The case with an upper bound of 60 fails the precondition of the early stop and goes through
    // the one-point function. The others start on the shortened path, with and without reflection,
    // weights and log mode.
    const Case cases[] = {{false, std::nullopt, std::nullopt, false, kSilverman},
                          {true, std::nullopt, std::nullopt, false, kScott},
                          {true, 0.0, std::nullopt, false, kSilverman},
                          {false, 0.005, std::nullopt, false, {Bandwidth::Kind::Given, 0.003}},
                          {true, 0.0, 60.0, false, kSilverman},
                          {false, std::nullopt, std::nullopt, true, kSilverman},
                          {true, 0.005, std::nullopt, true, kScott}};
    for (const Case& c : cases) {
        std::optional<std::span<const double>> w;
        if (c.weighted) w = std::span<const double>(weights);
        KernelDensity kd = fit_kernel_density(values, w, c.width, c.lower, c.upper, c.log);
        // Points some 37 widths outside the near cluster, where its terms and the sums cross into the
        // subnormal range.
        std::vector<double> at = points;
        // Every 50th of the 1500 values is in the far cluster, 30 in all, so the last near center
        // is at index 1500 − 31 = 1469. Both ends must be read before the swap below breaks the
        // order.
        const double near_lo = kd.centers.front(), near_hi = kd.centers[kd.centers.size() - 31];
        // The edge kernel's term exp(−u²/2) falls below 2^-1000 between 37.2 and 37.3, turns
        // subnormal between 37.5 and 37.7, and is 0 at 38.7. The steps thus straddle each
        // threshold where the rounding argument changes.
        for (double u : {36.0, 36.9, 37.2, 37.3, 37.5, 37.7, 38.0, 38.4, 38.7}) {
            const double far[] = {near_lo - u * kd.bandwidth, near_hi + u * kd.bandwidth};
            // These points are laid out in kernel space, but the density takes data values, so log
            // mode needs exp first.
            for (double t : far) at.push_back(c.log ? std::exp(t) : t);
        }
        for (int form = 0; form < 2; ++form) {
            // The second form: centers out of order, as a hand-written state may hold them.
            if (form == 1) std::swap(kd.centers[10], kd.centers[900]);
            // The batch call overwrites its input, so it works on a copy and the points remain for
            // the one-point calls.
            std::vector<double> many = at;
            kernel_density_pdf_each(kd, many);
            for (std::size_t k = 0; k < at.size(); ++k)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(many[k]), std::bit_cast<std::uint64_t>(kernel_density_pdf(kd, at[k])))
                    << c.weighted << c.log << form << " at " << at[k];
        }
    }
}

TEST(KernelDensity, SamplingIsSeededAndBounded) {
    std::vector<double> v = {0.1, 0.4, 0.5, 0.9, 2.0};
    // With both bounds finite, each draw picks the kernel or one of its two mirror images, and
    // draws outside [0, 2.5] are thrown away and repeated.
    auto kd = fit_kernel_density(v, std::nullopt, kScott, 0.0, 2.5, false);
    auto a = sample_kernel_density(kd, 500, 9), b = sample_kernel_density(kd, 500, 9);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, sample_kernel_density(kd, 500, 10));
    for (double x : a) {
        EXPECT_GE(x, 0.0);
        EXPECT_LE(x, 2.5);
    }
    // A kernel far wider than the bounded interval: nearly every draw falls outside.
    auto wide = fit_kernel_density(v, std::nullopt, {Bandwidth::Kind::Given, 1e12}, 0.0, 2.5, false);
    // A draw lands inside with a chance of about 1e-12. For 10 samples the limit is 1000 · 10 +
    // 1e6 = 1,010,000 rejections, so the loop ends with an error instead of running on.
    expect_error([&] { sample_kernel_density(wide, 10, 1); },
                 "fitting failed: bounds reject nearly every draw; use a narrower bandwidth");
}

TEST(KernelDensity, Errors) {
    std::vector<double> v = {1, 2, 3};
    auto fit = [&](std::span<const double> values, std::optional<std::span<const double>> w, std::optional<double> lo,
                   std::optional<double> hi, bool log) { fit_kernel_density(values, w, kScott, lo, hi, log); };
    // The weights in wneg sum to 1, so only the sign check can refuse them. The -0.0 in wz is not
    // below zero and must pass.
    std::vector<double> one = {1}, inf = {1, INFINITY}, w00 = {0, 0, 0}, wneg = {1, -1, 1}, wz = {-0.0, 1, 1};
    std::vector<double> neg = {-1, 2};
    expect_error([&] { fit(one, std::nullopt, std::nullopt, std::nullopt, false); }, "insufficient data: fewer than 2 values");
    expect_error([&] { fit(inf, std::nullopt, std::nullopt, std::nullopt, false); }, "invalid parameters: values must be finite");
    for (auto* w : {&w00, &wneg})
        expect_error([&] { fit(v, std::span<const double>(*w), std::nullopt, std::nullopt, false); },
                     "invalid parameters: weights must match values, be ≥ 0 and sum > 0");
    EXPECT_NO_THROW(fit(v, std::span<const double>(wz), std::nullopt, std::nullopt, false));
    // Equal bounds leave an empty range and are refused. A NaN bound gets the same message through
    // a test of its own, since comparisons with NaN are false.
    expect_error([&] { fit(v, std::nullopt, 3.0, 3.0, false); }, "invalid parameters: lower must be below upper");
    expect_error([&] { fit(v, std::nullopt, NAN, std::nullopt, false); }, "invalid parameters: lower must be below upper");
    expect_error([&] { fit(v, std::nullopt, 1.5, std::nullopt, false); },
                 "invalid parameters: values must lie within lower and upper");
    // Both bounds are inclusive: 1 and 3 are the smallest and largest values.
    EXPECT_NO_THROW(fit(v, std::nullopt, 1.0, 3.0, false));
    expect_error([&] { fit(neg, std::nullopt, std::nullopt, std::nullopt, true); },
                 "invalid parameters: log space needs positive values");
}

}  // namespace
}  // namespace orvanta::transforms
