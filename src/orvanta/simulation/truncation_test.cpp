/*
 * Checks truncation rules from three sides: thresholds computed from trees and proportions,
 * classification by tree and by regions, and the JSON forms. Several tests classify the same
 * latent values both ways, because the two methods must agree also on thresholds. Odd inputs such
 * as NaN, gaps, zero shares and unchecked trees have fixed answers here, and error texts are
 * compared word for word. The last test covers the depth limit from both sides.
 */
#include "orvanta/simulation/truncation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/json/value.hpp"
#include "orvanta/simulation/test_support.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
constexpr double kInf = std::numeric_limits<double>::infinity();
using H = Hierarchy;

// Returns the message of a JsonError, or an empty string when nothing is thrown. Other exceptions
// pass through and fail the test.
std::string truncation_json_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.message();
    }
    return "";
}

TEST(Truncation, DefaultRuleGivesSlicesOnFieldZero) {
    const double p[] = {0.2, 0.3, 0.5};
    const TruncationRule r = compute_truncation_thresholds(default_hierarchy(3), p);
    ASSERT_EQ(r.regions.size(), 3u);
    // Thresholds sit at the cumulative shares: 0.2 after the first facies and 0.2 + 0.3 = 0.5
    // after the second.
    const double t1 = transforms::standard_normal_quantile(0.2),
                 t2 = transforms::standard_normal_quantile(0.5);
    EXPECT_EQ(r.regions[0].bounds, (std::vector<Interval>{{-kInf, t1}}));
    EXPECT_EQ(r.regions[1].bounds, (std::vector<Interval>{{t1, t2}}));
    EXPECT_EQ(r.regions[2].bounds, (std::vector<Interval>{{t2, kInf}}));
    // A value on a threshold belongs to the lower slice, by regions and by the tree alike.
    const double on[] = {t1};
    EXPECT_EQ(classify_by_regions(r, on), 0u);
    // With two equal halves the threshold is the Gaussian value 0, whose probability 0.5 equals
    // the end of the first slice, so the latent value 0 lies exactly on it.
    const double halves[] = {0.5, 0.5};
    const double zero[] = {0.0};
    EXPECT_EQ(classify_by_hierarchy(default_hierarchy(2), zero, halves), 0u);
    EXPECT_EQ(classify_by_regions(compute_truncation_thresholds(default_hierarchy(2), halves), zero), 0u);
}

TEST(Truncation, NestedRuleOnTwoFields) {
    // Field 0 separates facies 4 from the rest, and field 1 divides the other four among
    // themselves.
    const H tree = H::split(0, {H::leaf(4), H::split(1, {H::leaf(0), H::leaf(1), H::leaf(2), H::leaf(3)})});
    // The shares need not sum to 1. Facies 4 weighs 1 against 4 for the nested split, which puts
    // the field 0 threshold at 0.2; inside the nested split each leaf gets a quarter.
    const double p[] = {1, 1, 1, 1, 1};
    EXPECT_EQ(hierarchy_field_count(tree), 2u);
    const TruncationRule r = compute_truncation_thresholds(tree, p);
    ASSERT_EQ(r.regions.size(), 5u);
    const double t = transforms::standard_normal_quantile(0.2);
    EXPECT_EQ(r.regions[0].facies, 4u);
    // The path to facies 4 never splits field 1, so its region leaves that field unbounded.
    EXPECT_EQ(r.regions[0].bounds, (std::vector<Interval>{{-kInf, t}, {-kInf, kInf}}));
    for (std::uint64_t k = 0; k < 4; ++k) {
        const Region& g = r.regions[k + 1];
        EXPECT_EQ(g.facies, k);
        EXPECT_EQ(g.bounds[0], (Interval{t, kInf}));
        // Quarter steps along field 1: facies 1, for example, runs from the quantile of 0.25 to
        // that of 0.5, and the outermost ends are infinite.
        const double lo = k == 0 ? -kInf : transforms::standard_normal_quantile(0.25 * k);
        const double hi = k == 3 ? kInf : transforms::standard_normal_quantile(0.25 * (k + 1));
        // Infinite ends are compared exactly because the difference of two equal infinities is
        // NaN, which no tolerance accepts.
        if (k == 0)
            EXPECT_EQ(g.bounds[1].first, lo);
        else
            EXPECT_NEAR(g.bounds[1].first, lo, 1e-12);
        // The finite ends pass through divisions and products on the way, hence the small
        // tolerance.
        if (k == 3)
            EXPECT_EQ(g.bounds[1].second, hi);
        else
            EXPECT_NEAR(g.bounds[1].second, hi, 1e-12);
    }
    // Tree and regions agree on a spread of latent vectors; a NaN goes to the last child at each split.
    for (double a : {-2.0, -0.9, 0.0, 1.3})
        for (double b : {-1.5, -0.1, 0.2, 0.7, 2.0}) {
            // The values lie on both sides of each threshold, so all five facies are reached and
            // none of the vectors sits on a boundary.
            const double y[] = {a, b};
            EXPECT_EQ(classify_by_hierarchy(tree, y, p), classify_by_regions(r, y)) << a << " " << b;
        }
    const double nan = std::nan("");
    // The last child of the root is the nested split, and its last child is facies 3.
    const double y[] = {nan, nan};
    EXPECT_EQ(classify_by_hierarchy(tree, y, p), 3u);
    // An unchecked tree reads nothing outside its lists: a field past the latent vector reads as NaN,
    // a split without children ends the walk.
    const double high[] = {3.0};
    // The value 3.0 has a probability near 0.999, beyond the first slice, which ends at 1/3. That
    // leads to the split on field 7, which the one-element vector lacks, so its last child, facies
    // 2, is taken.
    EXPECT_EQ(
        classify_by_hierarchy(H::split(0, {H::leaf(4), H::split(7, {H::leaf(1), H::leaf(2)})}), high, p), 2u);
    EXPECT_EQ(classify_by_hierarchy(H::split(0, {}), high, p), 0u);
}

TEST(Truncation, ZeroProportionsAndSplits) {
    const H three = default_hierarchy(3);
    const double all_zero[] = {0, 0, 0};
    // With a total of 0 the interval is shared equally, giving thirds instead of a division by
    // zero.
    const auto equal = split_interval_by_proportions(three.children, all_zero, 0.0, 1.0);
    ASSERT_EQ(equal.size(), 3u);
    EXPECT_DOUBLE_EQ(equal[1].first, 1.0 / 3);
    // Exact equality holds because the last end is set to the upper limit rather than computed.
    EXPECT_EQ(equal[2].second, 1.0);
    const double one_zero[] = {0.5, 0, 0.5};
    const TruncationRule r = compute_truncation_thresholds(three, one_zero);
    // The facies without a share gets a slice from 0.5 to 0.5. Since a region excludes its lower
    // bound, no value can fall into it.
    EXPECT_EQ(r.regions[1].bounds[0].first, r.regions[1].bounds[0].second);
    EXPECT_TRUE(split_interval_by_proportions({}, one_zero, 0, 1).empty());
}

TEST(Truncation, RuleChecksInWalkOrder) {
    struct Case {
        H rule;
        std::size_t fields;
        const char* message;
    };
    // The rules are checked against five facies. All but the last hold the fault named in their
    // message, and some lack facies as well: that is found only after the walk, so the walk's own
    // message wins.
    const Case cases[] = {
        {H::split(0, {H::leaf(0), H::leaf(1), H::leaf(2), H::leaf(3), H::leaf(5)}), 1,
         "facies 5 has no proportion"},
        {H::split(0, {H::leaf(0), H::leaf(2), H::leaf(2), H::leaf(3), H::leaf(4)}), 1,
         "facies 2 appears twice in the rule"},
        {H::split(0, {H::leaf(0), H::leaf(1), H::leaf(2), H::leaf(4)}), 1,
         "the rule must hold every facies once"},
        {H::split(0, {H::leaf(0), H::split(2, {H::leaf(1)})}), 2, "the rule splits field 2 of 2"},
        {H::split(0, {H::leaf(0), H::split(1, {})}), 2, "a split needs children"},
        // The field is checked before the children.
        {H::split(3, {}), 2, "the rule splits field 3 of 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { check_rule_holds_every_facies_once(c.rule, 5, c.fields); }),
                  std::string("invalid parameters: ") + c.message);
    // The default tree holds facies 0 to 4 once each on field 0 and passes with a single field.
    EXPECT_EQ(error_of([&] { check_rule_holds_every_facies_once(default_hierarchy(5), 5, 1); }), "");
}

TEST(Truncation, RegionsGapsAndEmptyRule) {
    // The first region bounds only field 0, so it holds any value on field 1; the second bounds
    // both.
    TruncationRule r{{Region{{{0.0, 1.0}}, 7}, Region{{{2.0, 3.0}, {-kInf, 0.0}}, 2}}};
    const double gap[] = {1.5, 0.0};
    const double second[] = {2.5, -1.0};
    const double nan[] = {std::nan(""), 0.0};
    // 1.5 lies between the two regions on field 0, so the answer falls back to the facies of the
    // first region.
    EXPECT_EQ(classify_by_regions(r, gap), 7u);
    // 2.5 lies in the second region's range from 2 to 3, and -1.0 satisfies its upper bound of 0
    // on field 1.
    EXPECT_EQ(classify_by_regions(r, second), 2u);
    // A NaN fails the comparisons of both regions and ends in the same fallback as a gap.
    EXPECT_EQ(classify_by_regions(r, nan), 7u);
    EXPECT_EQ(rule_field_count(r), 2u);
    // Without any region there is no first facies to fall back on, and the answer is 0.
    EXPECT_EQ(classify_by_regions(TruncationRule{}, gap), 0u);
}

TEST(TruncationJson, RoundTripsRulesAndTrees) {
    const H split = H::split(0, {H::leaf(1), H::leaf(0)});
    std::string text;
    json::Writer w(text);
    write_hierarchy(split, w);
    EXPECT_EQ(text, R"({"Split":{"field":0,"children":[{"Facies":1},{"Facies":0}]}})");
    EXPECT_EQ(read_hierarchy(json::parse(text)), split);

    // Mixes finite, infinite and NaN bounds, so the words that stand for non-finite numbers have
    // to survive the round trip.
    const TruncationRule rule{{Region{{{-kInf, 0.5}, {std::nan(""), kInf}}, 3}}};
    std::string rt;
    json::Writer rw(rt);
    write_truncation_rule(rule, rw);
    const TruncationRule back = read_truncation_rule(json::parse(rt));
    ASSERT_EQ(back.regions.size(), 1u);
    // The result is checked piece by piece: a NaN never equals itself, so comparing the whole
    // rules would fail even after a perfect round trip.
    EXPECT_EQ(back.regions[0].bounds[0], rule.regions[0].bounds[0]);
    EXPECT_TRUE(std::isnan(back.regions[0].bounds[1].first));
    EXPECT_EQ(back.regions[0].bounds[1].second, kInf);
    // The array forms read the same records.
    EXPECT_EQ(read_truncation_rule(json::parse(R"([[[[[0,1]],2]]])")).regions[0], (Region{{{0.0, 1.0}}, 2}));
}

TEST(TruncationJson, ReaderErrors) {
    // Errors inside a pair name the place, such as `bounds[0]`, while faults of the record itself,
    // like a missing or repeated field, carry no path.
    const std::pair<const char*, const char*> region_cases[] = {
        {R"({"bounds":[["x",1]],"facies":0})", "x is not a number in field `bounds[0]`"},
        {R"({"bounds":[]})", "missing field `facies`"},
        {R"({"bounds":[],"facies":0,"facies":1})", "duplicate field `facies`"},
        {R"([[]])", "invalid length 1, expected struct Region with 2 elements"},
        {R"({"bounds":[[null,0.0]],"facies":0})", "data did not match any variant of untagged enum Float in field `bounds[0]`"},
        {R"({"bounds":[[0.0]],"facies":0})", "invalid length 1, expected a tuple of size 2 in field `bounds[0]`"},
        {R"({"bounds":[[0.0,1.0,2.0]],"facies":0})", "invalid length 3, expected fewer elements in array in field `bounds[0]`"},
    };
    for (const auto& [text, message] : region_cases)
        EXPECT_EQ(truncation_json_error_of([&, &text = text] { read_region(json::parse(text)); }), message) << text;
    // An empty array counts as the array form of the record with its one element missing, not as a
    // rule without regions.
    EXPECT_EQ(truncation_json_error_of([&] { read_truncation_rule(json::parse("[]")); }),
              "invalid length 0, expected struct TruncationRule with 1 element");
    // A node must be an object with exactly one key spelled as `Facies` or `Split`. The bare words
    // are recognised as names but refused for lack of content, and a split, unlike a region, does
    // not accept the array form.
    const std::pair<const char*, const char*> tree_cases[] = {
        {R"("Facies")", "invalid type: unit variant, expected newtype variant"},
        {R"("Split")", "invalid type: unit variant, expected struct variant"},
        {R"({"Facies":1,"Split":{}})", "invalid value: map, expected map with a single key"},
        {R"({"facies":1})", "unknown variant `facies`, expected `Facies` or `Split`"},
        {R"({"Split":[0,[]]})", "invalid type: sequence, expected struct variant"},
        {R"({"Split":{"children":[]}})", "missing field `field`"},
        {R"({"Split":{"field":0,"children":{}}})", "invalid type: map, expected a sequence in field `children`"},
        {R"({"Facies":-1})", "invalid value: integer `-1`, expected usize"},
        {"2.5", "invalid type: floating point `2.5`, expected string or map"},
    };
    for (const auto& [text, message] : tree_cases)
        EXPECT_EQ(truncation_json_error_of([&, &text = text] { read_hierarchy(json::parse(text)); }), message) << text;
}

TEST(TruncationJson, DeepTreeRefusedWithoutCrash) {
    // A 300-deep rule: the text parser already refuses it at its own depth; a parse that allows the
    // depth hands it to the reader, which refuses it instead of recursing on.
    std::string text;
    // 300 splits around a leaf make 301 levels of the rule, and about three times as many levels
    // of JSON, since each split nests two objects and an array.
    for (int i = 0; i < 300; ++i) text += R"({"Split":{"field":0,"children":[)";
    text += R"({"Facies":0})";
    for (int i = 0; i < 300; ++i) text += "]}}";
    EXPECT_THROW(json::parse(text), json::JsonError);
    // The limit of 2000 leaves room for those roughly 900 JSON levels, so the refusal below comes
    // from the rule reader's own count.
    const json::Value deep = json::parse(text, 2000);
    EXPECT_EQ(truncation_json_error_of([&] { read_hierarchy(deep); }),
              "the rule is nested deeper than 256 levels");
    // 256 levels still read.
    std::string ok;
    // 255 splits plus the leaf are exactly 256 levels, the deepest tree that is accepted.
    for (int i = 0; i < 255; ++i) ok += R"({"Split":{"field":0,"children":[)";
    ok += R"({"Facies":0})";
    for (int i = 0; i < 255; ++i) ok += "]}}";
    EXPECT_EQ(truncation_json_error_of([&] { read_hierarchy(json::parse(ok, 2000)); }), "");
}

}  // namespace
}  // namespace orvanta::simulation
