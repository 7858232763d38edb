/*
 * Tests the projection-pursuit transform from its parts up to whole fits. The random stream, the
 * index and the table lookup are compared with known numbers, and a tiny hand-written model
 * isolates the application of one step. Fits on synthetic skewed rows are then judged by their
 * statistics, their inverses and their repeatability. The last tests pin the error messages and
 * the JSON forms.
 */
#include "orvanta/transforms/ppmt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;

// Skewed, dependent rows: a lognormal, its noisy square and a bimodal third variable.
Rows skewed_rows(std::size_t n, std::uint64_t seed) {
    random::Rng rng(seed);
    Rows rows;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::exp(rng.standard_normal());
        // The dependence on a is curved. Whitening removes only linear correlation, so the fitted
        // steps have real work left.
        const double b = a * a + 0.3 * rng.standard_normal();
        const double c = (rng.unit53() < 0.3 ? -2.0 : 1.5) + 0.4 * rng.standard_normal() + 0.2 * a;
        rows.push_back({a, b, c});
    }
    return rows;
}

// The tolerance is absolute near zero and relative for large values: at b = 50 and tol = 1e-10 it
// is 5.1e-9. The size assertion returns from this helper before a missing row could be indexed.
void ppmt_expect_rows_near(const Rows& a, const Rows& b, double tol) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[i].size(); ++j)
            EXPECT_NEAR(a[i][j], b[i][j], tol * (1 + std::abs(b[i][j]))) << i << "," << j;
}

TEST(Ppmt, StreamAndIndex) {
    PpmtStream s(0);
    // Exact comparison works because the state is integer arithmetic and the scaling is by a power
    // of two. The second stream has the same seed, so its Gaussians are the quantiles of these two
    // uniforms.
    EXPECT_EQ(s.next_unit(), 0.17545975040345757);
    EXPECT_EQ(s.next_unit(), 0.6660226166951395);
    PpmtStream g(0);
    EXPECT_NEAR(g.next_gaussian(), -0.932807, 1e-6);
    EXPECT_NEAR(g.next_gaussian(), 0.428957, 1e-6);
    const double p[] = {0, 0, 0, 1};
    // The mean is 1/4 and the variance 3/16, so skewness² is 4/3 and excess kurtosis is −2/3. That
    // gives 1/9 + 1/108 = 13/108.
    EXPECT_NEAR(projection_index(p), 13.0 / 108.0, 1e-15);
}

TEST(Ppmt, StepTable) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> xs, ys;
        double x, want;
    };
    // Covers extension past both ends, exact and interior hits, a single entry and ties at either
    // end. For x = 2 on {0, 1} → {−1, 1} the result is −1 + 2 · 2 = 3; for x = 9 on {0, 2, 2} the
    // last bracket has no width, so its left value 4 comes back.
    const Case cases[] = {
        {{0, 1}, {-1, 1}, 2.0, 3.0},          {{-1, 1}, {0, 1}, -3.0, -1.0},   {{0, 1, 2}, {5, 6, 8}, 1.0, 6.0},
        {{0, 1, 2}, {5, 6, 8}, 1.5, 7.0},     {{4}, {7}, -100.0, 7.0},         {{1, 1, 2}, {3, 4, 5}, 0.5, 3.0},
        {{0, 2, 2}, {3, 4, 5}, 9.0, 4.0},
    };
    for (const auto& c : cases) EXPECT_EQ(interpolate_step_table(c.xs, c.ys, c.x), c.want) << c.x;
    EXPECT_TRUE(std::isnan(interpolate_step_table({}, {}, 1.0)));

    // Mean (1, 2), identity whitening and one step along the first axis. The row (1.5, 2) is
    // centred to (0.5, 0); 0.5 lies halfway between the values 0 and 1, so it maps halfway between
    // −1 and 1, to 0. These numbers are exact in binary, hence the equality checks.
    Ppmt one{2, {}, {1, 2}, {2, 2, {1, 0, 0, 1}}, {2, 2, {1, 0, 0, 1}}, {{{1, 0}, {0, 1}, {-1, 1}}}};
    EXPECT_EQ(ppmt_transform_rows(one, Rows{{1.5, 2}}), (Rows{{0, 0}}));
    EXPECT_EQ(ppmt_inverse_transform_rows(one, Rows{{0, 0}}), (Rows{{1.5, 2}}));
    EXPECT_TRUE(ppmt_transform_rows(one, Rows{}).empty());
    EXPECT_TRUE(ppmt_inverse_transform_rows(one, Rows{}).empty());
    // A NaN spreads through its own row only.
    const Rows out = ppmt_transform_rows(one, Rows{{nan, 2}, {1.5, 2}});
    // The second coordinate turns NaN too, because NaN times the zero in the whitening matrix is
    // still NaN.
    EXPECT_TRUE(std::isnan(out[0][0]) && std::isnan(out[0][1]));
    EXPECT_EQ(out[1], (std::vector<double>{0, 0}));
}

TEST(Ppmt, FitGaussianisesAndInverts) {
    const std::size_t n = 400;
    const Rows rows = skewed_rows(n, 3);
    const Ppmt p = fit_ppmt(rows, std::nullopt, PpmtParams{40, 30, 5, true});
    const Rows y = ppmt_transform_rows(p, rows);
    // Each factor passes a Kolmogorov–Smirnov test against N(0, 1) at 5 %; factors are uncorrelated.
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> col;
        for (const auto& r : y) col.push_back(r[k]);
        std::sort(col.begin(), col.end());
        double dmax = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double f = standard_normal_cdf(col[i]);
            // The empirical distribution jumps from i/n to (i + 1)/n at each sorted value, so the
            // gap is measured on both sides of the jump.
            dmax = std::max({dmax, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
        }
        // For 400 rows the bound is 1.358 / 20 = 0.0679.
        EXPECT_LT(dmax, 1.358 / std::sqrt(static_cast<double>(n))) << k;
    }
    // The correlation bound is 3 / √400 = 0.15, about three standard errors for uncorrelated
    // factors.
    const MeanCovariance mc = weighted_mean_covariance(y, std::nullopt);
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < a; ++b)
            EXPECT_LT(std::abs(mc.covariance(a, b) / std::sqrt(mc.covariance(a, a) * mc.covariance(b, b))),
                      3.0 / std::sqrt(static_cast<double>(n)));
    // The last step's coordinate of every training row is its score.
    const auto& last = p.steps.back();
    // Only the last step can be checked this way, since later steps move the rows again. Scores
    // ascend by rank, so sorting the projections lines the two up.
    std::vector<double> along;
    for (const auto& r : y) along.push_back(r[0] * last.direction[0] + r[1] * last.direction[1] + r[2] * last.direction[2]);
    std::sort(along.begin(), along.end());
    for (std::size_t r = 0; r < n; ++r) EXPECT_NEAR(along[r], last.scores[r], 1e-10);

    // Without marginal tables the maps are exact inverses, also beyond the training range.
    const Ppmt plain = fit_ppmt(rows, std::nullopt, PpmtParams{10, 20, 1, false});
    Rows wide = rows;
    // Far outside the sample, so the end segments of the step tables are extended. Forward and
    // inverse extend the same segments, so the round trip still closes.
    wide.push_back({50.0, -30.0, 9.0});
    ppmt_expect_rows_near(ppmt_inverse_transform_rows(plain, ppmt_transform_rows(plain, wide)), wide, 1e-10);
    // Only training rows are used here, with a looser tolerance, because the marginal tables take
    // part.
    ppmt_expect_rows_near(ppmt_inverse_transform_rows(p, y), rows, 1e-8);
}

TEST(Ppmt, OptionsAndDeterminism) {
    const Rows rows = skewed_rows(60, 9);
    const PpmtParams base{5, 7, 11, true};
    const Ppmt a = fit_ppmt(rows, std::nullopt, base), b = fit_ppmt(rows, std::nullopt, base);
    ASSERT_EQ(a.steps.size(), 5u);
    for (std::size_t s = 0; s < 5; ++s) EXPECT_EQ(a.steps[s].direction, b.steps[s].direction);
    PpmtParams other = base;
    other.seed = 12;
    const Ppmt c = fit_ppmt(rows, std::nullopt, other);
    EXPECT_NE(c.steps[0].direction, a.steps[0].direction);
    // The seed drives only the direction search, which starts after the mean and whitening are
    // computed.
    EXPECT_EQ(c.whiten, a.whiten);
    EXPECT_EQ(c.mean, a.mean);
    PpmtParams zero = base, one = base;
    zero.candidates = 0;
    one.candidates = 1;
    // Comparing the fifth and last step covers the whole run, as each step depends on the rows
    // left by the earlier ones.
    EXPECT_EQ(fit_ppmt(rows, std::nullopt, zero).steps[4].values, fit_ppmt(rows, std::nullopt, one).steps[4].values);
    PpmtParams none = base;
    none.iterations = 0;
    EXPECT_TRUE(fit_ppmt(rows, std::nullopt, none).steps.empty());

    // Two rows: scores at the quartiles. Equal projections: the earlier row gets the lower score.
    const Ppmt two = fit_ppmt(Rows{{1, 2}, {3, 1}}, std::nullopt, PpmtParams{1, 3, 0, false});
    // Ranks 0 and 1 of two rows give (0 + 0.5) / 2 = 0.25 and (1 + 0.5) / 2 = 0.75.
    EXPECT_EQ(two.steps[0].scores, (std::vector<double>{standard_normal_quantile(0.25), standard_normal_quantile(0.75)}));
    // A singular covariance still fits, and dewhiten × whiten stays the identity.
    Rows singular;
    // The third column is a linear combination of the other two, so the covariance has rank 2 and
    // its smallest eigenvalue falls to the floor.
    for (const auto& r : rows) singular.push_back({r[0], r[1], r[0] - 2.0 * r[1]});
    const Ppmt s = fit_ppmt(singular, std::nullopt, PpmtParams{2, 4, 0, false});
    const DenseMatrix& w = s.whiten;
    const DenseMatrix& d = s.dewhiten;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double v = 0.0;
            for (std::size_t k = 0; k < 3; ++k) v += d(i, k) * w(k, j);
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-9);
        }
    // Weights act only on the marginal tables.
    std::vector<double> weights(rows.size(), 1.0);
    // One row counts five times as much as any other, which shifts the marginal scores away from
    // those of the unweighted fit.
    weights[0] = 5.0;
    const Ppmt wfit = fit_ppmt(rows, weights, base);
    EXPECT_NE(wfit.marginals[0].scores, a.marginals[0].scores);
}

TEST(Ppmt, Refusals) {
    const Rows rows = skewed_rows(10, 1);
    const std::vector<double> w(10, 1.0), short_w(9, 1.0), zero_w(10, 0.0);
    // The weights themselves are valid; only their use without the marginal stage is refused.
    expect_error([&] { fit_ppmt(rows, w, PpmtParams{1, 1, 0, false}); },
                 "invalid parameters: weights need the marginal step");
    for (const auto* bad : {&short_w, &zero_w})
        expect_error([&] { fit_ppmt(rows, *bad, PpmtParams{}); },
                     "invalid parameters: weights must match rows, be ≥ 0 and sum > 0");
    expect_error([&] { fit_ppmt(Rows{{1, 2}}, std::nullopt, PpmtParams{}); }, "insufficient data: need ≥ 2 rows");
    // 1e300 squared exceeds the double range. The marginal stage must be off, since it would
    // replace the values by moderate scores.
    expect_error([&] { fit_ppmt(Rows{{1e300, 0}, {-1e300, 1}}, std::nullopt, PpmtParams{1, 1, 0, false}); },
                 "invalid parameters: non-finite covariance");
}

TEST(Ppmt, Forms) {
    const Rows rows = skewed_rows(30, 4);
    const PpmtParams params{3, 5, 2, true};
    const Ppmt p = fit_ppmt(rows, std::nullopt, params);
    std::string text;
    json::Writer w(text);
    write_ppmt(p, w);
    const Ppmt back = read_ppmt(json::parse(text));
    // Exact equality requires the doubles to survive writing and parsing unchanged.
    EXPECT_EQ(ppmt_transform_rows(back, rows), ppmt_transform_rows(p, rows));
    std::string ptext;
    json::Writer pw(ptext);
    write_ppmt_params(params, pw);
    EXPECT_EQ(ptext, R"({"iterations":3,"candidates":5,"seed":2,"marginal":true})");
    // The array form is matched by position, with the seed third.
    EXPECT_EQ(read_ppmt_params(json::parse("[3,5,2,true]")).seed, 2u);

    auto message = [](const std::string& t) -> std::string {
        try {
            read_ppmt(json::parse(t));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        return "no error";
    };
    // A valid one-variable model up to its steps, so each message below comes from the part that
    // is changed.
    const std::string head = R"({"dim":1,"marginals":[],"mean":[[0],1,null],"whiten":[[1],1,1],"dewhiten":[[1],1,1],)";
    // The accepted baseline; the next two cases each break one length in it.
    EXPECT_EQ(message(head + R"("steps":[{"direction":[1],"values":[0,1],"scores":[-1,1]}]})"), "no error");
    EXPECT_EQ(message(head + R"("steps":[{"direction":[1,0],"values":[0,1],"scores":[-1,1]}]})"),
              "inconsistent Ppmt: every step needs a direction of dim entries and as many scores as values");
    EXPECT_EQ(message(head + R"("steps":[{"direction":[1],"values":[0,1],"scores":[-1]}]})"),
              "inconsistent Ppmt: every step needs a direction of dim entries and as many scores as values");
    EXPECT_EQ(message(R"({"dim":2,"marginals":[],"mean":[[0],1,null],"whiten":[[1],1,1],"dewhiten":[[1],1,1],"steps":[]})"),
              "inconsistent Ppmt: mean, whiten and dewhiten must match dim");
    // Refused for its element count while the record is read, before the size checks run.
    EXPECT_EQ(message("[1,[],[[0],1,null]]"), "invalid length 3, expected struct Ppmt with 6 elements");
}

}  // namespace
}  // namespace orvanta::transforms
