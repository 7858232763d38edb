/*
 * Runs the Gaussian imputer through its whole life on small synthetic tables: fit a score table
 * per variable and a mixture over the scores, optionally attach a variogram so that neighbouring
 * rows count, then fill the NaN entries with seeded draws. The expected values come from closed
 * forms, such as weighted moments and two-variable conditioning, or from a second run that must
 * agree exactly. Refused input is checked by its full message text, so rewording an error in the
 * library breaks these tests. Randomness in the data and the imputer comes from fixed seeds, which
 * makes each run repeatable.
 */
#include "orvanta/transforms/imputer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;
using variogram::Model;
using variogram::ModelKind;
using variogram::Variogram;

const double kNaN = std::nan("");

// Correlated Gaussian rows with every third entry of the last variable hidden, and scattered points.
struct Data {
    Rows rows;
    std::vector<Point3> coords;
};
// The variables are exp(a) and 3 + b, where a and b are standard normal with correlation rho. Rows
// with i % hide_every == 1 lose their second value, so 3 hides rows 1, 4, 7 and so on, while 0
// hides none. The hidden value is still drawn, so data of one seed differ only in what is hidden.
Data bivariate(std::size_t n, double rho, std::uint64_t seed, std::size_t hide_every) {
    random::Rng rng(seed);
    Data data;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = rng.standard_normal();
        const double b = rho * a + std::sqrt(1 - rho * rho) * rng.standard_normal();
        data.rows.push_back({std::exp(a), hide_every && i % hide_every == 1 ? kNaN : 3.0 + b});
        data.coords.push_back({rng.uniform(0, 100), rng.uniform(0, 100), 0.0});
    }
    return data;
}

// Stricter than ==: it tells 0.0 from -0.0 and accepts a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

TEST(GaussianImputer, OneComponentIsTheWeightedMoments) {
    const Data data = bivariate(80, 0.6, 1, 0);
    std::vector<double> w;
    // The weights cycle through seven values from 0.5 to 2.0, so a fit that ignored them would
    // miss the expected moments.
    for (std::size_t i = 0; i < 80; ++i) w.push_back(0.5 + (i % 7) * 0.25);
    const GaussianImputer g = fit_gaussian_imputer(data.rows, w, 1, 0);
    Rows scores;
    for (const auto& r : data.rows)
        scores.push_back({transform_normal_score(g.tables[0], r[0]), transform_normal_score(g.tables[1], r[1])});
    // The mixture lives in score space, so the reference moments are taken from the rows after
    // they pass through the fitted tables, not from the raw rows.
    const MeanCovariance mc = weighted_mean_covariance(scores, w);
    for (std::size_t a = 0; a < 2; ++a) {
        EXPECT_NEAR(g.mixture.means[0][a], mc.mean[a], 1e-10);
        // The mixture fit's ridge: 1e-6 of each variable's variance on the diagonal.
        for (std::size_t b = 0; b < 2; ++b)
            EXPECT_NEAR(g.mixture.covariances[0](a, b), mc.covariance(a, b) * (a == b ? 1.000001 : 1.0), 1e-10);
    }
}

TEST(GaussianImputer, ComponentCountByBic) {
    random::Rng rng(5);
    Rows ten;
    for (int i = 0; i < 10; ++i) ten.push_back({rng.standard_normal(), rng.standard_normal() + i, rng.standard_normal()});
    const MixtureChoice c = fit_gaussian_mixture_auto(ten, std::nullopt, 6, 0);
    // The limit of 6 is not reached: these ten rows give two scored candidates. The check is an
    // ASSERT because the next line reads both entries, and the model kept must be the one with the
    // lower BIC.
    ASSERT_EQ(c.bics.size(), 2u);
    EXPECT_EQ(c.model.bic, std::min(c.bics[0].second, c.bics[1].second));
    EXPECT_EQ(fit_gaussian_mixture_auto(ten, std::nullopt, 1, 0).bics.size(), 1u);
    expect_error([&] { fit_gaussian_mixture_auto(ten, std::nullopt, 0, 0); },
                 "invalid parameters: max_components must be ≥ 1");
}

TEST(GaussianImputer, FitRefusals) {
    const double inf = INFINITY;
    struct Case {
        Rows rows;
        std::optional<std::vector<double>> weights;
        const char* message;
    };
    // The third case has only one value in variable 1, so it also fixes the order of the checks:
    // infinity is reported before the shortage of values. In the last case the weights sum to 2,
    // but variable 1 is present only in rows 0 and 3, which both weigh 0, so its own sum is 0.
    const Case cases[] = {
        {{}, {}, "invalid parameters: ragged/empty rows"},
        {{{1, 2}, {3}}, {}, "invalid parameters: ragged/empty rows"},
        {{{1, inf}, {2, kNaN}, {3, kNaN}}, {}, "invalid parameters: infinite value"},
        {{{1, 2}, {2, kNaN}, {3, kNaN}}, {}, "insufficient data: variable 1 has < 2 values"},
        {{{1, 2}, {2, 3}, {3, 1}}, std::vector<double>{0, 0, 0},
         "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
        {{{1, 2}, {2, kNaN}, {3, kNaN}, {4, 5}}, std::vector<double>{0, 1, 1, 0}, "invalid parameters: weights sum ≤ 0"},
    };
    for (const auto& c : cases)
        expect_error(
            [&] {
                // The span only views the vector held in the case, which lives until the loop is
                // done.
                std::optional<std::span<const double>> w;
                if (c.weights) w = *c.weights;
                fit_gaussian_imputer(c.rows, w, 1, 0);
            },
            c.message);
    const GaussianImputer g = fit_gaussian_imputer_default(bivariate(30, 0.5, 2, 0).rows, std::nullopt);
    const std::string sill = "invalid parameters: the spatial variogram needs a finite, positive sill";
    // A power model grows without limit and has no finite sill, and an empty variogram with zero
    // nugget has a sill of 0. A nugget alone gives a positive sill, so the last call is accepted.
    expect_error([&] { set_imputer_spatial(g, Variogram(0.0, {{Model::power(1.5), 1.0, 10.0}}), 8); }, sill);
    expect_error([&] { set_imputer_spatial(g, Variogram(0.0, {}), 8); }, sill);
    EXPECT_NO_THROW(set_imputer_spatial(g, Variogram(1.0, {}), 8));
}

TEST(GaussianImputer, ImputesKnownCorrelationAndKeepsPresentEntries) {
    const double rho = 0.8;
    // Hiding every second entry leaves 1500 values to impute, enough for a tight bound on the
    // correlation.
    const Data data = bivariate(3000, rho, 7, 2);
    const GaussianImputer g = fit_gaussian_imputer(data.rows, std::nullopt, 1, 0);
    const Rows out = impute_missing_values(g, data.rows, std::nullopt, 11);
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Entries that were present must come back bit for bit, not through a round trip into
        // score space and back.
        for (std::size_t j = 0; j < 2; ++j)
            if (!std::isnan(data.rows[i][j])) EXPECT_TRUE(same_bits(out[i][j], data.rows[i][j]));
        if (!std::isnan(data.rows[i][1])) continue;
        // Correlation of the imputed Gaussian values with the known ones.
        const double a = std::log(out[i][0]), b = out[i][1] - 3.0;
        sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, ++m;
    }
    const double mm = static_cast<double>(m);
    const double r = (sab / mm - sa / mm * sb / mm) /
                     std::sqrt((saa / mm - sa * sa / mm / mm) * (sbb / mm - sb * sb / mm / mm));
    // Three large-sample standard errors of a correlation: 3 · 0.36 / √1500 ≈ 0.028. Filling in
    // the conditional mean instead of a random draw would push r towards 1 and fail here.
    EXPECT_NEAR(r, rho, 3.0 * (1 - rho * rho) / std::sqrt(mm));
    // NaN never equals itself, so this exact comparison also shows that no hidden entry was left
    // unfilled.
    EXPECT_EQ(impute_missing_values(g, data.rows, std::nullopt, 11), out);
}

TEST(GaussianImputer, SpatialNeighbours) {
    const Data data = bivariate(400, 0.5, 3, 3);
    const GaussianImputer g = fit_gaussian_imputer(data.rows, std::nullopt, 1, 0);
    const std::span<const Point3> coords(data.coords);
    // A pure nugget gives no neighbours, so the output is the plain imputer's.
    const GaussianImputer nugget = set_imputer_spatial(g, Variogram(1.0, {}), 16);
    EXPECT_EQ(impute_missing_values(nugget, data.rows, coords, 5), impute_missing_values(g, data.rows, std::nullopt, 5));
    const GaussianImputer sp =
        set_imputer_spatial(g, Variogram(0.1, {{Model::of(ModelKind::Spherical), 0.9, 30.0}}), 16);
    // Each run uses the same seed, so the result must not depend on how the rows are shared out
    // between threads.
    const Rows one = testing::in_arena(1, [&] { return impute_missing_values(sp, data.rows, coords, 5); });
    const Rows eight = testing::in_arena(8, [&] { return impute_missing_values(sp, data.rows, coords, 5); });
    EXPECT_EQ(one, eight);
    // Guards against a variogram that is stored but ignored: neighbours have to change the draws.
    EXPECT_NE(one, impute_missing_values(g, data.rows, std::nullopt, 5));
    // Neighbours beyond n − 1 are clamped; a duplicate location is a neighbour, never the row itself.
    Data dup = bivariate(6, 0.5, 4, 2);
    // Row 0 keeps its second value and row 1 hides it, so the row to impute shares its location
    // with a known one. The nugget below is 0, so nothing sets the two apart in space, the hardest
    // case for the solve.
    dup.coords[1] = dup.coords[0];
    const GaussianImputer all = set_imputer_spatial(fit_gaussian_imputer(dup.rows, std::nullopt, 1, 0),
                                                    Variogram(0.0, {{Model::of(ModelKind::Spherical), 1.0, 1000.0}}),
                                                    UINT64_MAX);
    EXPECT_NO_THROW(impute_missing_values(all, dup.rows, std::span<const Point3>(dup.coords), 1));

    std::vector<Point3> bad = data.coords;
    // The spatial checks run against one faulty input each: no coordinates, 3 points for 400 rows,
    // and a single NaN in one point.
    bad[4][1] = kNaN;
    expect_error([&] { impute_missing_values(sp, data.rows, std::nullopt, 1); },
                 "invalid parameters: a spatial imputer needs coords");
    expect_error([&] { impute_missing_values(sp, data.rows, coords.first(3), 1); },
                 "invalid parameters: coords must have one row per data row");
    expect_error([&] { impute_missing_values(sp, data.rows, std::span<const Point3>(bad), 1); },
                 "invalid parameters: coords must be finite");
    // Uses the imputer without a variogram, so no coordinates are needed and the width of the row
    // is what gets refused.
    expect_error([&] { impute_missing_values(g, Rows{{1, 2, 3}}, std::nullopt, 1); },
                 "invalid parameters: rows must have 2 values");
}

TEST(GaussianImputer, ConditionGaussianRow) {
    DenseMatrix cov(2, 2, {2.0, 1.2, 1.2, 1.0});
    const std::vector<double> mean = {1.0, -1.0};
    // The known second value lies 0.5 − (−1) = 1.5 above its mean. The first therefore moves to 1
    // + 1.2 / 1 · 1.5 = 2.8, and its variance drops to 2 − 1.2² / 1 = 0.56.
    const ConditionedRow c = condition_gaussian_row(mean, cov, std::vector<double>{kNaN, 0.5});
    EXPECT_EQ(c.unknown, (std::vector<std::uint32_t>{0}));
    EXPECT_NEAR(c.values[0], 1.0 + 1.2 * 1.5, 1e-14);
    EXPECT_NEAR(c.covariance(0, 0), 2.0 - 1.44, 1e-14);
    // An infinite entry counts as unknown, just like NaN. With nothing to condition on, the
    // covariance must come back unchanged.
    const ConditionedRow none = condition_gaussian_row(mean, cov, std::vector<double>{kNaN, INFINITY});
    EXPECT_EQ(none.covariance, cov);
    expect_error([&] { condition_gaussian_row(mean, DenseMatrix(2, 2), std::vector<double>{1.0, kNaN}); },
                 "fitting failed: a component covariance is singular");
}

TEST(GaussianImputer, Form) {
    const Data data = bivariate(50, 0.5, 9, 4);
    const GaussianImputer g = set_imputer_spatial(fit_gaussian_imputer(data.rows, std::nullopt, 2, 3),
                                                  Variogram(0.2, {{Model::of(ModelKind::Exponential), 0.8, 20.0}}), 5);
    std::string text;
    json::Writer w(text);
    write_gaussian_imputer(g, w);
    const GaussianImputer back = read_gaussian_imputer(json::parse(text));
    const std::span<const Point3> coords(data.coords);
    // Comparing imputed values rather than fields shows that tables, mixture and variogram all
    // survive the JSON text closely enough to give identical draws.
    EXPECT_EQ(impute_missing_values(back, data.rows, coords, 2), impute_missing_values(g, data.rows, coords, 2));

    // Turns the outcome of a read into text. Only JsonError is caught, so an exception of another
    // type escapes and fails the test.
    auto message = [](const std::string& t) -> std::string {
        try {
            read_gaussian_imputer(json::parse(t));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        return "no error";
    };
    const std::string table = R"({"values":[1,2],"scores":[-1,1],"tails":[0,3]})";
    // One component over one variable, which fits a single table. Paired with two tables, the same
    // text must be refused as inconsistent.
    const std::string mixture =
        R"({"proportions":[1],"means":[[[0],1,null]],"covariances":[[[1],1,1]],"log_likelihood":0,"bic":0})";
    EXPECT_EQ(message(R"({"tables":[)" + table + R"(],"mixture":)" + mixture + R"(,"spatial":null})"), "no error");
    EXPECT_EQ(message(R"({"tables":[)" + table + "," + table + R"(],"mixture":)" + mixture + "}"),
              "inconsistent imputer: component means and covariances must match the 2 tables");
    EXPECT_EQ(message(R"({"tables":[)" + table + "]}"), "missing field `mixture`");
}

}  // namespace
}  // namespace orvanta::transforms
