/*
 * Checks the bounded least-squares solver, its dense elimination and the variogram fits built on
 * them, against hand-worked numbers and stored SciPy results. The solver tests come first, because
 * a fit solves nugget and sills through that solver for given ranges. The fit tests then cover
 * bound validation, start ranges, lag weights, the nugget estimate and complete fits. Exact
 * equality is asserted where a value is passed through or the order of floating-point operations
 * is itself under test, and tolerances are used elsewhere.
 */
#include "orvanta/variogram/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orvanta/json/read.hpp"
#include "orvanta/variogram/error.hpp"
#include "orvanta/variogram/test_support.hpp"

namespace orvanta::variogram {
namespace {

// Marks an open side of a bound. The solver never places a coefficient on an infinite limit, so
// such a side only widens the feasible interval.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns a VariogramError into its text so that tests can compare whole messages. The fallback text
// matches no expected message, so a call that fails to throw shows up as a mismatch; an exception
// of another type passes through and fails the test.
std::string fit_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VariogramError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(BoundedLeastSquares, HandCases) {
    // Line through (1,1), (2,3), (3,5) with non-negative coefficients: the intercept sits at 0.
    Rows rows{{1, 1}, {1, 2}, {1, 3}};
    // The free fit is -1 + 2x, which the lower bound on the intercept forbids. With the intercept
    // held at 0 the slope is Σxy / Σx² = (1 + 6 + 15) / (1 + 4 + 9) = 22/14. The intercept is
    // assigned from the bound rather than computed, hence the exact comparison.
    std::vector<double> y{1, 3, 5}, w{1, 1, 1};
    std::vector<Bound> nonneg{{0, kInf}, {0, kInf}};
    auto x = solve_bounded_least_squares(rows, y, w, nonneg);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_DOUBLE_EQ(x[1], 22.0 / 14);
    // Fixed bounds give the bound values; zero rows give the start; short y ignores surplus rows.
    std::vector<Bound> fixed{{0.5, 0.5}, {2, 2}};
    EXPECT_EQ(solve_bounded_least_squares(rows, y, w, fixed), (std::vector<double>{0.5, 2}));
    Rows zeros{{0, 0}, {0, 0}};
    // With an all-zero design every candidate has objective 0, and only a strictly smaller one
    // replaces the start. The result is therefore 0 clamped into each interval: 1 for [1, 3] and
    // -1 for [-2, -1].
    std::vector<Bound> shifted{{1, 3}, {-2, -1}};
    EXPECT_EQ(solve_bounded_least_squares(zeros, y, w, shifted), (std::vector<double>{1, -1}));
    std::vector<Bound> free2{{-kInf, kInf}, {-kInf, kInf}};
    // Two observations leave the points (1,1) and (2,3), which determine the line -1 + 2x.
    auto two = solve_bounded_least_squares(rows, std::span(y).first(2), w, free2);
    EXPECT_NEAR(two[0], -1, 1e-12);
    EXPECT_NEAR(two[1], 2, 1e-12);
    // A zero weight drops its observation.
    Rows r4{{1, 1}, {1, 2}, {1, 3}, {1, 10}};
    // The outlier of 100 at x = 10 would pull the line far from -1 + 2x if its weight counted at
    // all.
    std::vector<double> y4{1, 3, 5, 100}, w4{1, 1, 1, 0};
    auto x4 = solve_bounded_least_squares(r4, y4, w4, free2);
    EXPECT_NEAR(x4[0], -1, 1e-12);
    EXPECT_NEAR(x4[1], 2, 1e-12);
}

TEST(BoundedLeastSquares, DenseSolvePivoting) {
    // The coefficient rows are equal, so the second pivot is exactly 0 and no solution is
    // returned, even though the right-hand sides differ.
    EXPECT_FALSE(solve_dense_system({{1, 2, 3}, {1, 2, 4}}, 2));
    // The zero in the leading position forces a row swap; without it the elimination would divide
    // by zero.
    auto s = solve_dense_system({{0, 1, 2}, {1, 0, 3}}, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::vector<double>{3, 2}));
    // Equal pivot candidates take the later row; the answer is the same, the elimination differs.
    s = solve_dense_system({{1, 1, 3}, {-1, 1, 1}}, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::vector<double>{1, 2}));
    // An empty system has a solution, the empty vector, which is different from the empty optional
    // of a singular one.
    EXPECT_TRUE(solve_dense_system({}, 0)->empty());
    // All coefficients are 0, so the relative pivot threshold is 0 as well; the strict comparison
    // still rejects the system.
    EXPECT_FALSE(solve_dense_system({{0, 0, 1}, {0, 0, 1}}, 2));
    // A determined system is eliminated as given, pivoting on 0.4 in the first column (rows brought
    // to a common scale would pivot on the second row and round otherwise).
    s = solve_dense_system({{0.4, 1, 0.01}, {0.2, 1e-6, 0.03}}, 2);
    ASSERT_TRUE(s);
    // These expressions repeat the elimination's own operations in the same order, down to the
    // -0.0 that starts the back-substitution sum, so the results can be compared bit for bit.
    const double factor = 0.2 / 0.4;
    const double x1 = (0.03 - factor * 0.01) / (1e-6 - factor * 1);
    EXPECT_EQ(*s, (std::vector<double>{(0.01 - (-0.0 + 1 * x1)) / 0.4, x1}));
}

TEST(BoundedLeastSquares, SingularityDoesNotDependOnTheColumnsScale) {
    // A nugget column of ones beside a sill column of 1e-8 h (a spherical structure of a huge range):
    // the normal matrix spans sixteen orders of magnitude but the fit is determined.
    Rows rows;
    // The weights sum to 12, so the first elimination wants pivots above 1.2e-11. The second
    // diagonal entry is only 1e-16 Σwh² = 2.72e-12 and shrinks further, so this fit succeeds only
    // through the rescaled second attempt.
    std::vector<double> y, w;
    for (int h = 5; h <= 80; h += 5) {
        rows.push_back({1.0, 1e-8 * h});
        y.push_back(2.0 + 3e-8 * h);
        w.push_back(h % 2 ? 1.0 : 0.5);
    }
    const std::vector<Bound> free2{{-kInf, kInf}, {-kInf, kInf}};
    const auto x = solve_bounded_least_squares(rows, y, w, free2);
    EXPECT_NEAR(x[0], 2.0, 1e-12);
    EXPECT_NEAR(x[1], 3.0, 1e-6);
    // The same system in any units of the two coefficients and of the equations.
    for (double s : {1e-8, 1.0, 1e100})
        for (double t : {1e-200, 1.0, 1e200}) {
            // In base units the system is 2x + y = 5 and x + 3y = 7, with x = 1.6 and y = 1.8. The
            // factor t rescales one equation and leaves the solution alone; s rescales the second
            // column, so its unknown comes back divided by s and is multiplied by s before the
            // check.
            const auto solved = solve_dense_system({{t * 2.0, t * s * 1.0, t * 5.0}, {1.0, s * 3.0, 7.0}}, 2);
            ASSERT_TRUE(solved) << s << " " << t;
            EXPECT_NEAR((*solved)[0], 1.6, 1e-14) << s << " " << t;
            EXPECT_NEAR((*solved)[1] * s, 1.8, 1e-14) << s << " " << t;
        }
    // Equal columns in other units stay singular, and so does a zero column beside a tiny one.
    Rows same;
    for (int h = 5; h <= 80; h += 5) same.push_back({1.0, 1e-8});
    const std::vector<Bound> two{{-kInf, kInf}, {-kInf, kInf}};
    // Both coefficients are unbounded, so the one admissible combination leaves both free. Its
    // system is singular, and the solver falls back to its start, (0, 0).
    EXPECT_EQ(solve_bounded_least_squares(same, y, w, two), (std::vector<double>{0, 0}));
    EXPECT_FALSE(solve_dense_system({{1e-300, 2e-300, 1}, {1e-8, 2e-8, 1}}, 2));
    EXPECT_FALSE(solve_dense_system({{1e-300, 0, 1}, {1e-300, 0, 1}}, 2));
}

TEST(BoundedLeastSquares, ReducedRowsSubtractTheFixedPartAsOneSum) {
    // b - (2^-54 + 2^-54) is the double below 1; subtracting the two terms one by one rounds back to 1.
    const double tiny = std::ldexp(1.0, -54);
    const Rows a{{1, 0, tiny}, {0, 1, tiny}, {tiny, tiny, 1}};
    const std::vector<double> b{0, 0, 1}, x{1, 1, 0};
    const std::size_t free[] = {2};
    const Rows rows = reduced_system_rows(a, b, x, free);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<double>{1, std::nextafter(1.0, 0.0)}));
}

TEST(BoundedLeastSquares, MatchesScipyLsqLinear) {
    json::Value cases = testing::load_fixture("lsq.json");
    ASSERT_EQ(cases.items().size(), 4u);
    for (const json::Value& c : cases.items()) {
        Rows design = json::read_row_matrix(*c.find("design"));
        auto y = json::read_number_list(*c.find("y"));
        auto w = json::read_number_list(*c.find("w"));
        std::vector<Bound> bounds;
        for (const json::Value& b : c.find("bounds")->items())
            bounds.push_back({json::read_number(b.items()[0]), json::read_number(b.items()[1])});
        auto x = solve_bounded_least_squares(design, y, w, bounds);
        auto want = json::read_number_list(*c.find("x"));
        // The weighted residual sum is recomputed from the design, because the solver's internal
        // objective leaves out the constant term Σwy². The solver may beat SciPy but may exceed it
        // only by a relative 1e-9.
        double obj = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            double r = -y[i];
            for (std::size_t j = 0; j < x.size(); ++j) r += design[i][j] * x[j];
            obj += w[i] * r * r;
        }
        double scipy = json::read_number(*c.find("objective"));
        EXPECT_LE(obj, scipy * (1 + 1e-9));
        for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(x[j], want[j], 1e-6) << j;
    }
}

// The points lie on 2h - 1. The negative intercept is what makes the nugget estimate on these data
// come out at its lower limit of 0.
ExperimentalVariogram line_variogram() {
    ExperimentalVariogram ev;
    ev.lags = {1, 2, 3};
    ev.gammas = {1, 3, 5};
    ev.counts = {10, 10, 10};
    return ev;
}

TEST(Fit, BoundChecksAndMessages) {
    ExperimentalVariogram ev = line_variogram();
    auto spec = [](std::optional<Bound> sill, std::optional<Bound> range) {
        return StructureSpec{sill, range, Model::of(ModelKind::Spherical)};
    };
    const double nan = std::nan("");
    // The second case also carries an invalid nugget bound, so its message shows that the number
    // of structures is checked before the bounds. NaN limits must be rejected too, although a
    // plain test for low > high would let them through.
    struct Case {
        FitOptions o;
        const char* error;
    } cases[] = {
        {{std::nullopt, {}}, "invalid parameters: fit one to three structures, got 0"},
        {{Bound{-5, -5}, {spec({}, {}), spec({}, {}), spec({}, {}), spec({}, {})}},
         "invalid parameters: fit one to three structures, got 4"},
        {{std::nullopt, {spec(Bound{-1, 2}, {})}},
         "invalid parameters: sill bounds need 0 <= low <= high, got (-1, 2)"},
        {{Bound{nan, nan}, {spec({}, {})}},
         "invalid parameters: nugget bounds need 0 <= low <= high, got (NaN, NaN)"},
        {{Bound{2, 1}, {spec({}, {})}},
         "invalid parameters: nugget bounds need 0 <= low <= high, got (2, 1)"},
        {{std::nullopt, {spec({}, Bound{0, 0})}}, "invalid parameters: ranges must be > 0"},
        {{std::nullopt, {spec({}, Bound{100, 100}), spec({}, Bound{50, 50})}},
         "invalid parameters: range bounds leave no increasing order"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_error_of([&] { fit_variogram(ev, c.o, Weighting::Count); }), c.error);
    // Equal limits fix a range, so both values must come back unchanged.
    FitOptions ok{std::nullopt, {spec({}, Bound{50, 50}), spec({}, Bound{100, 100})}};
    FitResult r = fit_variogram(ev, ok, Weighting::Count);
    EXPECT_EQ(r.variogram.structures()[0].range, 50.0);
    EXPECT_EQ(r.variogram.structures()[1].range, 100.0);
    // A lower range limit of 0 is raised to 1e-6, but not past the upper limit: (0, 1e-9) becomes
    // (1e-9, 1e-9). A missing nugget bound becomes [0, ∞).
    FitBounds fb = validate_fit_bounds({std::nullopt, {spec({}, Bound{0, 5}), spec({}, Bound{0, 1e-9})}});
    EXPECT_EQ(fb.ranges[0], (Bound{1e-6, 5}));
    EXPECT_EQ(fb.ranges[1], (Bound{1e-9, 1e-9}));
    EXPECT_EQ(fb.linear[0], (Bound{0, kInf}));

    // With both lags at distance 0, an explicit nugget bound of (0, 1e300) makes the fit fail with
    // the message for an empty variogram, while the same data without a nugget bound must not
    // throw.
    ExperimentalVariogram zero;
    zero.lags = {0, 0};
    zero.gammas = {1, 2};
    zero.counts = {3, 3};
    EXPECT_EQ(fit_error_of([&] {
                  fit_variogram(zero, {Bound{0, 1e300}, {spec({}, {})}}, Weighting::Count);
              }),
              "model fitting failed: empty experimental variogram");
    EXPECT_NO_THROW(fit_variogram(zero, {std::nullopt, {spec({}, {})}}, Weighting::Count));
    EXPECT_EQ(fit_error_of([&] {
                  fit_single_structure(ExperimentalVariogram{}, Model::of(ModelKind::Cubic),
                                       Weighting::Count);
              }),
              "model fitting failed: empty experimental variogram");
}

TEST(Fit, RangeCandidatesAndTotalOrder) {
    // The open range gives candidates from 5, half the shortest lag, to 150, one and a half times
    // the longest. Sixteen values make fifteen equal ratios, each 30^(1/15).
    auto c = range_candidates({1e-6, kInf}, 10, 100);
    ASSERT_EQ(c.size(), 16u);
    EXPECT_EQ(c.front(), 5.0);
    EXPECT_DOUBLE_EQ(c.back(), 150.0);
    for (std::size_t k = 1; k < c.size(); ++k) EXPECT_NEAR(c[k] / c[k - 1], std::pow(30.0, 1.0 / 15), 1e-12);
    EXPECT_EQ(range_candidates({7, 7}, 10, 100), std::vector<double>{7});
    // Unlike the built-in <, this order places NaN by its sign, beyond the infinities, and
    // separates the two zeros, yet a value is still not less than itself.
    EXPECT_TRUE(total_order_less(-std::nan(""), -kInf));
    EXPECT_TRUE(total_order_less(kInf, std::nan("")));
    EXPECT_TRUE(total_order_less(-0.0, 0.0));
    EXPECT_FALSE(total_order_less(1.0, 1.0));
}

TEST(Fit, WeightsAtZero) {
    // Count/gamma with a zero model value weighs N / 1e-12; count/distance at distance 0 likewise.
    ExperimentalVariogram ev;
    ev.lags = {0, 5};
    ev.gammas = {1e-3, 1};
    ev.counts = {4, 4};
    // At h = 5 the spherical structure of range 10 gives 1.5 · 0.5 - 0.5 · 0.125 = 0.6875. At h =
    // 0 the model is 0, so the residual is 1e-3 and its square 1e-6.
    Variogram v(0, {{Model::of(ModelKind::Spherical), 1, 10}});
    EXPECT_DOUBLE_EQ(fit_objective(v, ev, ev.lags, Weighting::CountOverGamma),
                     4 / 1e-12 * 1e-6 + 4 / std::pow(0.6875, 2) * std::pow(1 - 0.6875, 2));
    EXPECT_DOUBLE_EQ(fit_objective(v, ev, ev.lags, Weighting::CountOverDistance),
                     4 / 1e-12 * 1e-6 + 4.0 / 25 * std::pow(1 - 0.6875, 2));
}

TEST(Fit, NuggetEstimate) {
    ExperimentalVariogram ev = line_variogram();
    EXPECT_EQ(estimate_nugget(ev, 3), 0.0);
    ev.gammas = {3, 4, 10};
    EXPECT_NEAR(estimate_nugget(ev, 2), 2.0, 1e-12);  // only the first two lags: 2 + h
    // One point cannot determine an intercept and a slope.
    EXPECT_EQ(fit_error_of([&] { estimate_nugget(ev, 1); }),
              "model fitting failed: the nugget needs at least two lags");
}

TEST(Fit, RecoversAKnownModel) {
    // Exact values of nugget 0.1 + spherical (0.9, range 30): the fit finds them.
    ExperimentalVariogram ev;
    // Lags run from 4 to 48, so seven fall on the rising part below the range of 30 and five on
    // the flat part, which together pin down nugget, sill and range.
    Variogram truth(0.1, {{Model::of(ModelKind::Spherical), 0.9, 30}});
    for (int i = 1; i <= 12; ++i) {
        ev.lags.push_back(i * 4.0);
        ev.gammas.push_back(truth.gamma_at_lag(i * 4.0));
        ev.counts.push_back(100);
    }
    FitOptions o{Bound{0, 10}, {StructureSpec{{}, {}, Model::of(ModelKind::Spherical)}}};
    FitResult r = fit_variogram(ev, o, Weighting::Count);
    EXPECT_NEAR(r.variogram.nugget(), 0.1, 1e-6);
    EXPECT_NEAR(r.variogram.structures()[0].sill, 0.9, 1e-6);
    // The range comes from an iterative search, whereas nugget and sill are solved for a given
    // range, so its tolerance is wider.
    EXPECT_NEAR(r.variogram.structures()[0].range, 30, 1e-4);
    EXPECT_LT(r.objective, 1e-9);
}

TEST(Fit, NoWorseThanScipyLeastSquares) {
    json::Value cases = testing::load_fixture("fits.json");
    ASSERT_EQ(cases.items().size(), 5u);
    // A JSON null means that no bound was given, which is kept distinct from an explicit pair.
    auto bound = [](const json::Value& v) -> std::optional<Bound> {
        if (v.is_null()) return std::nullopt;
        return Bound{json::read_number(v.items()[0]), json::read_number(v.items()[1])};
    };
    for (const json::Value& c : cases.items()) {
        ExperimentalVariogram ev;
        ev.lags = json::read_number_list(*c.find("lags"));
        ev.gammas = json::read_number_list(*c.find("gammas"));
        for (double n : json::read_number_list(*c.find("counts")))
            ev.counts.push_back(static_cast<std::uint64_t>(n));
        FitOptions o;
        o.nugget = bound(*c.find("nugget"));
        for (const json::Value& s : c.find("structures")->items()) {
            // A name other than the first two is taken as Gaussian, so a fixture with another
            // model needs a new branch here.
            const std::string name = s.find("model")->as_string();
            ModelKind k = name == "Spherical"     ? ModelKind::Spherical
                          : name == "Exponential" ? ModelKind::Exponential
                                                  : ModelKind::Gaussian;
            o.structures.push_back({bound(*s.find("sill")), bound(*s.find("range")), Model::of(k)});
        }
        Weighting w = *weighting_from_name(c.find("weighting")->as_string());
        FitResult r = fit_variogram(ev, o, w);
        const double scipy = json::read_number(*c.find("scipy_objective"));
        EXPECT_LE(r.objective, scipy * (1 + 1e-9)) << "structures " << o.structures.size();
        // The objective stored in the result must be that of the returned variogram, weighted with
        // the experimental lags.
        EXPECT_DOUBLE_EQ(r.objective, fit_objective(r.variogram, ev, ev.lags, w));
    }
}

}  // namespace
}  // namespace orvanta::variogram
