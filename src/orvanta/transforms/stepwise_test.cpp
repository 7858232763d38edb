/*
 * Exercises the stepwise conditional transform on small synthetic rows: class keys, the one-class
 * case, round trips, which groups earn a conditional table, refused input and the JSON form. Tests
 * that need data build rows from sines and cosines, so runs are repeatable, then fit a model and
 * compare its output with separately fitted normal scores or with the input. Results expected to
 * come from the same arithmetic are compared exactly; only the round trip has a tolerance.
 */
#include "orvanta/transforms/stepwise.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/transforms/test_support.hpp"

namespace orvanta::transforms {
namespace {

using testing::expect_error;

// Two dependent variables: the second's spread grows with the first.
Rows dependent_rows(std::size_t n) {
    // The third value depends on the second, and through it on the first, so conditioning matters
    // for both later variables. Row 0 is {0, 1, 1.5}: a is 0, b is cos(0) * 1 and c is 1 + 0.5 *
    // 1.
    Rows rows;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::sin(0.37 * static_cast<double>(i)) * 3.0 + 0.001 * static_cast<double>(i);
        const double b = a * a + std::cos(1.3 * static_cast<double>(i)) * (1.0 + std::abs(a));
        const double c = std::cos(0.71 * static_cast<double>(i)) + 0.5 * b;
        rows.push_back({a, b, c});
    }
    return rows;
}

// Pulls out one variable so that it can be fitted alone as a reference; each row must have more
// than k entries.
std::vector<double> column(const Rows& rows, std::size_t k) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r[k]);
    return out;
}

TEST(Stepwise, ClassKey) {
    struct Case {
        double g;
        std::uint64_t classes;
        std::uint16_t want;
    };
    // A Gaussian value of 0 has probability 0.5, which times 10 gives class 5. Probability 1 would
    // give class 10, so +infinity must be capped at 9. The fifth value is the 10% quantile and
    // pins the boundary to the upper class, 1.
    const Case cases[] = {{0.0, 10, 5}, {INFINITY, 10, 9}, {-INFINITY, 10, 0}, {NAN, 10, 0},
                          {-1.2815515655446004, 10, 1}, {0.3, 1, 0}, {8.0, 65535, 65534}};
    for (const auto& c : cases) EXPECT_EQ(stepwise_class_key(std::span(&c.g, 1), c.classes)[0], c.want) << c.g;
}

// With one class, each key is all zeros, so the 200 rows form a single group and its conditional
// table must act like the marginal one.
TEST(Stepwise, OneClassIsPerVariableNormalScore) {
    const Rows rows = dependent_rows(200);
    const StepwiseConditional s = fit_stepwise_conditional(rows, std::nullopt, 1);
    const Rows y = stepwise_transform_rows(s, rows);
    for (std::size_t k = 0; k < 3; ++k) {
        const NormalScoreTable t = fit_normal_score(column(rows, k), std::nullopt).table;
        // Variable 0 has nothing before it to condition on, hence no conditional table.
        ASSERT_EQ(s.variables[k].conditional.size(), k == 0 ? 0u : 1u);
        if (k > 0) {
            EXPECT_EQ(s.variables[k].conditional[0].first, ClassKey(k, 0));
        }
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(y[i][k], transform_normal_score(t, rows[i][k]));
    }
}

TEST(Stepwise, RoundTripAndConditioning) {
    const Rows rows = dependent_rows(500);
    const StepwiseConditional s = fit_stepwise_conditional(rows, std::nullopt, 4);
    // Makes sure that the round trip really chooses between several tables.
    EXPECT_GT(s.variables[1].conditional.size(), 1u);
    const Rows y = stepwise_transform_rows(s, rows);
    const Rows back = stepwise_inverse_transform_rows(s, y);
    // The tolerance is relative for large values and about 1e-10 near zero.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(back[i][k], rows[i][k], 1e-10 * (1 + std::abs(rows[i][k])));
    // The first variable is its plain normal score, whatever the class count.
    const NormalScoreTable t0 = fit_normal_score(column(rows, 0), std::nullopt).table;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(y[i][0], transform_normal_score(t0, rows[i][0]));
    // Inverse conditioning uses only the given Gaussian values.
    Rows changed = {y[7]};
    // Variables 0 and 1 come before the changed one, so their back-transformed values must stay
    // identical.
    changed[0][2] += 0.5;
    const Rows b2 = stepwise_inverse_transform_rows(s, changed);
    EXPECT_EQ(b2[0][0], back[7][0]);
    EXPECT_EQ(b2[0][1], back[7][1]);
}

TEST(Stepwise, GroupSizesAndWeights) {
    // One class of the first variable (classes 1): 10 rows give the second variable its own table, 9 do not.
    const Rows ten = Rows(dependent_rows(10)), nine = dependent_rows(9);
    EXPECT_EQ(fit_stepwise_conditional(ten, std::nullopt, 1).variables[1].conditional.size(), 1u);
    EXPECT_TRUE(fit_stepwise_conditional(nine, std::nullopt, 1).variables[1].conditional.empty());
    // Under 10 rows with many classes: nothing conditional, each variable on its own.
    for (const auto& v : fit_stepwise_conditional(nine, std::nullopt, 10).variables) EXPECT_TRUE(v.conditional.empty());
    // Rows of weight zero above every weighted value share the last class of 100; twelve of them are
    // enough rows, but their weight sum is zero, so they use the marginal table.
    Rows rows;
    std::vector<double> weights;
    for (int i = 0; i < 24; ++i) {
        rows.push_back({static_cast<double>(i), std::cos(i * 1.7)});
        weights.push_back(i < 12 ? 1.0 : 0.0);
    }
    // Negative zero compares equal to zero, so it must be accepted as a weight and add nothing.
    weights[23] = -0.0;
    const StepwiseConditional s = fit_stepwise_conditional(rows, weights, 100);
    std::size_t last = 0;
    // Confirms the premise: twelve rows do share class 99, so the empty table list below is due to
    // their weights and not to a group of fewer than 10 rows.
    for (const auto& y : stepwise_transform_rows(s, rows)) last += stepwise_class_key(std::span(y).first(1), 100)[0] == 99;
    EXPECT_EQ(last, 12u);
    EXPECT_TRUE(s.variables[1].conditional.empty());
    // One small positive weight in the shared class makes its weight sum positive, which is enough
    // for a table.
    weights[20] = 1e-3;
    EXPECT_EQ(fit_stepwise_conditional(rows, weights, 100).variables[1].conditional.size(), 1u);
}

TEST(Stepwise, Refusals) {
    const Rows rows = dependent_rows(12);
    // These are the nearest values outside the range at either end; 65535 is accepted below.
    for (std::uint64_t classes : {0ull, 65536ull})
        expect_error([&] { fit_stepwise_conditional(rows, std::nullopt, classes); },
                     "invalid parameters: classes must be in 1..=65535");
    EXPECT_NO_THROW(fit_stepwise_conditional(rows, std::nullopt, 65535));
    // Both the row count and the class count are bad here, which fixes the order of the checks:
    // too few rows is reported first.
    expect_error([&] { fit_stepwise_conditional(Rows{{1.0}}, std::nullopt, 0); }, "insufficient data: need ≥ 2 rows");
    // A row wider than the fitted variables is a clear parameter error, not an internal range fault.
    const StepwiseConditional three = fit_stepwise_conditional(rows, std::nullopt, 4);
    for (bool inverse : {false, true})
        expect_error(
            [&] {
                const Rows wide{{0.1, 0.2, 0.3, 0.4}};
                inverse ? stepwise_inverse_transform_rows(three, wide) : stepwise_transform_rows(three, wide);
            },
            "invalid parameters: variable 3 is beyond the 3 fitted variables");
}

TEST(Stepwise, Form) {
    const Rows rows = dependent_rows(120);
    const StepwiseConditional s = fit_stepwise_conditional(rows, std::nullopt, 3);
    std::string text;
    json::Writer w(text);
    write_stepwise(s, w);
    const StepwiseConditional back = read_stepwise(json::parse(text));
    EXPECT_EQ(stepwise_transform_rows(back, rows), stepwise_transform_rows(s, rows));

    // Only JsonError is turned into text; another exception type would escape and fail the test.
    auto message = [](const std::string& t) -> std::string {
        try {
            read_stepwise(json::parse(t));
        } catch (const json::JsonError& e) {
            return e.message();
        }
        return "no error";
    };
    const std::string table = R"({"values":[1,2],"scores":[-1,1],"tails":[0,3]})";
    const std::string marg = R"({"marginal":)" + table + R"(,"conditional":[]})";
    // Places the key under variable 1 of a model with two classes, so the valid keys are [0] and
    // [1].
    auto with_key = [&](const std::string& key) {
        return R"({"classes":2,"variables":[)" + marg + R"(,{"marginal":)" + table + R"(,"conditional":[[)" + key +
               "," + table + "]]}]}";
    };
    EXPECT_EQ(message(with_key("[1]")), "no error");
    // 65536 does not fit the 16-bit key type, so it fails while being read, with its path, before
    // keys are compared with the class count.
    EXPECT_EQ(message(with_key("[65536]")), "invalid value: integer `65536`, expected u16 in field `variables[1].conditional[0][0]`");
    const std::string bad_key =
        "class keys of variable 1 must have one entry below classes per preceding variable, in ascending order";
    // 2 fits the type but is not below the two classes; [0,0] has two entries where one variable
    // precedes.
    EXPECT_EQ(message(with_key("[2]")), bad_key);
    EXPECT_EQ(message(with_key("[0,0]")), bad_key);
    EXPECT_EQ(message(R"({"classes":0,"variables":[]})"), "classes must be in 1..=65535");
    EXPECT_EQ(message(R"({"classes":2,"variables":[{"marginal":{"values":[1],"scores":[],"tails":[0,1]},"conditional":[]}]})"),
              "a normal-score table needs as many scores as values, at least one");
    EXPECT_EQ(message("[2]"), "invalid length 1, expected struct StepwiseConditional with 2 elements");
}

}  // namespace
}  // namespace orvanta::transforms
