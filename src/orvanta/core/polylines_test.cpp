/*
 * Exercises the line and polygon container from construction through measurement, point queries,
 * filtering and conversion to and from tables. The geometry tests mostly assemble their input
 * through `square` and `build`, which turn vertex lists into the offset lists that
 * `Polylines::make` validates, while the table tests start from columns or hand-edited arrays.
 * Failures are checked by exact message, so the wording and the order of the checks are both part
 * of the contract. `PlanQueries` is held to the plain queries' answers bit for bit rather than to
 * precomputed numbers. One last test covers how JSON reads non-finite floats from text.
 */
#include "orvanta/core/polylines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/compute.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::core {
namespace {

using namespace columnar;
using testing::error_of;
using testing::rows_only;

// Counter-clockwise from the lower left corner, at z = 0. The first vertex is not repeated at the
// end, as closed parts require.
std::vector<Vec3> square(double x0, double y0, double side) {
    return {{x0, y0, 0}, {x0 + side, y0, 0}, {x0 + side, y0 + side, 0}, {x0, y0 + side, 0}};
}

// Parts given as vertex lists, grouped into features by `features` (one per part).
Polylines build(const std::vector<std::vector<Vec3>>& parts, const std::vector<std::uint32_t>& features,
                std::vector<bool> closed, std::size_t feature_count) {
    std::vector<Vec3> v;
    // Both offset lists need a leading 0, so n parts give n + 1 entries.
    std::vector<std::uint32_t> po{0}, fo(feature_count + 1, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        v.insert(v.end(), parts[i].begin(), parts[i].end());
        po.push_back(static_cast<std::uint32_t>(v.size()));
    }
    // Entry f counts the parts owned by features below f: `features` {0, 0, 2} with three features
    // gives {0, 2, 2, 3}, feature 1 being empty. The parts are not reordered, so `features` must
    // not decrease. An index of `feature_count` or more is never counted, and `make` then refuses
    // the list for ending short of the part count.
    for (std::size_t f = 0; f <= feature_count; ++f)
        for (auto pf : features)
            if (pf < f) ++fo[f];
    return Polylines::make(std::move(v), std::move(po), std::move(fo), std::move(closed), rows_only(feature_count));
}

TEST(Polylines, ConstructionChecksInOrder) {
    const std::vector<Vec3> five(5, Vec3{0, 0, 0});
    const Vec3 nan{std::nan(""), 0, 0};
    // One call of `make` and the message it must give, "<no error>" when it must succeed.
    struct Case {
        std::vector<Vec3> v;
        std::vector<std::uint32_t> parts, features;
        std::vector<bool> closed;
        std::int64_t rows;
        const char* error;
    };
    // Several rows break two rules at once to pin which check speaks first. NaN vertices with part
    // offsets ending at 1 instead of 2 report the offsets; NaN with a surplus table row reports
    // the rows. Two flags for three parts are reported before the last part's single vertex. In
    // the final row parts 1 and 2 are both too short, and the lower index is named. The second row
    // shows that a feature without parts is valid.
    const Case cases[] = {
        {{}, {0}, {0}, {}, 0, "<no error>"},
        {five, {0, 2, 5}, {0, 0, 2}, {false, false}, 2, "<no error>"},
        {five, {}, {0}, {}, 0, "invalid geometry: part offsets must start at 0"},
        {five, {1, 5}, {0, 1}, {false}, 1, "invalid geometry: part offsets must start at 0"},
        {five, {0, 3, 2, 5}, {0, 3}, {false, false, false}, 1, "invalid geometry: part offsets must not decrease"},
        {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 2}, {0, 1}, {false}, 1, "invalid geometry: part offsets must end at 3"},
        {five, {0, 2, 5}, {0, 1}, {false, false}, 1, "invalid geometry: feature offsets must end at 2"},
        {five, {0, 2, 5}, {0, 1, 2}, {false, false}, 3, "expected 2 rows, found 3"},
        {{nan, nan}, {0, 1}, {0, 1}, {false}, 1, "invalid geometry: part offsets must end at 2"},
        {{nan, nan}, {0, 2}, {0, 1}, {false}, 2, "expected 1 rows, found 2"},
        {{nan, nan}, {0, 2}, {0, 1}, {false}, 1, "invalid geometry: polyline vertices must be finite"},
        {five, {0, 2, 4, 5}, {0, 3}, {false, false}, 1, "expected 3 rows, found 2"},
        {five, {0, 2, 5}, {0, 2}, {true, true}, 1, "invalid geometry: part 0 needs at least 3 vertices"},
        {five, {0, 3, 4, 5}, {0, 3}, {false, false, false}, 1, "invalid geometry: part 1 needs at least 2 vertices"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { Polylines::make(c.v, c.parts, c.features, c.closed, rows_only(c.rows)); }), c.error)
            << c.error;
}

TEST(Polylines, AreaCountsNestedRingsAsHolesAndIslands) {
    // The middle ring lies in one other ring and subtracts; the innermost lies in two and adds
    // again: 100 - 36 + 4 = 68.
    const auto nested = build({square(0, 0, 10), square(2, 2, 6), square(4, 4, 2)}, {0, 0, 0}, {true, true, true}, 1);
    EXPECT_EQ(nested.area(), std::vector<double>{68.0});
    // The same kind of nesting across two features subtracts nothing, since only rings of the same
    // feature are counted.
    const auto apart = build({square(0, 0, 10), square(2, 2, 2)}, {0, 1}, {true, true}, 2);
    EXPECT_EQ(apart.area(), (std::vector<double>{100.0, 4.0}));
    // Winding must not matter: a clockwise ring still has positive area.
    auto cw = square(0, 0, 10);
    std::reverse(cw.begin(), cw.end());
    EXPECT_EQ(build({cw}, {0}, {true}, 1).area(), std::vector<double>{100.0});
    // Feature 0 has only an open part and feature 1 has no part. Both areas are negative zero,
    // which compares equal to 0.0, so the sign bit has to be tested separately.
    const auto open = build({square(0, 0, 1)}, {0}, {false}, 2);
    EXPECT_TRUE(std::signbit(open.area()[0]) && open.area()[0] == 0.0);
    EXPECT_TRUE(std::signbit(open.area()[1]));
}

TEST(Polylines, LengthIncludesTheClosingSegment) {
    // The two drawn sides give 3 + 4 = 7; closing the part adds the hypotenuse, 5, for 12.
    const std::vector<Vec3> tri{{0, 0, 0}, {3, 0, 0}, {3, 4, 0}};
    EXPECT_EQ(build({tri}, {0}, {false}, 1).length(), std::vector<double>{7.0});
    EXPECT_EQ(build({tri}, {0}, {true}, 1).length(), std::vector<double>{12.0});
}

TEST(Polylines, PointQueriesFollowTheStrictCrossingRule) {
    const auto unit = build({square(0, 0, 1)}, {0}, {true}, 1);
    // Left and lower edges belong to the square, right and upper ones do not. At (0, 0.5) the
    // right edge passes `px < 1` and toggles, while the left edge fails `0 < 0`, so the count is
    // odd. At y = 1 no edge has its ends on different sides of the strict `py < y` test, so
    // nothing toggles.
    EXPECT_TRUE(unit.feature_contains(0, 0, 0.5));
    EXPECT_TRUE(unit.feature_contains(0, 0.5, 0));
    EXPECT_FALSE(unit.feature_contains(0, 1, 0.5));
    EXPECT_FALSE(unit.feature_contains(0, 0.5, 1));

    // The point (5, 5) lies in both rings, an even count, so the feature does not hold it.
    const auto holed = build({square(0, 0, 10), square(4, 4, 2)}, {0, 0}, {true, true}, 1);
    EXPECT_FALSE(holed.feature_contains(0, 5, 5));
    EXPECT_TRUE(holed.feature_contains(0, 1, 1));
    // As separate features both squares hold (5, 5), and `locate` must return the lower index.
    const auto two = build({square(0, 0, 10), square(4, 4, 2)}, {0, 1}, {true, true}, 2);
    EXPECT_EQ(two.locate(5, 5), std::optional<std::size_t>(0));
    EXPECT_EQ(two.locate(50, 5), std::nullopt);

    const auto big = build({square(0, 0, 10)}, {0}, {true}, 1);
    EXPECT_EQ(big.plan_distance(5, 5, std::nullopt, false), 5.0);
    EXPECT_EQ(big.plan_distance(5, 5, std::nullopt, true), -5.0);
    // The nearest point is the corner (10, 10), at offsets 3 and 4.
    EXPECT_EQ(big.plan_distance(13, 14, std::nullopt, true), 5.0);
    // A point on the left edge counts as inside, so its zero distance is negated to -0.0; the sign
    // bit is the only trace of that.
    const auto on_edge = big.plan_distance(0, 5, std::nullopt, true);
    EXPECT_TRUE(on_edge && *on_edge == 0.0 && std::signbit(*on_edge));
    // A point in the hole is outside: positive distance.
    EXPECT_EQ(holed.plan_distance(5, 5, std::nullopt, true), 1.0);
    // With a feature given, the other features are neither measured nor used for the sign.
    EXPECT_EQ(two.plan_distance(5, 5, std::size_t{1}, true), -1.0);
    // Feature 0 holds (1, 1), but only feature 1 is selected, so the distance to its corner (4, 4)
    // stays positive.
    EXPECT_EQ(two.plan_distance(1, 1, std::size_t{1}, true), std::hypot(3.0, 3.0));

    // Open parts have no interior and are not measured, so the answer is no distance rather than a
    // large one.
    const auto open = build({square(0, 0, 10)}, {0}, {false}, 1);
    EXPECT_EQ(open.plan_distance(5, 5, std::nullopt, false), std::nullopt);
    EXPECT_FALSE(open.feature_contains(0, 5, 5));
}

TEST(PlanQueries, AnswerExactlyAsThePlainQueries) {
    // Rings with holes, islands, shared edges, a flat ring and an open part; points on vertices and
    // edges as well as random ones.
    std::vector<std::vector<Vec3>> parts;
    // The fixed seed keeps the generator's sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int r = 0; r < 12; ++r) {
        std::vector<Vec3> ring;
        const int n = 3 + r * 7;
        const double cx = 30 * u(rng), cy = 30 * u(rng), rad = 2 + 10 * u(rng);
        for (int k = 0; k < n; ++k) {
            // The radius varies between 0.6 and 1.0 of `rad`, which makes the outlines uneven.
            // Rounding to whole coordinates then favours horizontal edges, repeated vertices and
            // exact ties with the whole-number points below.
            const double t = 2 * M_PI * k / n, rr = rad * (0.6 + 0.4 * u(rng));
            ring.push_back({std::round(cx + rr * std::cos(t)), std::round(cy + rr * std::sin(t)), 0});
        }
        parts.push_back(ring);
    }
    // Two coincident squares in one feature cancel in the even-odd count: a point inside both is
    // outside the feature, yet its distance to the edges is still measured.
    parts.push_back(square(0, 0, 10));
    parts.push_back(square(0, 0, 10));
    parts.push_back({{0, 5, 0}, {9, 5, 0}, {20, 5, 0}});
    std::vector<std::uint32_t> features;
    // Fifteen parts in groups of four fill features 0 to 3. `build` is asked for five, so feature
    // 4 has no parts.
    for (std::size_t i = 0; i < parts.size(); ++i) features.push_back(static_cast<std::uint32_t>(i / 4));
    std::vector<bool> closed(parts.size(), true);
    closed.back() = false;
    const auto lines = build(parts, features, closed, 5);
    std::vector<Vec2> points;
    // Vertices and whole-number points hit the ties of the crossing rule; the unrounded points
    // reach well beyond the rings, where the grid search starts far from any edge.
    for (const Vec3& v : lines.vertices()) points.push_back({v[0], v[1]});
    for (int i = 0; i < 4000; ++i) points.push_back({std::round(u(rng) * 90 - 25), std::round(u(rng) * 90 - 25)});
    for (int i = 0; i < 4000; ++i) points.push_back({u(rng) * 200 - 80, u(rng) * 200 - 80});
    for (std::optional<std::size_t> f : {std::optional<std::size_t>(), std::optional<std::size_t>(1),
                                         std::optional<std::size_t>(3)}) {
        const PlanQueries q(lines, f);
        // One scratch serves the whole run of points, so anything a query left behind in it would
        // spoil a later answer.
        auto s = q.scratch();
        for (const Vec2& p : points) {
            // 99 stands for "no feature"; with five features it cannot be a real index.
            const auto expect_in = f ? std::optional<std::size_t>(lines.feature_contains(*f, p[0], p[1]) ? *f : 99)
                                     : lines.locate(p[0], p[1]);
            const auto got = q.locate(p[0], p[1], s);
            ASSERT_EQ(got.value_or(99), expect_in.value_or(99)) << p[0] << " " << p[1];
            // Distances are compared for exact equality, not within a tolerance. Dereferencing the
            // plain result relies on each of the three selections having a closed part.
            for (bool sign : {false, true})
                ASSERT_EQ(q.distance(p[0], p[1], sign, s), *lines.plan_distance(p[0], p[1], f, sign))
                    << p[0] << " " << p[1];
        }
    }
}

TEST(Polylines, FilterToPointsAndFeatureIndices) {
    const auto table = RecordBatch::from_columns({{"name", make_utf8_array({"a", "b"})}});
    const std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0},
                              {5, 5, 0}, {6, 5, 0}, {6, 6, 0}, {5, 6, 0}};
    // Parts of 2, 3 and 4 vertices; the first feature owns two of them, so 5 of the 9 vertices,
    // and the second owns the last.
    auto lines = Polylines::make(v, {0, 2, 5, 9}, {0, 2, 3}, {false, false, true}, table);
    lines.crs = "EPSG:32722";
    lines.length_unit = "m";
    const auto points = lines.to_points();
    ASSERT_EQ(points.size(), 9u);
    const auto& t = points.attributes();
    ASSERT_EQ(t.num_columns(), 3u);
    EXPECT_EQ(t.field(1).name, "feature");
    EXPECT_EQ(t.field(1).type, uint32());
    const std::uint32_t* fe = t.column(1)->values<std::uint32_t>();
    const std::uint32_t* pa = t.column(2)->values<std::uint32_t>();
    EXPECT_EQ(std::vector<std::uint32_t>(fe, fe + 9), (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1, 1, 1}));
    // Part numbers run through the whole geometry and do not restart per feature: the second
    // feature's vertices carry 2, not 0.
    EXPECT_EQ(std::vector<std::uint32_t>(pa, pa + 9), (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(t.column(0)->bytes_value(6), "b");
    EXPECT_EQ(points.crs, lines.crs);

    // Adding the column succeeds; the clash only surfaces when `to_points` appends its own. With
    // both names taken, `feature` is reported because it is appended first.
    const auto with_part = lines.with_column("part", make_float64_array({1, 2}));
    EXPECT_EQ(error_of([&] { with_part.to_points(); }), "invalid geometry: attribute `part` is reserved");
    EXPECT_EQ(error_of([&] { with_part.with_column("feature", make_float64_array({1, 2})).to_points(); }),
              "invalid geometry: attribute `feature` is reserved");

    // Dropping every feature still leaves the single offset 0, which `part_count` and
    // `feature_count` need for their `size() - 1`. The attribute columns survive without rows.
    const auto none = lines.filter({false, false});
    EXPECT_EQ(none.feature_count(), 0u);
    EXPECT_EQ(none.part_offsets(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(none.attributes().num_columns(), 1u);
    const auto second = lines.filter({false, true});
    EXPECT_EQ(second.vertices().size(), 4u);
    EXPECT_EQ(second.closed(), std::vector<bool>{true});
    EXPECT_EQ(second.crs, lines.crs);
    EXPECT_EQ(error_of([&] { lines.filter({true, true, true}); }), "expected 2 rows, found 3");

    // Feature 1 is empty, so the owners jump from 0 to 2.
    const auto gaps = Polylines::make(v, {0, 2, 5, 9}, {0, 2, 2, 3}, {false, false, true}, rows_only(3));
    EXPECT_EQ(part_feature_indices(gaps), (std::vector<std::uint32_t>{0, 0, 2}));

    const auto ft = lines.to_length_unit("ft", "EPSG:2000");
    EXPECT_DOUBLE_EQ(ft.vertices()[1][0], 3.28083989501312);
    EXPECT_EQ(ft.length_unit, "ft");
    EXPECT_EQ(ft.crs, "EPSG:2000");
}

TEST(PolylinesTable, RoundTripsThroughTheNestedLayout) {
    KeyValueMetadata meta;
    meta.set("source", "survey");
    const auto attrs = RecordBatch::make(make_schema({Field("name", utf8())}, meta), {make_utf8_array({"a", "b", "c"})});
    const std::vector<Vec3> v{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}, {2, 1, 5}};
    // The first feature owns both parts and the other two own none, so empty lists take part in
    // the round trip.
    const auto lines = Polylines::make(v, {0, 2, 5}, {0, 2, 2, 2}, {false, true}, attrs);
    const auto t = lines.to_table();
    ASSERT_EQ(t.num_columns(), 3u);
    EXPECT_EQ(t.field(1).type.to_string().find("List"), 0u);
    EXPECT_EQ(t.schema()->metadata, meta);
    const auto back = Polylines::from_geometry_table(t);
    EXPECT_EQ(back.vertices(), v);
    EXPECT_EQ(back.part_offsets(), lines.part_offsets());
    EXPECT_EQ(back.feature_offsets(), lines.feature_offsets());
    EXPECT_EQ(back.closed(), lines.closed());
    EXPECT_TRUE(batches_equal(back.attributes(), attrs));

    // A slice reads its offsets relative to their first entry.
    const auto tail = Polylines::from_geometry_table(t.slice(1, 2));
    // Rows 1 and 2 have empty lists whose stored offsets all sit at 2, after row 0's parts; they
    // must be rebased to 0.
    EXPECT_EQ(tail.feature_offsets(), (std::vector<std::uint32_t>{0, 0, 0}));
    const auto head = Polylines::from_geometry_table(t.slice(0, 1));
    EXPECT_EQ(head.vertices(), v);

    EXPECT_EQ(error_of([&] { lines.with_column("closed", make_float64_array({1, 2, 3})).to_table(); }),
              "invalid geometry: attribute `closed` is reserved");
}

TEST(PolylinesTable, RejectsWrongLayouts) {
    const auto lines = Polylines::make({{0, 0, 0}, {1, 0, 0}}, {0, 2}, {0, 1}, {false}, rows_only(1));
    const auto t = lines.to_table();
    // Copies the table without one column, showing that a missing column is reported like a
    // malformed one.
    auto without = [&](const char* name) {
        std::vector<std::pair<std::string, ArrayPtr>> cols;
        for (std::size_t c = 0; c < t.num_columns(); ++c)
            if (t.field(c).name != name) cols.emplace_back(t.field(c).name, t.column(c));
        return RecordBatch::from_columns(cols);
    };
    EXPECT_EQ(error_of([&] { Polylines::from_geometry_table(without("closed")); }),
              "invalid geometry: `closed` has the wrong layout");
    EXPECT_EQ(error_of([&] { Polylines::from_geometry_table(without("geometry")); }),
              "invalid geometry: `geometry` has the wrong layout");
    // A flag list one short of its part list.
    const auto short_flags = RecordBatch::from_columns(
        {{"geometry", t.column(0)},
         {"closed", make_array(t.column(1)->type, 1, {Buffer(), Buffer::copy_of(std::array<std::int32_t, 2>{0, 0}.data(), 8)},
                               {make_bool_array({})})}});
    EXPECT_EQ(error_of([&] { Polylines::from_geometry_table(short_flags); }),
              "invalid geometry: `closed` has the wrong layout");
    // Offsets that point past the vertex array are refused before anything is read.
    const auto& parts = *t.column(0)->children[0];
    // The array is copied before its offsets are replaced, because the original is shared with
    // `t`, which later cases still use. The new offsets claim seven vertices where the array holds
    // two.
    auto bad_parts = std::make_shared<Array>(parts);
    bad_parts->buffers[1] = Buffer::copy_of(std::array<std::int32_t, 2>{0, 7}.data(), 8);
    auto bad_geometry = std::make_shared<Array>(*t.column(0));
    bad_geometry->children[0] = bad_parts;
    const auto oob = RecordBatch::from_columns({{"geometry", bad_geometry}, {"closed", t.column(1)}});
    EXPECT_EQ(error_of([&] { Polylines::from_geometry_table(oob); }), "invalid geometry: `geometry` has the wrong layout");
    // One vertex passes the layout and fails the part size.
    auto one = std::make_shared<Array>(parts);
    // Offsets {0, 1} stay within the two stored vertices, so the layout is acceptable and the size
    // check for an open part is what fails.
    one->buffers[1] = Buffer::copy_of(std::array<std::int32_t, 2>{0, 1}.data(), 8);
    auto g1 = std::make_shared<Array>(*t.column(0));
    g1->children[0] = one;
    const auto short_part = RecordBatch::from_columns({{"geometry", g1}, {"closed", t.column(1)}});
    EXPECT_EQ(error_of([&] { Polylines::from_geometry_table(short_part); }),
              "invalid geometry: part 0 needs at least 2 vertices");
}

TEST(PolylinesFromTable, GroupsRowsByFirstAppearance) {
    const auto table = RecordBatch::from_columns({{"ID", make_utf8_optional_array({"A", "B", "A", "B", "A", std::nullopt, std::nullopt, "", ""})},
                                                  {"X", make_utf8_array({"0", "5", "1", "6", "2", "0", "1", "0", "1"})},
                                                  {"Y", make_float64_array({0, 5, 0, 5, 0, 9, 9, 8, 8})}});
    // A collects rows 0, 2 and 4, B rows 1 and 3, and the rows with a null key form a feature of
    // their own. Hence parts of 3, 2, 2 and 2 vertices, with the text in X read as numbers and z
    // set to 0.
    const auto lines = Polylines::from_table(table, "ID", "X", "Y", std::nullopt, std::nullopt, false);
    ASSERT_EQ(lines.feature_count(), 4u);
    EXPECT_EQ(lines.part_offsets(), (std::vector<std::uint32_t>{0, 3, 5, 7, 9}));
    EXPECT_EQ(lines.vertices()[2], (Vec3{2, 0, 0}));
    EXPECT_EQ(lines.attributes().num_columns(), 1u);
    EXPECT_TRUE(lines.attributes().column(0)->is_null(2));
    EXPECT_EQ(lines.attributes().column(0)->bytes_value(3), "");

    const auto parts = RecordBatch::from_columns({{"ID", make_int64_array({1, 1, 1, 1, 2, 2})},
                                                  {"P", make_utf8_array({"p2", "p1", "p2", "p1", "p1", "p1"})},
                                                  {"X", make_float64_array({0, 1, 2, 3, 4, 5})},
                                                  {"Y", make_float64_array({0, 0, 0, 0, 0, 0})}});
    // Part keys count only within their feature: `p1` under ID 2 is a new part, not a continuation
    // of ID 1's. `p2` comes first because it appears first, so vertex 1 is row 2, with x = 2.
    const auto by_part = Polylines::from_table(parts, "ID", "X", "Y", std::nullopt, std::string("P"), false);
    EXPECT_EQ(by_part.part_offsets(), (std::vector<std::uint32_t>{0, 2, 4, 6}));
    EXPECT_EQ(by_part.vertices()[1], (Vec3{2, 0, 0}));
    EXPECT_EQ(by_part.feature_offsets(), (std::vector<std::uint32_t>{0, 2, 3}));
    EXPECT_EQ(by_part.attributes().num_columns(), 1u);

    // A coordinate column cannot double as the feature key.
    EXPECT_EQ(error_of([&] { Polylines::from_table(parts, "X", "X", "Y", std::nullopt, std::nullopt, false); }),
              "column `X` not found");
    EXPECT_EQ(error_of([&] { Polylines::from_table(parts, "ID", "X", "P", std::nullopt, std::nullopt, false); }),
              "coordinate column `P` must be numeric without nulls");
    // ID 1 has four rows and passes as a ring; ID 2 has two, so part 1 is the one refused.
    EXPECT_EQ(error_of([&] { Polylines::from_table(parts, "ID", "X", "Y", std::nullopt, std::nullopt, true); }),
              "invalid geometry: part 1 needs at least 3 vertices");
    EXPECT_EQ(error_of([&] { Polylines::from_table(parts, "P", "X", "Y", std::nullopt, std::string("ID"), true); }),
              "invalid geometry: part 0 needs at least 3 vertices");
    // Without rows the attribute columns are still kept: ID, and P, which is an ordinary attribute
    // when it is not named as the part key.
    const auto empty = Polylines::from_table(parts.slice(0, 0), "ID", "X", "Y", std::nullopt, std::nullopt, false);
    EXPECT_EQ(empty.feature_count(), 0u);
    EXPECT_EQ(empty.attributes().num_columns(), 2u);
}

TEST(FloatText, ReadsOnlyTheExactNonFiniteTexts) {
    EXPECT_EQ(json::read_float(json::Value::string("-inf")), -INFINITY);
    for (const char* text : {"nan", "Infinity", "+inf", ""})
        EXPECT_EQ(error_of([&] { json::read_float(json::Value::string(text)); }),
                  std::string(text) + " is not a number");
    // A value that is neither number nor text fails with a different message from unreadable text.
    EXPECT_EQ(error_of([&] { json::read_float(json::Value::boolean(true)); }),
              "data did not match any variant of untagged enum Float");
}

}  // namespace
}  // namespace orvanta::core
