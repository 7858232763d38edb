/*
 * Checks the GeoJSON reader and writer by comparing whole results: texts are read and the point
 * sets, lines and property columns compared value by value, then geometries are written and the
 * file's text compared. The reader returns a variant, so a test names the alternative it expects
 * with std::get, which throws if the text was read as the other kind. Refused texts go through
 * message_of, and columns go through texts, which turns them into strings. Tests that need files
 * work in a TempDir of their own, and the one that lowers the memory limit lifts it again before
 * its second read.
 */
#include "orvanta/io/gis/geojson.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using columnar::TypeId;
using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Gives the display text of the error that reading `text` raises, for comparison with the exact
// wording. The default missing values apply unless a test passes its own.
std::string message_of(std::string_view text, const MissingValues& nodata = default_missing_values()) {
    return error_of([&] { read_geojson_text(text, nodata); }).display();
}

// Renders a column as one string per row so that values and nulls compare in a single expectation.
// A null becomes the word "null", so a text cell holding that word would look the same. The column
// must exist, as the lookup's result is dereferenced unchecked.
std::vector<std::string> texts(const columnar::RecordBatch& t, std::string_view name) {
    const auto col = t.column_by_name(name);
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < col->length; ++i)
        out.push_back(col->is_null(i) ? "null" : columnar::value_text(*col, i));
    return out;
}

// Whole numbers keep a ".0" so that they still read as floating point. The cases pin both ends of
// the plain form: 0.00001 is written out while 1.5e-7 takes an exponent, and 500000.0 is written
// out while 1e16 does not get its zeros.
TEST(JsonNumberForm, SwitchesToExponentOutsidePlainRange) {
    EXPECT_EQ(json_number(3.0), "3.0");
    EXPECT_EQ(json_number(500000.0), "500000.0");
    // Compared as text because -0.0 == 0.0 as numbers; a lost sign would pass a numeric
    // comparison.
    EXPECT_EQ(json_number(-0.0), "-0.0");
    EXPECT_EQ(json_number(0.0), "0.0");
    EXPECT_EQ(json_number(1e-5), "0.00001");
    EXPECT_EQ(json_number(1e16), "1e16");
    EXPECT_EQ(json_number(1.5e-7), "1.5e-7");
    EXPECT_EQ(json_number(1.2345e20), "1.2345e20");
}

TEST(ReadGeoJson, ContainersGeometryKindsAndCrs) {
    // With no feature to decide between points and lines, the result is an empty point set, and
    // without a crs member it gets EPSG:4326.
    const auto empty = read_geojson_text(R"({"type":"FeatureCollection","features":[]})", {});
    const auto& ps = std::get<core::PointSet>(empty);
    EXPECT_EQ(ps.coords().size(), 0u);
    EXPECT_EQ(ps.crs, "EPSG:4326");

    // One MultiPoint feature becomes three points, and its attribute row is repeated for each of
    // them. A position without a third number gets z 0, and numbers past the third are dropped:
    // [3,4,5,6] becomes (3,4,5).
    const auto multi = read_geojson_text(
        R"({"type":"Feature","properties":{"a":1},"geometry":{"type":"MultiPoint","coordinates":[[1,2],[3,4,5,6],[7,8,9]]}})",
        {});
    const auto& mp = std::get<core::PointSet>(multi);
    ASSERT_EQ(mp.coords().size(), 3u);
    EXPECT_EQ(mp.coords()[0], (core::Vec3{1, 2, 0}));
    EXPECT_EQ(mp.coords()[1], (core::Vec3{3, 4, 5}));
    EXPECT_EQ(texts(mp.attributes(), "a"), (std::vector<std::string>{"1.0", "1.0", "1.0"}));

    // The first ring repeats its first position at the end, so 4 positions become 3 vertices. The
    // second ring's ends differ in z (1 against 2), so its last position is no repeat and all 4
    // stay. With the line's 2 vertices the part offsets are 0, 3, 7, 9. The null geometry keeps
    // its place as a feature without parts, hence the repeated 2 in the feature offsets.
    const auto poly = read_geojson_text(
        R"({"type":"FeatureCollection","features":[
            {"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[0,1],[0,0]],[[0,0,1],[1,0],[0,1],[0,0,2]]]}},
            {"type":"Feature","geometry":null},
            {"type":"Feature","geometry":{"type":"LineString","coordinates":[[0,0],[5,5]]}}]})",
        {});
    const auto& l = std::get<core::Polylines>(poly);
    EXPECT_EQ(l.feature_count(), 3u);
    EXPECT_EQ(l.part_offsets(), (std::vector<std::uint32_t>{0, 3, 7, 9}));
    EXPECT_EQ(l.feature_offsets(), (std::vector<std::uint32_t>{0, 2, 2, 3}));
    EXPECT_EQ(l.closed(), (std::vector<bool>{true, true, false}));

    // A geometry standing alone as the root counts as one feature, so there is one attribute row
    // even though it has no properties.
    const auto bare = read_geojson_text(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})", {});
    EXPECT_EQ(std::get<core::Polylines>(bare).attributes().num_rows(), 1);

    // The name is pasted in as raw JSON, so a caller supplies the quotes itself and can also pass
    // a value that is not a string.
    auto crs_of = [](std::string_view name) {
        const std::string text = std::string(R"({"type":"Point","coordinates":[0,0],"crs":{"properties":{"name":)") +
                                 std::string(name) + "}}}";
        return *std::get<core::PointSet>(read_geojson_text(text, {})).crs;
    };
    // Recognised names are reduced to the form "EPSG:<code>": CRS84 maps to 4326, the URN loses
    // its prefix and a lower-case "epsg" is raised. A name that does not fit, such as one with a
    // sign, a code too large for 32 bits or free text, comes back unchanged. A name that is a
    // number and not a string falls back to the default.
    EXPECT_EQ(crs_of(R"("urn:ogc:def:crs:OGC:1.3:CRS84")"), "EPSG:4326");
    EXPECT_EQ(crs_of(R"("urn:ogc:def:crs:EPSG::32633")"), "EPSG:32633");
    EXPECT_EQ(crs_of(R"("epsg:2193")"), "EPSG:2193");
    EXPECT_EQ(crs_of(R"("EPSG:+3857")"), "EPSG:+3857");
    EXPECT_EQ(crs_of(R"("local grid")"), "local grid");
    EXPECT_EQ(crs_of(R"("EPSG:99999999999")"), "EPSG:99999999999");
    EXPECT_EQ(crs_of("5"), "EPSG:4326");
}

TEST(ReadGeoJson, PropertyColumnsInFileOrder) {
    // Three points whose properties differ in presence, type and missing markers. The default
    // missing values turn "NA", the empty text and -999 into nulls, which happens before a
    // column's type is settled: n holds 2.5, "NA" and 3 and is still Float64.
    const auto data = read_geojson_text(
        R"({"type":"FeatureCollection","features":[
            {"geometry":{"type":"Point","coordinates":[0,0]},"properties":{"b":1,"a":"x","m":1,"n":2.5,"o":{"y":1,"x":3.0},"k":null}},
            {"geometry":{"type":"Point","coordinates":[1,0]},"properties":{"c":true,"a":"NA","m":true,"n":"NA","o":3,"k":null}},
            {"geometry":{"type":"Point","coordinates":[2,0]},"properties":{"b":-999,"a":"","o":"q\"","n":3}}]})",
        default_missing_values());
    const auto& t = std::get<core::PointSet>(data).attributes();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < t.num_columns(); ++i) names.push_back(t.field(i).name);
    // Columns stand in the order in which their names first appear, so c, first seen in the second
    // feature, comes after the six names of the first.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "m", "n", "o", "k", "c"}));
    EXPECT_EQ(t.column_by_name("b")->type.id, TypeId::Float64);
    // The second feature has no b and the third holds the missing value -999; both end as nulls.
    EXPECT_EQ(texts(t, "b"), (std::vector<std::string>{"1.0", "null", "null"}));
    EXPECT_EQ(texts(t, "a"), (std::vector<std::string>{"x", "null", "null"}));
    // A number and a boolean share no type, so the column falls back to text and 1 keeps its JSON
    // spelling "1" where a Float64 column would show "1.0".
    EXPECT_EQ(texts(t, "m"), (std::vector<std::string>{"1", "true", "null"}));
    EXPECT_EQ(t.column_by_name("n")->type.id, TypeId::Float64);
    // Objects are kept as compact JSON text with their keys sorted, so y before x in the input
    // comes out as x before y, and 3.0 keeps its fraction. A plain string in the same column is
    // stored without quotes or escapes.
    EXPECT_EQ(texts(t, "o"), (std::vector<std::string>{R"({"x":3.0,"y":1})", "3", "q\""}));
    // A column holding nothing but nulls still needs a type and gets Float64.
    EXPECT_EQ(t.column_by_name("k")->type.id, TypeId::Float64);
    EXPECT_EQ(t.column_by_name("c")->type.id, TypeId::Boolean);
}

// A name of its own per feature makes names x features cells: 2000 features declare four million.
TEST(ReadGeoJson, PropertyCellsBeyondMemoryAreRefused) {
    // Feature i carries the single property p<i>, so the text stays small while the table it
    // describes has 2000 x 2000 cells, nearly all of them null.
    std::string text = R"({"type":"FeatureCollection","features":[)";
    for (int i = 0; i < 2000; ++i)
        text += (i ? "," : "") + std::string(R"({"geometry":{"type":"Point","coordinates":[0,0]},"properties":{"p)") +
                std::to_string(i) + "\":1}}";
    text += "]}";
    // A limit of 16 MiB is too little for the four million cells.
    core::limit_physical_memory(std::uint64_t{16} << 20);
    const std::string message = message_of(text);
    // Lifted before anything is checked, because the same text is read again below and must then
    // succeed. That shows the refusal came from the limit and not from the text.
    core::limit_physical_memory(UINT64_MAX);
    EXPECT_EQ(message, "GeoJSON: properties too large for the available memory");
    const auto data = read_geojson_text(text, default_missing_values());
    const auto& t = std::get<core::PointSet>(data).attributes();
    EXPECT_EQ(t.num_columns(), 2000u);
    EXPECT_EQ(t.field(1999).name, "p1999");
    // The column p7 has its one value at feature 7; the row before it must be null, so a value
    // shifted by one row would be caught.
    const auto p7 = texts(t, "p7");
    EXPECT_EQ(p7[7], "1.0");
    EXPECT_EQ(p7[6], "null");
}

TEST(ReadGeoJson, RefusalsNameTheirCause) {
    // Pairs of a text and the exact message it must raise. Type names are matched by case, so
    // "point" is refused as an unknown geometry. Features are counted from 0, so the third one is
    // "feature 2". A null geometry is refused among points, although it is accepted among lines,
    // where a feature may have no parts. A Polygon with empty coordinates still counts as a
    // polygon and so cannot be mixed with points.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"type":"FeatureCollection"})", "GeoJSON: coordinates must be arrays"},
        {R"({"type":"Point","coordinates":[1]})", "GeoJSON: a position needs two or three numbers"},
        {R"({"type":"Point","coordinates":[1,"2"]})", "GeoJSON: coordinates must be numbers"},
        {R"({"type":"Polygon","coordinates":[1]})", "GeoJSON: coordinates must be arrays"},
        {R"({"type":"GeometryCollection","geometries":[]})", "GeoJSON: GeometryCollection geometries are not supported"},
        {R"({"type":"point","coordinates":[1,2]})", "GeoJSON: point geometries are not supported"},
        {R"({"coordinates":[1,2]})", "GeoJSON: a geometry needs a type"},
        {R"({"type":"FeatureCollection","features":[{"geometry":{"type":"Point","coordinates":[0,0]}},
            {"geometry":{"type":"Point","coordinates":[0,0]}},{"geometry":null}]})",
         "GeoJSON: feature 2 has no geometry"},
        {R"({"type":"FeatureCollection","features":[{"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}},
            {"geometry":{"type":"Point","coordinates":[0,0]}}]})",
         "GeoJSON: points mixed with lines or polygons; split the file"},
        {R"({"type":"FeatureCollection","features":[{"geometry":{"type":"MultiPoint","coordinates":[[0,0]]}},
            {"geometry":{"type":"Polygon","coordinates":[]}}]})",
         "GeoJSON: points mixed with lines or polygons; split the file"},
        {R"({"type":"LineString","coordinates":[[0,0]]})", "invalid geometry: part 0 needs at least 2 vertices"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(message_of(text), message) << text;

    // Checks of the key-order pass carry a position.
    for (const std::string text : {R"({"type":"FeatureCollection","features":null})",
                                   R"({"type":"Feature","properties":[1]})",
                                   "{\"type\":\"Feature\",\n\"properties\":{},\"properties\":{}}",
                                   "\xEF\xBB\xBF{}", "{\"type\": }"}) {
        // The exact wording is left open here; what must hold is the "GeoJSON: " prefix and a line
        // and column for the reader to go to. Note that repeated properties in a Feature are
        // refused, while a repeated geometry or coordinates member is accepted with the last one
        // counting.
        const std::string m = message_of(text);
        EXPECT_TRUE(m.starts_with("GeoJSON: ")) << m;
        EXPECT_NE(m.find(" line "), std::string::npos) << m;
        EXPECT_NE(m.find(" column "), std::string::npos) << m;
    }
    EXPECT_NE(message_of("{\"type\":\"Feature\",\n\"properties\":{},\"properties\":{}}").find("line 2"),
              std::string::npos);

    // 127 open brackets are the deepest nesting accepted. The text is still refused, as an array
    // is no geometry, so the check is that the message does not speak of nesting.
    const std::string ok(127, '[');
    EXPECT_NE(message_of(ok + std::string(127, ']')), "");  // a geometry needs a type, not a depth error
    EXPECT_EQ(message_of(ok + std::string(127, ']')).find("nested"), std::string::npos);
    const std::string deep = "\n" + std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(message_of(deep), "GeoJSON: JSON nested deeper than 127 levels at line 2 column 128");
}

// Member order, repeated members, escaped names and the root's kind decided by a type written last
// read the same whatever the layout.
TEST(ReadGeoJson, LayoutsReadAlike) {
    // Reads a text that must hold exactly one point and returns it. The size check does not stop
    // the test, so an empty set yields a default vertex instead of indexing past the end.
    auto point_of = [](std::string_view text) {
        const auto p = std::get<core::PointSet>(read_geojson_text(text, {}));
        EXPECT_EQ(p.coords().size(), 1u) << text;
        return p.coords().empty() ? core::Vec3{} : p.coords()[0];
    };
    const std::vector<std::pair<std::string, core::Vec3>> cases{
        {R"({"features":[{"geometry":{"coordinates":[1,2],"type":"Point"}}],"type":"FeatureCollection"})", {1, 2, 0}},
        {R"({"type":"FeatureCollection","features":[{"geometry":{"type":"Point","coordinates":[1,2]},
            "geometry":{"type":"Point","coordinates":[3,4,5]}}]})",
         {3, 4, 5}},
        {R"({"t\u0079pe":"Point","coordinates":[1,2],"coordinates":[6,7]})", {6, 7, 0}},
        // A Feature's own features are checked, their geometries never read.
        {R"({"features":[{"geometry":{"type":"Nope"}}],"geometry":{"type":"Point","coordinates":[8,9]},
            "type":"FeatureCollection","type":"Feature"})",
         {8, 9, 0}},
    };
    for (const auto& [text, point] : cases) EXPECT_EQ(point_of(text), point);
    // The last coordinates member counts even when it is the malformed one; the valid [1,2] before
    // it does not rescue the text.
    EXPECT_EQ(message_of(R"({"type":"Point","coordinates":[1,2],"coordinates":[[0],1,2]})"),
              "GeoJSON: coordinates must be numbers");

    const auto data = read_geojson_text(
        R"({"type":"Feature","properties":{"n\u00e9":"\u00e9\ud83d\ude00","a":1,"a":"x","o":{"b":[1,"\u0041"]}},
            "geometry":{"type":"Point","coordinates":[0,0]}})",
        {});
    const auto& t = std::get<core::PointSet>(data).attributes();
    EXPECT_EQ(texts(t, "n\xC3\xA9"), (std::vector<std::string>{"\xC3\xA9\xF0\x9F\x98\x80"}));
    // The earlier value 1 of the repeated property leaves no trace: the column holds the later
    // text.
    EXPECT_EQ(texts(t, "a"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(texts(t, "o"), (std::vector<std::string>{R"({"b":[1,"A"]})"}));
}

// Positions are gathered in blocks of 16384 (65536 ends the fourth): a ring's dropped closing
// position, a repeated geometry and the read that follows both cross a block's end, by the one-pass
// reader and by the value tree (a feature's own features member sends the text there).
TEST(ReadGeoJson, PositionsAcrossBlockEnds) {
    // Builds a coordinates array of `count` positions [from,1], [from+1,1] and so on, so that a
    // vertex's x tells where it came from.
    auto line = [](int from, int count) {
        std::string s = "[";
        for (int i = 0; i < count; ++i) s += (i ? ",[" : "[") + std::to_string(from + i) + ",1]";
        return s + "]";
    };
    // The first line fills 65532 places and the ring's four distinct positions end exactly at
    // 65536. The ring's closing repeat is therefore the first position of a fifth block and must
    // be taken back across the boundary. The 10-position line, replaced by that ring, also starts
    // at 65532 and runs over the boundary before it is discarded. The last line, starting at x =
    // 7, shows that reading goes on at the right place.
    std::vector<core::Vec3> expected;
    for (int i = 0; i < 65532; ++i) expected.push_back({double(i), 1, 0});
    for (int i = 0; i < 4; ++i) expected.push_back({double(-i), 2, 0});
    for (int i = 0; i < 3; ++i) expected.push_back({double(7 + i), 1, 0});
    const std::string ring = "[[0,2],[-1,2],[-2,2],[-3,2],[0,2]]";
    for (const std::string extra : {"", R"("features":[],)"}) {
        const std::string text = R"({"type":"FeatureCollection","features":[{)" + extra +
                                 R"("geometry":{"type":"LineString","coordinates":)" + line(0, 65532) + "}},"
                                 R"({"geometry":{"type":"LineString","coordinates":)" + line(0, 10) + "},"
                                 R"("geometry":{"type":"Polygon","coordinates":[)" + ring + "]}},"
                                 R"({"geometry":{"type":"LineString","coordinates":)" + line(7, 3) + "}}]}";
        const auto l = std::get<core::Polylines>(read_geojson_text(text, {}));
        EXPECT_EQ(l.vertices(), expected) << extra;
        // The parts hold 65532, 4 and 3 vertices; a leftover of the discarded line or of the
        // closing position would shift the later offsets.
        EXPECT_EQ(l.part_offsets(), (std::vector<std::uint32_t>{0, 65532, 65536, 65539})) << extra;
        EXPECT_EQ(l.closed(), (std::vector<bool>{false, true, false})) << extra;
    }
    // Points take the same test: index 65535 is the last place of the fourth block and 65536 the
    // first of the fifth, so a position lost or doubled at the boundary shows in these two values.
    const std::string points = R"({"type":"MultiPoint","coordinates":)" + line(0, 70000) + "}";
    const auto p = std::get<core::PointSet>(read_geojson_text(points, {}));
    ASSERT_EQ(p.coords().size(), 70000u);
    EXPECT_EQ(p.coords()[65535], (core::Vec3{65535, 1, 0}));
    EXPECT_EQ(p.coords()[65536], (core::Vec3{65536, 1, 0}));
    EXPECT_EQ(p.coords().back(), (core::Vec3{69999, 1, 0}));
}

// A property's values stay at their features through repeats and gaps, before and after the first
// feature without it.
TEST(ReadGeoJson, PropertyValuesFollowTheirFeatures) {
    // Feature 2 has neither a nor b, and feature 3 repeats both after that gap, so repeats are
    // tried on either side of the first missing value.
    const auto data = read_geojson_text(
        R"({"type":"FeatureCollection","features":[
            {"geometry":{"type":"Point","coordinates":[0,0]},"properties":{"a":1,"b":true}},
            {"geometry":{"type":"Point","coordinates":[1,0]},"properties":{"a":"x","a":2,"b":false}},
            {"geometry":{"type":"Point","coordinates":[2,0]},"properties":{"c":"t"}},
            {"geometry":{"type":"Point","coordinates":[3,0]},"properties":{"a":3,"b":true,"a":4,"b":false}},
            {"geometry":{"type":"Point","coordinates":[4,0]},"properties":{"a":5,"c":false}}]})",
        {});
    const auto& t = std::get<core::PointSet>(data).attributes();
    // The "x" in feature 1 is replaced by 2 within the same feature and must not count towards the
    // type: the values read "1.0" and "2.0", as in a number column, and not "1" and "2" as in a
    // text column.
    EXPECT_EQ(texts(t, "a"), (std::vector<std::string>{"1.0", "2.0", "null", "4.0", "5.0"}));
    // Gaps are nulls and leave the type alone, so b stays Boolean with two rows missing.
    EXPECT_EQ(t.column_by_name("b")->type.id, TypeId::Boolean);
    EXPECT_EQ(texts(t, "b"), (std::vector<std::string>{"true", "false", "null", "false", "null"}));
    // Text and a boolean together make a text column, here with rows before its first appearance
    // filled with nulls.
    EXPECT_EQ(texts(t, "c"), (std::vector<std::string>{"null", "null", "t", "null", "false"}));
}

// A file's pages are given back as its features are read; a root member read again afterwards (the
// geometry of a Feature written before megabytes of features) is read from the file again.
TEST(ReadGeoJson, LargeFileReadsMembersBeforeItsFeatures) {
    TempDir dir;
    // The root's type comes last, so the reader has gone through about 7 MB of features before it
    // learns that this is a Feature and that the geometry at the very start is the one to use.
    std::string text = R"({"geometry":{"type":"LineString","coordinates":[[5,6],[7,8]]},"features":[)";
    for (int i = 0; i < 100000; ++i)
        text += (i ? "," : "") +
                std::string(R"({"geometry":{"type":"Point","coordinates":[0,0]},"properties":{"p":1}})");
    text += R"(],"properties":{"a":"x"},"type":"Feature"})";
    const auto l = std::get<core::Polylines>(read_geojson_file(dir.write("f.geojson", text), {}));
    EXPECT_EQ(l.vertices(), (std::vector<core::Vec3>{{5, 6, 0}, {7, 8, 0}}));
    EXPECT_EQ(texts(l.attributes(), "a"), (std::vector<std::string>{"x"}));
    // The features' own property p must not become a column, since the root turned out to be a
    // single Feature with the one property a.
    EXPECT_EQ(l.attributes().num_columns(), 1u);
}

// Another program may cut or rewrite a file between its opening and its reading: a text that ends
// before the size the file had when opened is refused as such, never read as a shorter document, and
// so is a longer one.
TEST(ReadGeoJson, FileChangedAfterOpening) {
    TempDir dir;
    // Builds a valid collection of n points. A longer text begins with the same features as a
    // shorter one, which the rewriting cases below rely on.
    const auto points = [](int n) {
        std::string t = R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < n; ++i)
            t += (i ? R"(,{"type":"Feature","geometry":{"type":"Point","coordinates":[)"
                    : R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)") +
                 std::to_string(i) + R"(,2]},"properties":{"v":)" + std::to_string(i) + "}}";
        return t + "]}";
    };
    const std::string big = points(60000);
    // Also makes sure that the cut at 2.5 MiB plus 7 bytes shortens the file, since resize_file
    // would otherwise lengthen it.
    ASSERT_GT(big.size(), std::size_t{3} << 20);  // read in several steps
    const std::string path = dir.file("c.geojson");

    // Cut to nothing, inside the second step, and by its last byte; rewritten shorter.
    for (const std::size_t cut : {std::size_t{0}, (std::size_t{5} << 19) + 7, big.size() - 1}) {
        // The order matters: the whole file is written, then opened so that its full size is
        // noted, and cut after that. Writing it anew undoes the cut of the round before.
        dir.write("c.geojson", big);
        InputFile file(path);
        std::filesystem::resize_file(path, cut);
        // The remaining text would also be broken JSON, or no JSON at all, but the cause to report
        // is the changed file: kind Io and this message, not a complaint about syntax.
        const FileFormatError e = error_of([&] { read_geojson_input(file, {}); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Io) << cut;
        EXPECT_EQ(e.display(), "the file changed while it was read");
    }
    {
        dir.write("c.geojson", big);
        InputFile file(path);
        // The replacement is a complete, valid document of three points, so parsing alone would
        // accept it; the size noted at opening is what gives the change away.
        dir.write("c.geojson", points(3));
        EXPECT_EQ(error_of([&] { read_geojson_input(file, {}); }).display(), "the file changed while it was read");
    }
    // Rewritten in place, longer than it was: as much a changed file.
    dir.write("c.geojson", big);
    InputFile file(path);
    // The new text matches the old one up to the old closing brackets and then goes on with more
    // features, so stopping at the noted size would leave an unfinished document. The longer file
    // must be reported as changed instead.
    dir.write("c.geojson", points(90000));
    EXPECT_EQ(error_of([&] { read_geojson_input(file, {}); }).display(), "the file changed while it was read");
}

TEST(WriteGeoJson, ExactTextOfPoints) {
    TempDir dir;
    const auto path = dir.file("p.geojson");
    // A set without points still gives a complete collection with an empty features array.
    write_geojson_points(path, core::PointSet::make({}, columnar::RecordBatch::make(
                                                            std::make_shared<const columnar::Schema>(), {}, 0)));
    EXPECT_EQ(slurp(path), R"({"type":"FeatureCollection","features":[]})");

    // One column per type, with a NaN or null in three of them. In the text, the slash after \x01
    // also ends the hex escape, which would otherwise take in further hex digits.
    auto table = columnar::RecordBatch::from_columns(
        {{"v", columnar::make_float64_array({NAN, 7.0})},
         {"i", columnar::make_int64_array({7, 1})},
         {"b", columnar::make_bool_optional_array({true, std::nullopt})},
         {"s", columnar::make_utf8_optional_array({"a\"\n\x01/é", std::nullopt})}});
    write_geojson_points(path, core::PointSet::make({{1, 2, 3}, {4, 5, 1e16}}, table));
    EXPECT_EQ(slurp(path),
              R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"coordinates":[1.0,2.0,3.0],)"
              R"("type":"Point"},"properties":{"v":null,"i":7.0,"b":true,"s":"a\"\n\u0001/é"}},{"type":"Feature",)"
              R"("geometry":{"coordinates":[4.0,5.0,1e16],"type":"Point"},"properties":{"v":7.0,"i":1.0,"b":null,)"
              R"("s":null}}]})");
}

// Builds polylines with no attribute columns. `features` holds offsets, one more than there are
// features, so it must have at least one entry; the table gets a row count of size - 1 to match,
// for example 4 for {0, 2, 2, 3, 5}.
core::Polylines lines(std::vector<core::Vec3> v, std::vector<std::uint32_t> parts, std::vector<std::uint32_t> features,
                      std::vector<bool> closed) {
    const auto n = static_cast<std::int64_t>(features.size() - 1);
    return core::Polylines::make(std::move(v), std::move(parts), std::move(features), std::move(closed),
                                 columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {}, n));
}

TEST(WriteGeoJson, PolylinesGeometriesAndRoundTrip) {
    TempDir dir;
    const auto path = dir.file("l.geojson");
    // Feature 0: a clockwise square holding a smaller one; 1: no parts; 2: a line; 3: two disjoint triangles.
    const auto l = lines({{0, 0, 1}, {0, 10, 1}, {10, 10, 1}, {10, 0, 1},
                          {2, 2, 0}, {4, 2, 0}, {4, 4, 0}, {2, 4, 0},
                          {0, 0, 0}, {1, 1, 0},
                          {20, 0, 0}, {21, 0, 0}, {20, 1, 0}, {30, 0, 0}, {31, 0, 0}, {30, 1, 0}},
                         {0, 4, 8, 10, 13, 16}, {0, 2, 2, 3, 5}, {true, true, false, true, true});
    write_geojson_polylines(path, l);
    const std::string text = slurp(path);
    // The outer square is given clockwise and comes out counter-clockwise; the inner one is given
    // counter-clockwise and comes out clockwise, as a hole in the same polygon. Both repeat their
    // first position at the end, so 4 vertices become 5 positions.
    EXPECT_NE(text.find(R"("geometry":{"coordinates":[[[10.0,0.0,1.0],[10.0,10.0,1.0],[0.0,10.0,1.0],[0.0,0.0,1.0],)"
                        R"([10.0,0.0,1.0]],[[2.0,4.0,0.0],[4.0,4.0,0.0],[4.0,2.0,0.0],[2.0,2.0,0.0],[2.0,4.0,0.0]]],)"
                        R"("type":"Polygon"})"),
              std::string::npos)
        << text;
    // Feature 1 has no parts and is written with a null geometry, which keeps its row in the
    // collection.
    EXPECT_NE(text.find(R"("geometry":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("type":"LineString")"), std::string::npos);
    EXPECT_NE(text.find(R"("type":"MultiPolygon")"), std::string::npos);
    // Offsets and closed flags must survive the round trip, but of the vertices just the number is
    // compared, because the writer turned two rings around and their order differs from the input.
    const auto back = std::get<core::Polylines>(read_geojson_text(text, {}));
    EXPECT_EQ(back.feature_offsets(), l.feature_offsets());
    EXPECT_EQ(back.closed(), l.closed());
    EXPECT_EQ(back.vertices().size(), l.vertices().size());
}

TEST(WriteGeoJson, MixedFeatureLeavesTheFileAlone) {
    TempDir dir;
    const auto path = dir.write("old.geojson", "old");
    // A single feature with an open part of 2 vertices and a closed one of 3, which no single line
    // or polygon geometry can hold.
    const auto mixed = lines({{0, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 2, 5}, {0, 2}, {false, true});
    EXPECT_EQ(error_of([&] { write_geojson_polylines(path, mixed); }).display(),
              "GeoJSON: feature 0 mixes open and closed parts");
    // The earlier content is still there, so the refusal came before the target was replaced.
    EXPECT_EQ(slurp(path), "old");
}

// JSON has no token for them: a point set holding one is refused before the file is made or touched.
TEST(WriteGeoJson, NonFiniteCoordinatesAreRefused) {
    TempDir dir;
    const auto old = dir.write("old.geojson", "old");
    const auto fresh = dir.file("new.geojson");
    // NaN and both infinities, each on a different axis, so that a check of x and y alone would
    // miss the last case. The bad vertex comes second, after a good one, so stopping at the first
    // point would not be enough.
    for (const core::Vec3 bad : {core::Vec3{NAN, 0, 0}, core::Vec3{0, -INFINITY, 0}, core::Vec3{0, 0, INFINITY}}) {
        const auto points = core::PointSet::make(
            {{1, 2, 3}, bad}, columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {}, 2));
        // Tries a target that exists and one that does not: the first must keep its content and
        // the second must not appear, even as an empty file.
        for (const auto& path : {old, fresh})
            EXPECT_EQ(error_of([&] { write_geojson_points(path, points); }).display(),
                      "GeoJSON: coordinates must be finite");
        EXPECT_EQ(slurp(old), "old");
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

}  // namespace
}  // namespace orvanta::io
