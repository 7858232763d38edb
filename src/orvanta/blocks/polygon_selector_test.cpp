/*
 * Tests ring selection, the checks made while building a selector, and its JSON form. Nested
 * squares serve throughout, because their corners and holes are easy to verify by hand. Failures
 * are compared by their full message, which also shows which check stopped the input.
 */
#include "orvanta/blocks/polygon_selector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/blocks/error.hpp"
#include "orvanta/json/read.hpp"

namespace orvanta::blocks {
namespace {

// The corners run counter-clockwise at elevation 0. With repeat_first the string has five vertices
// and counts as closed; without it the ends are a full side apart.
std::vector<Vec3> square(double lo, double hi, bool repeat_first = true) {
    std::vector<Vec3> s{{lo, lo, 0}, {hi, lo, 0}, {hi, hi, 0}, {lo, hi, 0}};
    if (repeat_first) s.push_back(s.front());
    return s;
}

// Catches std::exception, so the same helper serves the JSON errors and the selector's own.
std::string polygon_selector_error_of(const auto& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(PolygonSelector, HolesWithinAFeatureAndFeaturesApart) {
    const std::vector<std::vector<Vec3>> rings{square(0, 10), square(4, 6)};
    const auto raw = PolygonSelector::make(rings, false, std::nullopt, std::nullopt);
    // (2, 2) lies in the outer square only, an odd count of one; (5, 5) lies in both, an even
    // count of two.
    EXPECT_TRUE(raw.contains(2, 2, 0));
    EXPECT_FALSE(raw.contains(5, 5, 0));  // a hole
    EXPECT_EQ(raw.features()[0][0].size(), 4u);  // the repeated corner is dropped
    EXPECT_EQ(raw.plan_box(), (std::array<double, 4>{0, 0, 10, 10}));

    // As two features of polylines each square counts on its own.
    std::vector<Vec3> v;
    for (const auto& s : {square(0, 10, false), square(4, 6, false)}) v.insert(v.end(), s.begin(), s.end());
    // The offsets 0, 4, 8 split the eight vertices into two closed parts, and 0, 1, 2 give each
    // feature one part. The attribute batch has no columns but still two rows, one per feature.
    const auto lines = core::Polylines::make(v, {0, 4, 8}, {0, 1, 2}, {true, true},
                                             columnar::RecordBatch::make(columnar::make_schema({}), {}, 2));
    const auto two = PolygonSelector::from_polylines(lines, std::nullopt, std::nullopt);
    // The same point was a hole above. Here each feature has a single ring, so the count is one.
    EXPECT_TRUE(two.contains(5, 5, 0));
    EXPECT_TRUE(two.contains(2, 2, 0));
    EXPECT_FALSE(two.contains(12, 2, 0));
}

TEST(PolygonSelector, ClosingAndWindowChecks) {
    auto make = [](std::vector<std::vector<Vec3>> s, bool closed, std::optional<double> lo = std::nullopt,
                   std::optional<double> hi = std::nullopt) { return PolygonSelector::make(s, closed, lo, hi); };
    const std::string not_closed =
        "Invalid grid parameters: the string is not closed \u2014 its ends do not meet in plan view";
    const double diag = std::sqrt(200.0);
    // Adds a fifth vertex on the first side, at a distance from the start given as a fraction of
    // the diagonal. That makes gap directly comparable with the 1e-4 limit.
    auto nearly = [&](double gap) {
        auto s = square(0, 10, false);
        s.push_back({gap * diag, 0, 0});
        return s;
    };
    const auto kept = make({nearly(1e-5)}, false);
    EXPECT_EQ(kept.features()[0][0].size(), 5u);  // not an exact repeat: kept
    // A gap of 1e-3 is ten times the limit, while the 1e-5 above was a tenth of it.
    EXPECT_EQ(polygon_selector_error_of([&] { make({nearly(1e-3)}, false); }), not_closed);
    EXPECT_EQ(polygon_selector_error_of([&] { make({square(0, 10, false)}, false); }), not_closed);
    // With closed set, the ends are not compared, and the four distinct corners are all kept.
    EXPECT_EQ(make({square(0, 10, false)}, true).features()[0][0].size(), 4u);
    const std::vector<Vec3> point{{1, 1, 0}, {1, 1, 0}, {1, 1, 0}};
    // The ends coincide, yet the string is refused because its plan diagonal is zero.
    EXPECT_EQ(polygon_selector_error_of([&] { make({point}, false); }), not_closed);
    // Declared closed, the same string is accepted, but a ring without area does not hold even its
    // own position.
    EXPECT_FALSE(make({point}, true).contains(1, 1, 0));
    EXPECT_EQ(polygon_selector_error_of([&] {
                  // The only string has two vertices and is skipped, which leaves a feature
                  // without rings.
                  make({{{0, 0, 0}, {1, 1, 0}}}, true);
              }),
              "Invalid grid parameters: no ring with three or more vertices to select with");
    EXPECT_EQ(polygon_selector_error_of([&] { make({square(0, 10)}, false, 120.0, 100.0); }),
              "Invalid grid parameters: RL window is inverted (120 > 100)");
    EXPECT_EQ(polygon_selector_error_of([&] { make({square(0, 10)}, false, 2.5, 1.0); }),
              "Invalid grid parameters: RL window is inverted (2.5 > 1)");
    // A window of no height still selects the points exactly at its elevation.
    const auto level = make({square(0, 10)}, false, 100.0, 100.0);
    EXPECT_TRUE(level.contains(5, 5, 100));
    EXPECT_FALSE(level.contains(5, 5, 100.5));
    EXPECT_FALSE(level.contains(5, 5, 99.5));
}

TEST(PolygonSelector, JsonRoundTrip) {
    const double inf = std::numeric_limits<double>::infinity();
    // The infinite lower bound excludes no finite elevation, but it has to survive as a bound
    // distinct from a missing one.
    const auto s = PolygonSelector::make(std::vector{square(0, 10), square(4, 6)}, false, -inf, 2.5);
    std::string text;
    json::Writer w(text);
    w.begin_object();
    s.write_members(w);
    w.end_object();
    // The repeated corners are already gone, so each square is written with four pairs.
    EXPECT_EQ(text,
              "{\"features\":[[[[0.0,0.0],[10.0,0.0],[10.0,10.0],[0.0,10.0]],[[4.0,4.0],[6.0,4.0],[6.0,6.0],"
              "[4.0,6.0]]]],\"rl_min\":\"-inf\",\"rl_max\":2.5}");
    const auto back = PolygonSelector::read(json::parse(text));
    EXPECT_EQ(back.features(), s.features());
    EXPECT_EQ(back.z_min(), -inf);  // a bound, not "no bound"
    EXPECT_EQ(back.z_max(), 2.5);
    // The unknown member x is passed over, rl_min is absent and rl_max is null; none of these
    // stops the read.
    const auto extra = PolygonSelector::read(json::parse("{\"features\":[[[[0,0],[1,0],[0,1]]]],\"x\":1,\"rl_max\":null}"));
    EXPECT_FALSE(extra.z_max().has_value());
    EXPECT_EQ(polygon_selector_error_of([] { PolygonSelector::read(json::parse("{\"rl_min\":1}")); }),
              "missing field `features`");
    EXPECT_EQ(polygon_selector_error_of(
                  [] { PolygonSelector::read(json::parse("{\"features\":[],\"rl_min\":1,\"rl_min\":2}")); }),
              "duplicate field `rl_min`");
    // This record is well formed, so the failure comes from the window check after parsing. That
    // check runs before the one for vertices, which the empty feature list would also fail.
    EXPECT_EQ(polygon_selector_error_of(
                  [] { PolygonSelector::read(json::parse("{\"features\":[],\"rl_min\":3,\"rl_max\":1}")); }),
              "Invalid grid parameters: RL window is inverted (3 > 1)");
}

}  // namespace
}  // namespace orvanta::blocks
