/*
 * Pins down the capping table, the three cap rules, the fit per domain and the before-and-after
 * report. Most cases use a handful of values whose results can be worked out by hand. Fitted caps
 * are checked by feeding them back through capping_table and comparing the figure that the rule
 * aimed at. NaN values, unused codes, zero weights and very large weights are covered alongside
 * the ordinary cases, and refused input is matched by its full message.
 */
#include "orvanta/eda/capping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

using V = std::vector<double>;
using Codes = std::vector<std::uint32_t>;
constexpr double kCappingNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCappingInf = std::numeric_limits<double>::infinity();

// Reaching the line after f() records a failure, so a call that quietly succeeds cannot pass.
template <class F>
void capping_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

TEST(CappingTable, RowsAtGivenAndDefaultCaps) {
    const V v{1, 2, 3, 4};
    // One cap that cuts a value, one above every value, and one NaN.
    const V caps{3, 10, kCappingNaN};
    const auto rows = capping_table(v, std::nullopt, std::span<const double>(caps));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_DOUBLE_EQ(rows[0].fraction, 0.25);
    // Capped values are 1, 2, 3, 3, so the mean is 9 / 4 = 2.25. Their mean square is 23 / 4 =
    // 5.75, and 5.75 - 2.25 squared gives the variance 0.6875 used for the cv below.
    EXPECT_DOUBLE_EQ(rows[0].mean, 2.25);
    EXPECT_NEAR(rows[0].metal_removed, 0.1, 1e-15);
    EXPECT_NEAR(rows[0].cv, std::sqrt(0.6875) / 2.25, 1e-15);
    // At or above the largest value, and a NaN cap, remove nothing.
    for (int r : {1, 2}) {
        EXPECT_EQ(rows[r].fraction, 0);
        EXPECT_EQ(rows[r].metal_removed, 0);
    }
    // Weights whose total is beyond the float range: the NaN cap's row still removes nothing and the
    // other row keeps the fraction of ordinary weights.
    const V huge(4, 1e308);
    // Four weights of 1e308 add up to 4e308, past the largest double, though each is finite on its
    // own.
    const auto heavy = capping_table(v, std::span<const double>(huge), std::span<const double>(caps));
    ASSERT_EQ(heavy.size(), 3u);
    EXPECT_EQ(heavy[0].fraction, rows[0].fraction);
    EXPECT_TRUE(std::isnan(heavy[2].cap));
    EXPECT_EQ(heavy[2].fraction, 0);
    EXPECT_EQ(heavy[2].metal_removed, 0);
    EXPECT_EQ(heavy[2].mean, 2.5);
    const auto defaults = capping_table(v, std::nullopt, std::nullopt);
    const V p{0.9, 0.95, 0.975, 0.99, 0.995, 0.999};
    const V w(4, 1.0);
    const V expected = weighted_quantiles(v, w, p);
    ASSERT_EQ(defaults.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(defaults[k].cap, expected[k]);
}

TEST(CapByRule, RulesAndParameterChecks) {
    const V v{1, 2, 3, 4, 20};
    // Any cap clearly below 20 removes metal, so a target of zero drives the bisection up to the
    // largest value.
    const double top = cap_by_rule(v, std::nullopt, {CapRule::Kind::MetalRemoved, 0.0});
    EXPECT_NEAR(top, 20, 1e-9);
    // Metal removed at the fitted cap is at most the target and close to it.
    const double cap = cap_by_rule(v, std::nullopt, {CapRule::Kind::MetalRemoved, 0.2});
    const V one{cap};
    const double removed = capping_table(v, std::nullopt, std::span<const double>(one))[0].metal_removed;
    // Holds without a tolerance because the rule returns the end of its bracket that was found to
    // meet the target. The cap is near 14: the sum then falls from 30 to 24, a fifth less.
    EXPECT_LE(removed, 0.2);
    EXPECT_NEAR(removed, 0.2, 1e-12);
    // Cv: the target at or above the data's own cv returns the largest value.
    EXPECT_EQ(cap_by_rule(v, std::nullopt, {CapRule::Kind::Cv, 100.0}), 20);
    const double cv_cap = cap_by_rule(v, std::nullopt, {CapRule::Kind::Cv, 0.5});
    const V c2{cv_cap};
    EXPECT_NEAR(capping_table(v, std::nullopt, std::span<const double>(c2))[0].cv, 0.5, 1e-12);
    // All values equal: no bisection step at all.
    EXPECT_EQ(cap_by_rule(V{5, 5, 5}, std::nullopt, {CapRule::Kind::MetalRemoved, 0.5}), 5);
    // The data's own cv is 0, already under the target, so the rule returns the largest value
    // before any bisection.
    EXPECT_EQ(cap_by_rule(V{5, 5, 5}, std::nullopt, {CapRule::Kind::Cv, 0.01}), 5);
    EXPECT_EQ(cap_by_rule(v, std::nullopt, {CapRule::Kind::Quantile, 0.5}), 3);
    // The metal range is half open, so 1.0 itself is refused.
    for (CapRule bad : {CapRule{CapRule::Kind::MetalRemoved, 1.0},
                        CapRule{CapRule::Kind::MetalRemoved, kCappingNaN}, CapRule{CapRule::Kind::Cv, 0.0}})
        capping_expect_invalid([&] { cap_by_rule(v, std::nullopt, bad); },
                               "metal_removed must be in [0, 1) and cv > 0");
    // The quantile rule does not use the shared parameter message; its probability is checked
    // where the quantile is computed.
    capping_expect_invalid(
        [&] {
            cap_by_rule(v, std::nullopt, {CapRule::Kind::Quantile, 1.5});
        },
        "probabilities must be in [0, 1]");
}

TEST(FitDomainCaps, PerCodeWithGapsAndNaNDomains) {
    const V v{1, 2, 9, kCappingNaN, 5};
    const Codes codes{0, 0, 2, 3, 2};
    const auto caps = fit_domain_caps(v, codes, std::nullopt, {CapRule::Kind::Quantile, 1.0});
    // Code 0 gets its largest value 2 and code 2 gets 9. Code 1 never occurs and code 3 has only a
    // NaN, so both stay infinite.
    EXPECT_EQ(caps, (V{2, kCappingInf, 9, kCappingInf}));
    // No value that is a number: no parameter check, every cap +inf.
    EXPECT_EQ(fit_domain_caps(V{kCappingNaN}, Codes{0}, std::nullopt, {CapRule::Kind::Cv, -1}),
              (V{kCappingInf}));
    // Domain 0 has numbers but no positive weight. Unlike a domain of NaN values it is not
    // skipped, and the whole fit fails.
    const V w{0, 0, 1, 1, 1};
    capping_expect_invalid(
        [&] {
            fit_domain_caps(v, codes, std::span<const double>(w), {CapRule::Kind::Quantile, 0.5});
        },
        "no valid values with positive weight");
}

TEST(CapValuesByDomain, ReportRowsAndChecks) {
    const V v{1, 10, kCappingNaN, 4, 8};
    const Codes codes{0, 0, 0, 1, 1};
    const V w{1, 2, 1, 1, 1};
    const V caps{5, kCappingInf};
    const auto rows = cap_values_by_domain(v, codes, std::span<const double>(w), caps);
    // Two domains and the final row over all values.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].n_capped, 1u);
    EXPECT_EQ(rows[0].metal_removed, 10.0);  // (10 - 5) x 2
    EXPECT_EQ(rows[0].after.max, 5);
    EXPECT_EQ(rows[1].n_capped, 0u);
    EXPECT_EQ(rows[1].metal_removed, 0);
    // An infinite cap changes nothing in domain 1, so the means must agree exactly.
    EXPECT_EQ(rows[1].after.mean, rows[1].before.mean);
    EXPECT_FALSE(rows[2].category);
    EXPECT_TRUE(std::isnan(rows[2].cap));
    EXPECT_EQ(rows[2].n_capped, 1u);
    const V three{1, 1, 1};
    capping_expect_invalid(
        [&] {
            // Three caps serve codes 0 to 2, so code 3 is the first out of range.
            cap_values_by_domain(V{1, 2, 3}, Codes{0, 1, 3}, std::nullopt, three);
        },
        "expected a cap for each of 3 categories");
    // A NaN cap is refused for the report, although capping_table accepts one.
    const V nan_cap{kCappingNaN};
    capping_expect_invalid([&] { cap_values_by_domain(V{1}, Codes{0}, std::nullopt, nan_cap); },
                           "caps must not be NaN");
}

}  // namespace
}  // namespace orvanta::eda
