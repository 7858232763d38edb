/*
 * Exercises the Box–Cox functions, the weighted mean and variance, and two corrections that shrink
 * variance about a kept mean. Box–Cox results are compared with a stored fixture and with values
 * simple enough to work by hand, while the corrections are judged by properties such as an
 * unchanged weighted mean. The error cases spell out the expected message, so changing a message
 * or the order of the checks can break them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/transforms/box_cox.hpp"
#include "orvanta/transforms/support.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using testing::numbers;

using W = std::optional<std::span<const double>>;

TEST(BoxCox, AgainstScipy) {
    const json::Value c = testing::load_fixture("box_cox.json");
    auto x = numbers(c, "values");
    for (double lam : {-1.3, 0.0, 0.5, 2.0}) {
        // The fixture stores its transforms under text keys, so a new λ in the loop needs its own
        // case here; otherwise it falls through to "-1.3".
        std::string key = lam == 0.0 ? "0.0" : lam == 0.5 ? "0.5" : lam == 2.0 ? "2.0" : "-1.3";
        auto want = json::read_number_list(*c.find("transforms")->find(key));
        auto got = box_cox_transform(x, lam);
        // The tolerance is absolute for expected values up to 1 in size and relative above that.
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i])));
    }
    auto lambdas = numbers(c, "lambdas");
    // Exact equality works because the fit returns one of the given candidates untouched, not a
    // computed number.
    EXPECT_EQ(fit_box_cox(x, lambdas), json::read_number(*c.find("chosen")));
}

TEST(BoxCox, SmallCasesAndErrors) {
    std::vector<double> x = {0.5, 2.0, 4.0};
    // 5e-10 lies under the 1e-9 cutoff and gives the plain logarithm; the next check shows that
    // the cutoff itself already uses the power formula.
    EXPECT_EQ(box_cox_transform(x, 5e-10)[1], std::log(2.0));
    EXPECT_NE(box_cox_transform(x, 1e-9)[1], std::log(2.0));
    EXPECT_EQ(box_cox_transform(x, 1.0), (std::vector<double>{-0.5, 1.0, 3.0}));
    // With λ = −1 the formula becomes 1 − 1/x, so 0.5, 2 and 4 give −1, 0.5 and 0.75.
    EXPECT_EQ(box_cox_transform(x, -1.0), (std::vector<double>{-1.0, 0.5, 0.75}));
    std::vector<double> one = {3.0}, cands = {-1, 0, 1}, flat = {2.0, 2.0};
    EXPECT_EQ(fit_box_cox(one, cands), -1.0);
    EXPECT_EQ(fit_box_cox(flat, cands), -1.0);
    std::vector<double> zero = {1.0, 0.0};
    expect_error([&] { box_cox_transform({}, 1.0); }, "insufficient data: no values");
    expect_error([&] { fit_box_cox(zero, cands); }, "invalid parameters: Box–Cox requires strictly positive values");
    // Both arguments are bad here: the empty candidate list must be reported before the samples
    // are looked at.
    expect_error([&] { fit_box_cox(zero, {}); }, "invalid parameters: no candidate lambdas");
}

TEST(Support, WeightedMeanVariance) {
    std::vector<double> v = {1, 2, 3, 4}, ones = {1, 1, 1, 1}, last = {0, 0, 0, 1};
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 sum to 5, and 5 / 4 = 1.25: the divisor is
    // the total weight, not n − 1.
    EXPECT_EQ(weighted_mean_variance(v, std::nullopt), std::make_pair(2.5, 1.25));
    EXPECT_EQ(weighted_mean_variance(v, W(ones)), std::make_pair(2.5, 1.25));
    EXPECT_EQ(weighted_mean_variance(v, W(last)), std::make_pair(4.0, 0.0));
    std::vector<double> two = {1, 2}, w00 = {0, 0}, wneg = {1, -1}, w3 = {1, 1, 1}, wnan = {1, NAN};
    expect_error([&] { weighted_mean_variance(two, W(w00)); }, "invalid parameters: weights sum ≤ 0");
    expect_error([&] { weighted_mean_variance(two, W(wneg)); }, "invalid parameters: weights must be ≥ 0");
    expect_error([&] { weighted_mean_variance(two, W(wnan)); }, "invalid parameters: weights must be ≥ 0");
    expect_error([&] { weighted_mean_variance(v, W(w3)); }, "invalid parameters: weights length mismatch");
    expect_error([&] { weighted_mean_variance({}, std::nullopt); }, "insufficient data: no values");
}

TEST(Support, Corrections) {
    std::vector<double> v = {0, 10};
    // A variance factor of 0.25 scales deviations by its square root, 0.5, so 0 and 10 move to 5 ±
    // 2.5.
    EXPECT_EQ(affine_support_correction(v, std::nullopt, 0.25), (std::vector<double>{2.5, 7.5}));
    EXPECT_EQ(affine_support_correction(v, std::nullopt, 0.0), (std::vector<double>{5.0, 5.0}));
    EXPECT_NO_THROW(affine_support_correction(v, std::nullopt, -0.0));
    struct Bad { double f; const char* shown; };
    // The message prints the rejected number without an exponent or a needless ".0", even for
    // −1e-20.
    for (auto [f, shown] : {Bad{1.5, "1.5"}, Bad{2.0, "2"}, Bad{NAN, "NaN"}, Bad{-INFINITY, "-inf"}, Bad{-1e-20, "-0.00000000000000000001"}})
        expect_error([&, &f = f] { indirect_lognormal_support_correction(v, std::nullopt, f); },
                     std::string("invalid parameters: variance reduction factor must be in [0, 1], got ") + shown);

    std::vector<double> g = {0.0, 0.5, 1.2, 3.0, 9.0}, w = {1, 2, 1, 0.5, 0.25};
    for (double f : {0.0, 0.3, 0.7, 1.0}) {
        auto out = indirect_lognormal_support_correction(g, W(w), f);
        const double before = weighted_mean_variance(g, W(w)).first;
        const auto [after, var] = weighted_mean_variance(out, W(w));
        EXPECT_NEAR(after, before, 1e-12);
        // Zeros stay exactly zero for a positive factor; at factor 0 every value collapses to the
        // mean, so this cannot hold there.
        if (f > 0) {
            EXPECT_EQ(out[0], 0.0);
        }
        if (f == 1.0) {
            for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(out[i], g[i], 1e-12);
        }
        if (f == 0.0) {
            EXPECT_NEAR(var, 0.0, 1e-24);
        }
    }
    std::vector<double> flat = {2, 2, 2}, neg = {1, -1, 3}, zeros = {0, 0};
    EXPECT_EQ(indirect_lognormal_support_correction(flat, std::nullopt, 0.5), flat);
    const std::string msg =
        "invalid parameters: indirect lognormal correction requires non-negative values with a positive mean";
    expect_error([&] { indirect_lognormal_support_correction(neg, std::nullopt, 0.5); }, msg);
    expect_error([&] { indirect_lognormal_support_correction(zeros, std::nullopt, 0.5); }, msg);
}

}  // namespace
}  // namespace orvanta::transforms
