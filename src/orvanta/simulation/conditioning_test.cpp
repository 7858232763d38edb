/*
 * Pins how conditioning data are fitted and checked, by comparing exact error texts and
 * recomputing expected scores through the normal-score functions directly. Most cases share a
 * ten-value grade list and vary the optional weights, domains and trend around it. The error cases
 * also fix the order of the checks, since several arguments are wrong at once and one message is
 * expected. Later cases cover the correlation helpers, hole identifiers and node domains, where
 * the interest lies in absent, empty and mismatched inputs.
 */
#include "orvanta/simulation/conditioning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
namespace tf = orvanta::transforms;

// Ten distinct values in no order, so no tie can blur a rank and a score returned out of data
// order would show.
std::vector<double> grades() { return {3.1, 0.4, 7.7, 1.2, 5.5, 2.2, 9.9, 0.8, 4.4, 6.1}; }

TEST(ConditioningData, ChecksInOrder) {
    const auto v = grades();
    // One element short of the ten grades. Each call below drops the argument the previous one was
    // refused for, which lets the next check speak.
    const std::vector<double> w9(9, 1.0), t9(9, 0.0);
    const std::vector<std::uint32_t> d9(9, 0);
    // Weights are looked at before domains and trend.
    EXPECT_EQ(error_of([&] { fit_conditioning_data(v, std::span(w9), std::span(d9), std::span(t9), 10); }),
              "invalid parameters: one weight per datum");
    EXPECT_EQ(error_of([&] { fit_conditioning_data(v, std::nullopt, std::span(d9), std::span(t9), 10); }),
              "invalid parameters: one domain per datum");
    EXPECT_EQ(error_of([&] { fit_conditioning_data(v, std::nullopt, std::nullopt, std::span(t9), 10); }),
              "invalid parameters: one trend value per datum");
}

TEST(ConditioningData, DomainsGetTheirOwnTables) {
    const auto v = grades();
    // Code 2 sits on data 1, 2, 4, 6 and 8 (grades 0.4, 7.7, 5.5, 9.9, 4.4), code 0 on the other
    // five, and code 1 on none.
    const std::vector<std::uint32_t> d{0, 2, 2, 0, 2, 0, 2, 0, 2, 0};
    const ConditioningData c = fit_conditioning_data(v, std::nullopt, std::span(d), std::nullopt, 10);
    // The highest code is 2, so there are slots 0 to 2, with slot 1 left empty.
    ASSERT_EQ(c.transforms.size(), 3u);
    EXPECT_TRUE(c.transforms[0] && c.transforms[2]);
    EXPECT_FALSE(c.transforms[1]);
    // Domain 2's scores are those of its data alone, in data order.
    std::vector<double> two;
    // Positions of domain 2 in the full data, needed because `alone.scores` counts from 0 to 4
    // while `c.scores` keeps all ten data.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (d[i] == 2) two.push_back(v[i]), at.push_back(i);
    const tf::NormalScore alone = tf::fit_normal_score(two, std::nullopt);
    for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(c.scores[at[k]], alone.scores[k]);
    EXPECT_EQ(c.transforms[2]->table.values, alone.table.values);
    EXPECT_THROW(c.transform_of(1), InternalFault);
    // Without a trend the back-transform is the table's.
    EXPECT_EQ(c.transform_of(2).back_transform(0, 0.3), tf::back_transform_normal_score(alone.table, 0.3));
    // The trend value 123 has no effect here, because no trend model was fitted.
    EXPECT_EQ(c.transform_of(2).to_gaussian(123, 5.5), tf::transform_normal_score(alone.table, 5.5));
    // Domain codes over no data give no slot at all.
    const std::vector<double> none;
    // An empty span of codes is still a given domain argument, which is a different case from
    // `std::nullopt`.
    const std::vector<std::uint32_t> no_codes;
    EXPECT_TRUE(
        fit_conditioning_data(none, std::nullopt, std::span(no_codes), std::nullopt, 10).transforms.empty());
}

TEST(ConditioningData, HugeDomainCodeIsRefusedBeforeAllocating) {
    const std::vector<double> v{1.0, 2.0};
    // Slots are indexed by code, so two data with this code would ask for 4000000001 slots.
    const std::vector<std::uint32_t> d{0, 4000000000u};
    const std::string e =
        error_of([&] { fit_conditioning_data(v, std::nullopt, std::span(d), std::nullopt, 10); });
    // A prefix test: `rfind` with position 0 can match at the start alone, which leaves the size
    // printed after "about" out of the comparison.
    EXPECT_EQ(e.rfind("invalid parameters: domain code 4000000000 needs about", 0), 0u) << e;
}

TEST(ConditioningData, TrendClassesSeparateEqualGrades) {
    // 200 data: the grade follows the trend, and two data share grade 5 at opposite trend ends.
    std::vector<double> v, t;
    for (int i = 0; i < 200; ++i) {
        t.push_back(i);
        // Grades climb by 0.1 per step with a ripple of up to 1.8, so they follow the trend
        // without being a pure function of rank.
        v.push_back(i * 0.1 + (i % 7) * 0.3);
    }
    // The first twenty grades otherwise stay at or below 3.4 and the last twenty at or above 18.2,
    // so 5.0 is extreme in both groups, in opposite directions.
    v[3] = 5.0;
    v[196] = 5.0;
    const ConditioningData c = fit_conditioning_data(v, std::nullopt, std::nullopt, std::span(t), 10);
    ASSERT_TRUE(c.transforms[0]->trend);
    EXPECT_GT(c.scores[3], 1.0);     // high within the lowest trend class
    EXPECT_LT(c.scores[196], -1.0);  // low within the highest
    // Through the trend model, the back-transform returns a datum's grade from its score.
    const DomainTransform& dt = c.transform_of(0);
    // Covers both altered data and two ordinary ones from the middle of the trend.
    for (int i : {3, 50, 120, 196}) EXPECT_NEAR(dt.back_transform(t[i], c.scores[i]), v[i], 1e-9) << i;
    // A grade's Gaussian value follows its trend class too.
    EXPECT_GT(dt.to_gaussian(t[3], 5.0), 1.0);
    EXPECT_LT(dt.to_gaussian(t[196], 5.0), -1.0);
}

TEST(ConditioningData, WeightedCorrelation) {
    const std::vector<double> x{1, 2, 3, 4}, y{2, 4, 6, 8.5}, k{3, 3, 3, 3}, w{1, 0, 0, 1};
    // A constant series has no variance to divide by; the result is defined as 0 instead of NaN,
    // and the same holds for no data.
    EXPECT_EQ(weighted_correlation(k, y, std::nullopt), 0.0);
    EXPECT_EQ(weighted_correlation({}, {}, std::nullopt), 0.0);
    // The deviations give 10.75 / sqrt(5 * 23.1875), about 0.99838.
    EXPECT_NEAR(weighted_correlation(x, y, std::nullopt), 0.9983814394570298, 1e-14);
    // Two points with weight: a perfect line.
    EXPECT_NEAR(weighted_correlation(x, y, std::span(w)), 1.0, 1e-15);
}

TEST(ConditioningData, CollocatedCorrelation) {
    const auto v = grades();
    std::vector<double> s(v.rbegin(), v.rend());
    // The range is checked before anything about the primary scores, which are empty here.
    EXPECT_EQ(error_of([&] { resolve_collocated_correlation(s, std::nullopt, {}, 1.5); }),
              "invalid parameters: correlation 1.5 outside [-1, 1]");
    EXPECT_EQ(error_of([&] { resolve_collocated_correlation(s, std::nullopt, {}, std::nan("")); }),
              "invalid parameters: correlation NaN outside [-1, 1]");
    // With no correlation given one must be estimated, and ten secondary values cannot be paired
    // with zero primary scores.
    EXPECT_EQ(error_of([&] { resolve_collocated_correlation(s, std::nullopt, {}, std::nullopt); }),
              "invalid parameters: one secondary value per datum");
    const std::vector<double> w3(3, 1.0);
    EXPECT_EQ(error_of([&] { resolve_collocated_correlation(s, std::span(w3), {}, 0.5); }),
              "invalid parameters: one weight per datum");
    // Estimated: the correlation of the primary scores with the secondary's scores.
    const tf::NormalScore sp = tf::fit_normal_score(v, std::nullopt);
    // Negating the grades reverses their ranks, so the two sets of scores mirror each other and
    // the estimate should be -1.
    std::vector<double> flipped;
    for (double g : v) flipped.push_back(-g);
    const CollocatedSecondary cs =
        resolve_collocated_correlation(flipped, std::nullopt, sp.scores, std::nullopt);
    // Rounding may carry an estimate past -1: it is the end of the range, not an error.
    EXPECT_GE(cs.correlation, -1.0);
    EXPECT_NEAR(cs.correlation, -1.0, 1e-12);
    // The end of the range is accepted, and a given correlation needs no primary scores.
    EXPECT_EQ(resolve_collocated_correlation(s, std::nullopt, {}, -1.0).correlation, -1.0);
}

TEST(ConditioningData, HolesAndNodeDomains) {
    const std::vector<std::uint32_t> h9(9, 1), h3{4, 5, 6};
    EXPECT_EQ(error_of([&] { hole_ids_per_datum(std::span(h9), 10); }),
              "invalid parameters: one hole per datum");
    const auto ids = hole_ids_per_datum(std::span(h3), 3);
    EXPECT_EQ(ids[2], 6u);
    // Without holes there is still one entry per datum, each empty.
    const auto none = hole_ids_per_datum(std::nullopt, 2);
    EXPECT_FALSE(none[0] || none[1]);

    // Nodes ask for domains 3 and 7, neither of which any datum carries; the error names 3.
    const std::vector<std::uint32_t> data{0, 1, 1, 0}, nodes{1, 0, 3, 7}, two{0, 1};
    EXPECT_EQ(error_of([&] { check_node_domains(std::span(data), nodes, 4, 4); }),
              "invalid parameters: domain 3 has no samples");
    // `two` holds valid codes, so in this call and the next the count is the one thing wrong.
    EXPECT_EQ(error_of([&] { check_node_domains(std::span(data), two, 3, 2); }),
              "invalid parameters: one domain per datum");
    EXPECT_EQ(error_of([&] { check_node_domains(std::span(data), two, 4, 3); }),
              "invalid parameters: one domain per node");
    // Without data domains the node domains are not examined: neither the unknown codes nor the
    // count of 99 for four nodes is an error.
    EXPECT_EQ(error_of([&] { check_node_domains(std::nullopt, nodes, 4, 99); }), "");
    EXPECT_EQ(error_of([&] { check_node_domains(std::span(data), two, 4, 2); }), "");
}

}  // namespace
}  // namespace orvanta::simulation
