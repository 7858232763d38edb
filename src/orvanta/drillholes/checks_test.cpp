/*
 * Exercises the table checks with small hand-made columns and compares whole flag vectors, one
 * entry per input row. The helpers build optional columns from short lists and pick a result
 * column by name. Most cases sit just inside and just outside a tolerance or bound, so a changed
 * comparison shows up as a changed flag.
 */
#include "orvanta/drillholes/checks.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace orvanta::drillholes {
namespace {

using B = std::vector<bool>;
const std::optional<std::string> kNoId;
const std::optional<double> kNone;

// A null pointer in the list becomes an absent id, which is distinct from an empty one.
OptionalTexts ids(std::initializer_list<const char*> v) {
    OptionalTexts out;
    for (const char* s : v) out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
    return out;
}
OptionalNumbers nums(std::initializer_list<double> v) {
    OptionalNumbers out;
    for (double x : v) out.push_back(x);
    return out;
}

// The reference points into cs, so a temporary result can be read only within the same expression.
const FlagColumn& col(const std::vector<FlagColumn>& cs, const std::string& name) {
    for (const auto& c : cs)
        if (c.name == name) return c;
    throw std::runtime_error("no column " + name);
}

TEST(Sentinels, ToleranceIsRelativeWithAFloor) {
    const double m999[] = {-999}, zero[] = {0}, nan[] = {NAN};
    EXPECT_TRUE(matches_sentinel(-999.0005, m999));
    // Off by 0.002, where the tolerance for -999 is 0.000999.
    EXPECT_FALSE(matches_sentinel(-999.002, m999));
    EXPECT_TRUE(matches_sentinel(5e-7, zero));
    EXPECT_FALSE(matches_sentinel(2e-6, zero));
    EXPECT_FALSE(matches_sentinel(NAN, nan));
    const double inf[] = {INFINITY, -INFINITY};
    EXPECT_FALSE(matches_sentinel(5.0, inf));
    EXPECT_FALSE(matches_sentinel(INFINITY, inf));
    EXPECT_FALSE(matches_sentinel(-999, {}));
    const OptionalNumbers a = nums({1, -999}), b{kNone, 3};
    const OptionalNumbers* cols[] = {&a, &b};
    // The first column alone flags row 1; the absent value in row 0 of the second matches nothing.
    EXPECT_EQ(flag_sentinel_values(cols, 2, m999), (B{false, true}));
    EXPECT_EQ(flag_sentinel_values({}, 2, m999), (B{false, false}));
    EXPECT_EQ(flag_sentinel_values(cols, 2, {}), (B{false, false}));
}

TEST(TextValues, NumberGrammar) {
    // "1e400" is flagged because it overflows to infinity, unlike "1e-400". The last value begins
    // with a no-break space, which trimming removes; its literal is split so that the 7 is not
    // read as part of the hex escape.
    const OptionalTexts values{"12.5", " 3 ", "NS", "<0.01", "1,5", "nan", "1e3", "   ", kNoId, "+.5", "1e400", "1e-400",
                               "-inf", "1.2.3", "e5", "5e", "\xc2\xa0" "7"};
    EXPECT_EQ(flag_text_values(values),
              (B{false, false, true, true, true, true, false, false, false, false, true, false, true, true, true, true,
                 false}));
    EXPECT_TRUE(is_mostly_numeric(ids({"1", "2", "x"})));
    EXPECT_FALSE(is_mostly_numeric(ids({"1", "x"})));
    EXPECT_TRUE(is_mostly_numeric(ids({"1", " ", nullptr})));
    EXPECT_FALSE(is_mostly_numeric(ids({" ", ""})));
}

TEST(IntervalChecks, GapsAndOverlapsPerHole) {
    // Expected flags follow input order, not sorted order: for 0-2 and 0-1 the shorter interval
    // sorts first, so row 0 is the overlap. In the last case 5-5 and 5-4 are inverted and drop
    // out, leaving 0-1 and 1-2, which touch.
    struct Case {
        std::vector<std::pair<double, double>> rows;
        B gap, overlap;
    } cases[] = {
        {{{0, 1}, {1, 2}}, {0, 0}, {0, 0}},
        {{{0, 1}, {1.005, 2}}, {0, 0}, {0, 0}},
        {{{0, 1}, {1.02, 2}}, {0, 1}, {0, 0}},
        {{{0, 1}, {0.98, 2}}, {0, 0}, {0, 1}},
        {{{0, 2}, {1, 3}, {2, 4}}, {0, 0, 0}, {0, 1, 0}},
        {{{0, 2}, {1, 3}, {3, 4}}, {0, 0, 1}, {0, 1, 0}},
        {{{0, 2}, {0, 1}}, {0, 0}, {1, 0}},
        {{{0, 1}, {0, 1}}, {0, 0}, {0, 1}},
        {{{-1, 2}, {2, 3}}, {0, 0}, {0, 0}},
        {{{0, 1}, {5, 5}, {5, 4}, {1, 2}}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        OptionalTexts id(c.rows.size(), std::string("A"));
        OptionalNumbers f, t;
        for (auto [a, b] : c.rows) f.push_back(a), t.push_back(b);
        const auto r = check_interval_table(id, f, t, nullptr, 0.01, {});
        // Without hole lengths there is no past_depth column.
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(col(r, "gap").flags, c.gap) << c.rows.size() << " " << c.rows[1].first;
        EXPECT_EQ(col(r, "overlap").flags, c.overlap) << c.rows.size() << " " << c.rows[1].first;
    }
}

TEST(IntervalChecks, RowFlagsAndPastDepth) {
    const double nodata[] = {-999};
    const OptionalTexts id{"A", "A", "A", "A", kNoId, "B", "B"};
    const OptionalNumbers f{-999, NAN, 5, -1, 0, 90, 90};
    // The end 100.0000005 lies within the 1e-6 tolerance of the hole length 100, and 100.5 lies
    // beyond it.
    const OptionalNumbers t{1, 2, 5, 2, 1, 100.0000005, 100.5};
    const HoleLengths lengths{{"B", 100}};
    const auto r = check_interval_table(id, f, t, &lengths, 1e-6, nodata);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].name, "missing");
    // Row 0 holds a sentinel, which is not missing; NaN in row 1 and the absent id in row 4 are.
    EXPECT_EQ(r[0].flags, (B{0, 1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(col(r, "inverted").flags, (B{0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(col(r, "out_of_range").flags, (B{0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(col(r, "past_depth").flags, (B{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(col(r, "overlap").flags, (B{0, 0, 0, 0, 0, 0, 1}));  // two rows of B from 90
}

TEST(CollarChecks, DuplicateMissingRange) {
    const double nodata[] = {-999};
    const auto r = check_collar_table(ids({"A", "B", "A", nullptr, "A", "A "}), nums({1, 1, 1, 1, 1, 1}),
                                      OptionalNumbers{1, kNone, 1, 1, 1, 1}, nums({1, 1, 1, 1, 1, 1}), nullptr, nodata);
    // The third "A" is flagged like the second, and "A " is an id of its own.
    EXPECT_EQ(r[0].flags, (B{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(r[1].flags, (B{0, 1, 0, 1, 0, 0}));
    // No length column was given, so nothing can be out of range.
    EXPECT_EQ(r[2].flags, B(6, false));
    // One length for each outcome: negative is out of range, NaN is missing, and the sentinel is
    // neither.
    const OptionalNumbers len{-5, NAN, -999};
    const auto l = check_collar_table(ids({"A", "B", "C"}), nums({0, 0, 0}), nums({0, 0, 0}), nums({0, 0, 0}), &len, nodata);
    EXPECT_EQ(col(l, "missing").flags, (B{0, 1, 0}));
    EXPECT_EQ(col(l, "out_of_range").flags, (B{1, 0, 0}));
}

TEST(SurveyChecks, RangeDuplicatesDeviationAndPastDepth) {
    const double nodata[] = {-999};
    // Rows: in-range bounds, four out of range, a sentinel depth, two duplicates, another hole's 10.
    const auto r = check_survey_table(ids({"A", "A", "A", "A", "A", "A", "C", "C", "c"}),
                                      nums({0, 1, 2, 3, -1, -999, 10, 10, 10}),
                                      nums({360, 360.5, -0.1, 0, 0, 0, 0, 90, 0}), nums({-90, 0, 0, 90.5, 0, 0, 60, 60, 60}),
                                      nullptr, 20, 1e-6, nodata);
    ASSERT_EQ(r.size(), 5u);
    // An azimuth of 360 and a dip of -90 are still in range, and the sentinel depth in row 5 is
    // not judged.
    EXPECT_EQ(col(r, "out_of_range").flags, (B{0, 1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(col(r, "missing").flags, B(9, false));
    // Ids differ by case, so "c" at depth 10 does not repeat "C".
    EXPECT_EQ(col(r, "duplicate").flags, (B{0, 0, 0, 0, 0, 0, 0, 1, 0}));

    // Deviation: listed 20, 0, 10 and the same flags; a duplicate in between is skipped.
    const HoleLengths lengths{{"A", 100}};
    const auto d = check_survey_table(ids({"A", "A", "A", "A", "A", "A"}), nums({20, 0, 10, 10, 100.0000005, 100.01}),
                                      nums({0, 0, 90, 270, 0, 0}), nums({60, 60, 60, 60, 60, 60}), &lengths, 20, 1e-6, {});
    EXPECT_EQ(col(d, "duplicate").flags, (B{0, 0, 0, 1, 0, 0}));
    // By depth the azimuths run 0, 90, 0, 0, 0 at dip 60. Each turn between 0 and 90 is about 41.4
    // degrees, above the limit of 20, and flags the deeper row: row 2 at depth 10, then row 0 at
    // depth 20.
    EXPECT_EQ(col(d, "deviation").flags, (B{1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(col(d, "past_depth").flags, (B{0, 0, 0, 0, 0, 1}));
}

TEST(SurveyChecks, DipSignFlagsTheMinority) {
    // The pair 60 and -60 is a tie, which flags the negative hole. In the last case the dip of 0
    // has no sign, so the one positive hole has no opposite.
    struct Case {
        std::vector<double> dips;  // one row per hole H0, H1, ...; a pair for the mixed hole
        B flags;
    } cases[] = {
        {{60, 60, 60, -60}, {0, 0, 0, 1}},
        {{60, -60}, {0, 1}},
        {{-60, -60, 60}, {0, 0, 1}},
        {{0, 60}, {0, 0}},
    };
    for (const auto& c : cases) {
        OptionalTexts id;
        OptionalNumbers depth, az, dip;
        for (std::size_t i = 0; i < c.dips.size(); ++i) {
            id.push_back("H" + std::to_string(i));
            depth.push_back(0.0);
            az.push_back(0.0);
            dip.push_back(c.dips[i]);
        }
        EXPECT_EQ(col(check_survey_table(id, depth, az, dip, nullptr, 20, 0, {}), "dip_sign").flags, c.flags);
    }
    // The limit of 200 cannot be exceeded, since acos gives at most 180 degrees. A hole with both
    // signs counts for neither side.
    const auto mixed = check_survey_table(ids({"M", "M"}), nums({0, 5}), nums({0, 0}), nums({60, -60}), nullptr, 200, 0, {});
    EXPECT_EQ(col(mixed, "dip_sign").flags, (B{0, 0}));
}

TEST(IdChecks, SuggestionsAndUnmatched) {
    // "DH-1" is listed twice among the collars and still counts as one candidate. "DH-2" matches
    // exactly and "DH-3" matches nothing, so neither gets a suggestion.
    const auto s = suggest_collar_ids(ids({"dh-1 ", "DH-2", "DH-3", nullptr, "\xce\x9f\xce\xa3"}),
                                      ids({"DH-1", "DH-2", "DH-1", "\xce\xbf\xcf\x82"}));
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], "DH-1");
    EXPECT_FALSE(s[1] || s[2] || s[3]);
    EXPECT_EQ(s[4], "\xce\xbf\xcf\x82");  // "ΟΣ" lowers to "ος" with the final sigma
    // "A1 " has two distinct candidates once lowered, so none is suggested; "a1" matches exactly.
    const auto amb = suggest_collar_ids(ids({"A1 ", "a1"}), ids({"A1", "a1"}));
    EXPECT_FALSE(amb[0] || amb[1]);
    EXPECT_EQ(flag_unmatched_ids(ids({"A", "C", nullptr}), ids({"A", "B"})), (B{0, 1, 0}));
    EXPECT_EQ(flag_unmatched_ids(ids({"A", "C"}), {}), (B{1, 1}));
}

}  // namespace
}  // namespace orvanta::drillholes
