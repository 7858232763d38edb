/*
 * Checks the coordinate reference system code from text to converted points: parsing and
 * normalising names, writing and reading WKT, projecting single points and rewriting whole lists.
 * Expected values come from literal tables, from CSV fixtures computed with pyproj and from
 * recorded bit patterns, so a change can be judged against something other than the code itself.
 * Later tests lean on earlier ones, since nearly every system they use is built by parse_crs from
 * an EPSG code. convert_coordinates_crs works in place, so tests that need the source points again
 * copy or regenerate them before comparing.
 */
#include "orvanta/core/crs.hpp"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvanta/core/error.hpp"
#include "orvanta/core/test_data.hpp"
#include "orvanta/core/test_util.hpp"

namespace orvanta::core {
namespace {

using testing::error_of;

// Tail of the message for an unsupported CRS. Tests append it to the offending text and compare
// whole strings, so a change to the supported ranges or to this wording has to be made here too.
const std::string kList =
    "; supported are EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, 32701-32760), SIRGAS 2000 "
    "(4674, 31965-31985), SAD69 (4618, 29168-29172, 29187-29195), NAD83 (4269, 26901-26923), ETRS89 (4258, "
    "25828-25838) and GDA2020 (7844, 7846-7859)";

// strtod gives 0 for a cell that holds no number, so a damaged fixture cell shows up as a wrong
// value in a comparison and not as a parse error.
double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The codes sit at the edges of their ranges, where zone arithmetic slips first. In SIRGAS 2000,
// 31976 is the last northern code (31976 - 31954 = zone 22) and 31977 the first southern one
// (31977 - 31960 = zone 17). In both WKT cases the code of the base system, 4326, stands before
// that of the whole system, so taking the first code found would give the wrong answer.
TEST(ParseCrs, AcceptedTextsAndCodes) {
    const struct {
        const char* text;
        std::uint32_t code;
        Crs::Kind kind;
        std::uint32_t zone;
        bool south;
        const char* datum;
    } cases[] = {
        {"EPSG:4326", 4326, Crs::Kind::Geographic, 0, false, "WGS 84"},
        {"epsg:4326", 4326, Crs::Kind::Geographic, 0, false, "WGS 84"},
        {"  Epsg: 32719 ", 32719, Crs::Kind::Utm, 19, true, "WGS 84"},
        {"EPSG:+4326", 4326, Crs::Kind::Geographic, 0, false, "WGS 84"},
        {"EPSG:31976", 31976, Crs::Kind::Utm, 22, false, "SIRGAS 2000"},
        {"EPSG:31977", 31977, Crs::Kind::Utm, 17, true, "SIRGAS 2000"},
        {"EPSG:7846", 7846, Crs::Kind::Utm, 46, true, "GDA2020"},
        {"EPSG:29172", 29172, Crs::Kind::Utm, 22, false, "SAD69"},
        {"EPSG:29187", 29187, Crs::Kind::Utm, 17, true, "SAD69"},
        {"EPSG:26923", 26923, Crs::Kind::Utm, 23, false, "NAD83"},
        {"EPSG:25828", 25828, Crs::Kind::Utm, 28, false, "ETRS89"},
        {"PROJCS[\"WGS 84 / UTM zone 19S\",GEOGCS[\"WGS 84\",AUTHORITY[\"EPSG\",\"4326\"]],AUTHORITY[\"EPSG\",\"32719\"]]",
         32719, Crs::Kind::Utm, 19, true, "WGS 84"},
        {"PROJCRS[\"WGS 84 / UTM zone 19S\",BASEGEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]],ID[\"EPSG\",32719]]", 32719,
         Crs::Kind::Utm, 19, true, "WGS 84"},
    };
    for (const auto& c : cases) {
        const Crs crs = parse_crs(c.text);
        EXPECT_EQ(crs.code, c.code) << c.text;
        EXPECT_EQ(crs.kind, c.kind) << c.text;
        EXPECT_EQ(crs.zone, c.zone) << c.text;
        EXPECT_EQ(crs.south, c.south) << c.text;
        // Compares characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(crs.datum.name, c.datum) << c.text;
    }
}

// Near misses of the accepted forms: 26924 is one past the NAD83 zones, 7845 falls in the gap
// between 7844 and 7846, and 99999999999 does not fit in 32 bits. The PROJCRS text does carry a
// supported code, but its ID is followed by another node.
TEST(ParseCrs, RefusedTexts) {
    for (const std::string text :
         {"EPSG:-4326", "EPSG:", "EPSG:4326x", "EPSG:3857", "OGC:CRS84", "4326\u00e9", "EPSG:26924", "EPSG:+",
          "EPSG:99999999999", "PROJCRS[\"x\",ID[\"EPSG\",32719],USAGE[\"y\"]]", " EPSG:7845 "}) {
        // The message quotes the text as given, outer spaces included, as " EPSG:7845 " shows.
        EXPECT_EQ(error_of([&] { parse_crs(text); }), "unsupported CRS " + text + kList) << text;
        // The message says nothing about the error's kind, so the call is repeated to read it from
        // the exception.
        try {
            parse_crs(text);
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::Crs);
        }
    }
}

// Plain names lose their spaces and become upper case. A WKT text shrinks to "EPSG:<code>" only if
// the code belongs to the outermost node: in the last case the sole ID belongs to the base system,
// so the text comes back unchanged, down to the space in "a b".
TEST(NormalizeCrs, ComparableForms) {
    const struct {
        const char* text;
        const char* form;
    } cases[] = {
        {"epsg:32719", "EPSG:32719"},
        {"EPSG : 32719", "EPSG:32719"},
        {" EPSG: 4326", "EPSG:4326"},
        {"wgs 84", "WGS84"},
        {"PROJCRS[\"x y\",BASEGEOGCRS[\"WGS 84\"],ID[\"EPSG\",32719]]", "EPSG:32719"},
        {"projcs[\"x\", authority[\"epsg\",\"32719\"]]", "EPSG:32719"},
        {"PROJCRS[\"a b\",BASEGEOGCRS[\"W\",ID[\"EPSG\",4326]]]", "PROJCRS[\"a b\",BASEGEOGCRS[\"W\",ID[\"EPSG\",4326]]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_crs_name(c.text), c.form) << c.text;

    using S = std::optional<std::string>;
    // An undeclared CRS on one side is no conflict; only two declared ones can differ.
    EXPECT_NO_THROW(check_same_crs("samples", S("EPSG:32719"), "blocks", std::nullopt));
    EXPECT_NO_THROW(check_same_crs("samples", S("EPSG:32719"), "blocks", S("epsg:32719")));
    EXPECT_EQ(error_of([] { check_same_crs("samples", S("EPSG:4326"), "blocks", S("EPSG:4674")); }),
              "samples are in CRS EPSG:4326 and blocks in EPSG:4674; give them one CRS");
}

// Every code the package knows, written as ESRI WKT, reads back to itself.
TEST(CrsWkt, EveryKnownSystemRoundTrips) {
    // Both ends are inclusive, 209 codes in all. These ranges repeat the ones in kList and must be
    // extended by hand when a system is added, or its codes go untested.
    const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
        {4326, 4326},   {32601, 32660}, {32701, 32760}, {4674, 4674},   {31965, 31985}, {4618, 4618},   {29168, 29172},
        {29187, 29195}, {4269, 4269},   {26901, 26923}, {4258, 4258},   {25828, 25838}, {7844, 7844},   {7846, 7859}};
    for (const auto& [first, last] : ranges)
        for (std::uint32_t code = first; code <= last; ++code) {
            // The ESRI texts pinned in the next test hold no EPSG code, so the reader has to
            // recover it from the datum, the ellipsoid and the projection parameters. SIRGAS 2000
            // and GDA2020 both use GRS 1980, which leaves the datum name to tell them apart.
            const std::string wkt = esri_wkt(parse_crs("EPSG:" + std::to_string(code)));
            EXPECT_EQ(wkt_epsg_code(wkt), code) << wkt;
        }
}

// The texts GDAL writes to the .prj of these systems.
TEST(CrsWkt, EsriTextsAsGisToolsWriteThem) {
    // Compared character by character, so node order, letter case and number format (6378160.0,
    // but 298.25) are all fixed. The central meridian follows from the zone as 6 * zone - 183:
    // zone 23 gives -45 and zone 55 gives 147. The GDA2020 names go without the GCS_ and D_
    // prefixes of the other two.
    const std::pair<const char*, const char*> cases[] = {
        {"EPSG:4618",
         R"(GEOGCS["GCS_South_American_1969",DATUM["D_South_American_1969",SPHEROID["GRS_1967_Truncated",6378160.0,298.25]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]])"},
        {"EPSG:31983",
         R"(PROJCS["SIRGAS_2000_UTM_Zone_23S",GEOGCS["GCS_SIRGAS_2000",DATUM["D_SIRGAS_2000",SPHEROID["GRS_1980",6378137.0,298.257222101]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",10000000.0],PARAMETER["Central_Meridian",-45.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]])"},
        {"EPSG:7855",
         R"(PROJCS["GDA2020_MGA_Zone_55",GEOGCS["GDA2020",DATUM["GDA2020",SPHEROID["GRS_1980",6378137.0,298.257222101]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",10000000.0],PARAMETER["Central_Meridian",147.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]])"},
    };
    for (const auto& [code, wkt] : cases) EXPECT_EQ(esri_wkt(parse_crs(code)), wkt);
}

// Without its AUTHORITY nodes.
std::string without_authorities(std::string wkt) {
    // Removes from the comma through the first closing bracket after it, which is enough because
    // an AUTHORITY node holds no nested brackets. For ,AUTHORITY["EPSG","7030"] the bracket is at
    // offset 24, so 25 characters go. The search restarts after each removal until none is left.
    for (std::size_t at; (at = wkt.find(",AUTHORITY[")) != std::string::npos;) wkt.erase(at, wkt.find(']', at) + 1 - at);
    return wkt;
}

// The OGC form spells names differently from the ESRI form, orders the parameters differently,
// writes whole numbers without decimals and may add AXIS or TOWGS84 nodes. None of this may keep a
// supported system from being recognised.
TEST(CrsWkt, OgcTextsWithAndWithoutAuthority) {
    const std::string utm =
        R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4326"]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","32633"]])";
    const std::string sad69 =
        R"(GEOGCS["SAD69",DATUM["South_American_Datum_1969",SPHEROID["GRS 1967 Modified",6378160,298.25,AUTHORITY["EPSG","7050"]],TOWGS84[-57,1,-41,0,0,0,0],AUTHORITY["EPSG","6618"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4618"]])";
    // Has no authority at all, so the code must come from the content: central meridian 147 gives
    // zone (147 + 183) / 6 = 55, and the false northing of 10000000 marks the south.
    const std::string mga =
        R"(PROJCS["GDA2020 / MGA zone 55",GEOGCS["GDA2020",DATUM["Geocentric_Datum_of_Australia_2020",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",147],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",10000000],UNIT["metre",1]])";
    EXPECT_EQ(wkt_epsg_code(utm), 32633u);
    EXPECT_EQ(wkt_epsg_code(without_authorities(utm)), 32633u);
    // White space around the text, such as the final newline of a file, is tolerated.
    EXPECT_EQ(wkt_epsg_code(" \n" + without_authorities(utm) + "\n"), 32633u);
    EXPECT_EQ(wkt_epsg_code(sad69), 4618u);
    EXPECT_EQ(wkt_epsg_code(without_authorities(sad69)), 4618u);
    EXPECT_EQ(wkt_epsg_code(mga), 7855u);
}

TEST(CrsWkt, TextsOfOtherSystemsStayUnmatched) {
    const std::string utm =
        R"(PROJCS["x",GEOGCS["GCS_ETRS_1989",DATUM["D_ETRS_1989",SPHEROID["GRS_1980",6378137.0,298.257222101]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],PARAMETER["Central_Meridian",15.0],PARAMETER["Scale_Factor",0.9996],PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]])";
    // The unaltered text has to match first; otherwise the refusals below would prove nothing
    // about the one detail each of them changes. Meridian 15 is zone (15 + 183) / 6 = 33, hence
    // 25833.
    ASSERT_EQ(wkt_epsg_code(utm), 25833u);
    // Changes the first occurrence only. If `from` is not in the text, find returns npos and
    // replace throws std::out_of_range, so a mistyped case cannot pass by leaving the text as it
    // was.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = utm;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each edit breaks one condition for a match. Meridian 16 belongs to no zone, as (16 + 183) /
    // 6 is not whole, and a false northing of 5000000 is neither the northern 0 nor the southern
    // 10000000. The NAD83(2011) text needs the w delimiter because its )" would end a plain raw
    // string. The last four are malformed as WKT: a bare code, a missing bracket, a surplus one,
    // and 40 nested brackets without any keyword.
    for (const std::string& text : std::vector<std::string>{
             replaced("Scale_Factor\",0.9996", "Scale_Factor\",1.0"),
             replaced("Central_Meridian\",15.0", "Central_Meridian\",16.0"),
             replaced("False_Northing\",0.0", "False_Northing\",5000000.0"),
             replaced("UNIT[\"Meter\",1.0]", "UNIT[\"Foot_US\",0.3048006096012192]"),
             replaced("Transverse_Mercator", "Lambert_Conformal_Conic"),
             replaced("PARAMETER[\"Latitude_Of_Origin\",0.0]", "PARAMETER[\"Standard_Parallel_1\",0.0]"),
             replaced("D_ETRS_1989", "D_GDA_1994"),
             replaced("298.257222101", "298.257223563"),  // the name of one datum on the ellipsoid of another
             replaced("Central_Meridian\",15.0", "Central_Meridian\",57.0"),  // zone 40, outside ETRS89's codes
             R"w(GEOGCS["NAD83(2011)",DATUM["NAD83_National_Spatial_Reference_System_2011",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])w",
             std::string("EPSG:32633"),
             utm.substr(0, utm.size() - 1),
             utm + "]",
             std::string(40, '[') + std::string(40, ']'),
         })
        EXPECT_EQ(wkt_epsg_code(text), std::nullopt) << text;
}

TEST(Utm, ProjectionParameters) {
    // Zone 19 has its central meridian at 6 * 19 - 183 = -69, and the south adds a false northing
    // of 10000000. With the origin on the equator the origin northing is exactly 0, so these three
    // are compared without tolerance.
    const auto tm = utm_projection(6378137.0, 298.257223563, 19, true);
    EXPECT_EQ(tm.longitude_of_origin, -69.0);
    EXPECT_EQ(tm.false_northing, 10000000.0);
    EXPECT_EQ(tm.origin_northing, 0.0);
    // Rectifying radius of WGS 84 (Karney 2011: 6367449.14582341 m).
    EXPECT_NEAR(tm.rectifying_radius, 6367449.14582341, 1e-7);
}

// Forward and inverse UTM against pyproj (tests/tools/make_core_fixtures.py).
TEST(Utm, AgreesWithPyproj) {
    const auto rows = testing::read_csv("core/utm_pyproj.csv");
    // Stops a truncated or empty fixture from passing with few or no comparisons.
    ASSERT_GE(rows.size(), 30u);
    for (const auto& r : rows) {
        const Crs geo = parse_crs(r[0]), utm = parse_crs(r[1]);
        // Columns: geographic code, UTM code, longitude, latitude, easting, northing. The height
        // is an arbitrary value that must come through unchanged.
        const Vec3 ll{num(r[2]), num(r[3]), 12.5};
        const Vec3 en = transform_point(geo, utm, ll);
        EXPECT_NEAR(en[0], num(r[4]), 1e-3) << r[1] << " " << r[2] << " " << r[3];
        EXPECT_NEAR(en[1], num(r[5]), 1e-3) << r[1] << " " << r[2] << " " << r[3];
        EXPECT_EQ(en[2], 12.5);
        // Starts from pyproj's easting and northing and not from `en`, so that an error in the
        // forward direction cannot be cancelled by the same error in the inverse. 1e-9 degrees is
        // about 0.1 mm on the ground.
        const Vec3 back = transform_point(utm, geo, {num(r[4]), num(r[5]), 0.0});
        EXPECT_NEAR(back[0], ll[0], 1e-9) << r[1];
        EXPECT_NEAR(back[1], ll[1], 1e-9) << r[1];
    }
}

// Reads nine consecutive columns from `at`, in the order of Datum's fields: axis, inverse
// flattening, three shifts, three rotations, scale. Only the datum is replaced, so two systems
// built here share kind, code and datum name, and just these nine numbers tell them apart.
Crs geographic_on(const std::vector<std::string>& r, std::size_t at) {
    Crs c = parse_crs("EPSG:4326");
    c.datum = Datum{"test", num(r[at]),         num(r[at + 1]), num(r[at + 2]), num(r[at + 3]),
                    num(r[at + 4]), num(r[at + 5]), num(r[at + 6]), num(r[at + 7]), num(r[at + 8])};
    return c;
}

// Seven-parameter datum changes against an explicit PROJ pipeline.
TEST(DatumChange, AgreesWithPyprojPipeline) {
    const auto rows = testing::read_csv("core/helmert_pyproj.csv");
    ASSERT_GE(rows.size(), 24u);
    for (const auto& r : rows) {
        // Column 0 names the row, 1 to 9 hold the source datum, 10 to 18 the target datum, 19 to
        // 21 the input point and 22 to 23 the expected longitude and latitude.
        const Crs src = geographic_on(r, 1), dst = geographic_on(r, 10);
        const Vec3 out = transform_point(src, dst, {num(r[19]), num(r[20]), num(r[21])});
        EXPECT_NEAR(out[0], num(r[22]), 1e-8) << r[0] << " " << r[19];
        EXPECT_NEAR(out[1], num(r[23]), 1e-8) << r[0] << " " << r[19];
        // The datum change is horizontal only: the height is handed through exactly, although the
        // shift itself works in three dimensions.
        EXPECT_EQ(out[2], num(r[21]));
        // For this pair the built-in datums, reached by code, must give the fixture's result too.
        // That ties the parameters stored for SAD69 and WGS 84 to the ones PROJ was given.
        if (r[0] == "sad69_wgs84") {
            const Vec3 coded = transform_point(parse_crs("EPSG:4618"), parse_crs("EPSG:4326"),
                                               {num(r[19]), num(r[20]), num(r[21])});
            EXPECT_NEAR(coded[0], num(r[22]), 1e-8);
            EXPECT_NEAR(coded[1], num(r[23]), 1e-8);
        }
    }
}

TEST(ConvertCoordinates, CoincidingSystemsOnlyRename) {
    using S = std::optional<std::string>;
    // Longitude 190 and the unit "ft" would both change in a real conversion. That they survive
    // shows that the points are left alone and only the CRS name is replaced.
    std::vector<Vec3> pts{{190, 10, 5}};
    auto r = convert_coordinates_crs(S("EPSG:4326"), S("ft"), "EPSG:4269", pts);
    EXPECT_EQ(r.crs, "EPSG:4269");
    EXPECT_EQ(r.length_unit, S("ft"));
    EXPECT_EQ(pts[0], (Vec3{190, 10, 5}));
    pts = {{400000, 7000000, 5}};
    // 31979 is zone 31979 - 31960 = 19 south, the same zone as 32719. The undeclared unit stays
    // undeclared instead of becoming "m".
    r = convert_coordinates_crs(S("EPSG:32719"), std::nullopt, "epsg:31979", pts);
    EXPECT_EQ(r.crs, "EPSG:31979");
    EXPECT_FALSE(r.length_unit);
    EXPECT_EQ(pts[0], (Vec3{400000, 7000000, 5}));
}

TEST(ConvertCoordinates, ReprojectsAndScales) {
    using S = std::optional<std::string>;
    // The first point lies on the central meridian of zone 19, so its easting is the false
    // easting, 500000. The second is one degree further west and comes out smaller.
    std::vector<Vec3> pts{{-69, -23, 100}, {-70, -23, 0}};
    auto r = convert_coordinates_crs(S("EPSG:4326"), std::nullopt, "EPSG:32719", pts);
    EXPECT_EQ(r.crs, "EPSG:32719");
    EXPECT_EQ(r.length_unit, S("m"));
    EXPECT_NEAR(pts[0][0], 500000, 1e-6);
    EXPECT_NEAR(pts[0][1], 7456480.236, 1e-3);
    EXPECT_NEAR(pts[1][0], 397514.834, 1e-3);
    EXPECT_NEAR(pts[1][1], 7456130.761, 1e-3);
    EXPECT_EQ(pts[0][2], 100.0);
    // Feeds the converted points back in, so `pts` must return to the degrees it started from. A
    // geographic target reports no length unit.
    r = convert_coordinates_crs(S("EPSG:32719"), S("m"), "EPSG:4326", pts);
    EXPECT_FALSE(r.length_unit);
    EXPECT_NEAR(pts[0][0], -69, 1e-9);
    EXPECT_NEAR(pts[1][1], -23, 1e-9);

    // Feet: easting, northing and height scale to metres first.
    std::vector<Vec3> ft{{500000 / 0.3048, 7456480.236401952 / 0.3048, 10}};
    r = convert_coordinates_crs(S("EPSG:32719"), S("ft"), "EPSG:32720", ft);
    EXPECT_EQ(r.length_unit, S("m"));
    // 10 ft * 0.3048 = 3.048 m: the height is scaled even though the projection never uses it.
    EXPECT_NEAR(ft[0][2], 3.048, 1e-12);
    // The same point with a geographic target: the feet have to become metres before the inverse
    // projection, or an easting of about 1640420 would be read as metres and land far from -69.
    std::vector<Vec3> ll{{500000 / 0.3048, 7456480.236401952 / 0.3048, 10}};
    r = convert_coordinates_crs(S("EPSG:32719"), S("ft"), "EPSG:4326", ll);
    EXPECT_NEAR(ll[0][0], -69, 1e-9);
    EXPECT_NEAR(ll[0][1], -23, 1e-9);

    // Longitude 190 across a datum change comes back near -170.
    std::vector<Vec3> wrap{{190, 10, 0}};
    convert_coordinates_crs(S("EPSG:4618"), std::nullopt, "EPSG:4326", wrap);
    // The tolerance of a hundredth of a degree leaves room for the datum shift itself; the point
    // here is the wrap from 190 to -170.
    EXPECT_NEAR(wrap[0][0], -170, 1e-2);
    // SAD69 shifts points by tens of metres; the same datum needs no change.
    std::vector<Vec3> sad{{-45, -23, 0}};
    convert_coordinates_crs(S("EPSG:4618"), std::nullopt, "EPSG:4326", sad);
    // One degree of latitude is roughly 111000 m, which turns the difference into metres.
    EXPECT_GT(std::abs(sad[0][1] + 23) * 111000, 10);
    EXPECT_LT(std::abs(sad[0][1] + 23) * 111000, 100);
    std::vector<Vec3> a{{-45, -23, 0}}, b{{-45, -23, 0}};
    // SAD69 to a SAD69 zone and WGS 84 to a WGS 84 zone: neither call changes datum, so any
    // difference between `a` and `b` comes from the ellipsoids alone.
    convert_coordinates_crs(S("EPSG:4618"), std::nullopt, "EPSG:29193", a);
    convert_coordinates_crs(S("EPSG:4326"), std::nullopt, "EPSG:32723", b);
    EXPECT_EQ(a[0][0], 500000);  // central meridian of zone 23
    EXPECT_NE(a[0][1], b[0][1]);  // other ellipsoid, no shift applied
}

TEST(ConvertCoordinates, SameResultWithOneAndEightThreads) {
    std::vector<Vec3> one(50000);
    // Longitudes run from -72 to about -67 and latitudes from -30 to about -20, on both sides of
    // zone 19's central meridian.
    for (std::size_t i = 0; i < one.size(); ++i) one[i] = {-72 + 1e-4 * i, -30 + 2e-4 * i, 0.5 * i};
    auto eight = one;
    const std::optional<std::string> sad69("EPSG:4618");
    // The arena caps how many threads may work on the call, so the same conversion runs once
    // serially and once with up to eight.
    tbb::task_arena(1).execute([&] { convert_coordinates_crs(sad69, std::nullopt, "EPSG:32719", one); });
    tbb::task_arena(8).execute([&] { convert_coordinates_crs(sad69, std::nullopt, "EPSG:32719", eight); });
    // Exact equality, with no tolerance: the result of a row must not depend on how the rows are
    // divided among threads.
    EXPECT_EQ(one, eight);
}

// Bit patterns of conversions recorded from the straightforward per-point code, so that any rework of
// the conversion loop is held to exactly the same doubles. Inputs mix ordinary points with far
// off-meridian, near-pole and out-of-zone ones, where the iterations converge slowest.
std::uint64_t fnv1a_bits(const std::vector<Vec3>& pts) {
    // The start value and the multiplier are part of the recorded hashes; changing either one
    // invalidates the whole table in ReproducesRecordedBits.
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& p : pts)
        for (double v : p) {
            // Hashing the bits and not the value makes even 0.0 and -0.0 differ.
            std::uint64_t b;
            std::memcpy(&b, &v, sizeof b);
            // Shifting takes the lowest byte first whatever the machine's byte order, which
            // copying bytes straight from memory would not.
            for (int k = 0; k < 8; ++k) {
                h ^= (b >> (8 * k)) & 0xFFu;
                h *= 1099511628211ull;
            }
        }
    return h;
}

std::vector<Vec3> sample_points(bool utm_source, bool south, double central_lon, std::size_t n) {
    std::vector<Vec3> pts(n);
    // The seed must not be zero, since xorshift would then yield zeros for ever. It is fixed
    // because the recorded hashes depend on this exact sequence.
    std::uint64_t s = 88172645463325252ull;
    auto uniform = [&s] {  // xorshift64, deterministic on every platform
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift leaves 53 bits, the precision of a double, so scaling by 2^-53 is exact and
        // the result lies in [0, 1).
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // Each point takes three draws whichever branch follows. Adding, dropping or reordering
        // draws changes all later points and with them the recorded hashes.
        const double u = uniform(), v = uniform(), w = uniform();
        const bool odd = i % 16 == 0;  // one in sixteen far from the usual range
        if (utm_source) {
            // Ordinary eastings span 160000 to 840000, the odd ones -2000000 to 3000000.
            const double e = odd ? -2e6 + 5e6 * u : 160000 + 680000 * u;
            // Odd northings reach 10000 km either side of the equator, whose northing is 1e7 in
            // the south and 0 in the north. Ordinary ones stay between 1e6 and 1e7 in the south
            // and between 0 and 9.3e6 in the north.
            const double nn = odd ? (south ? 1e7 : 0) + (v - 0.5) * 2e7 : (south ? 1e6 + 9e6 * v : 9.3e6 * v);
            pts[i] = {e, nn, -500 + 5000 * w};
        } else {
            // Four degrees either side of the meridian is one more than the half-width of a zone,
            // so some ordinary points also fall just outside it.
            const double lon = odd ? -180 + 360 * u : central_lon - 4 + 8 * u;
            const double lat = odd ? -90 + 180 * v : (south ? -80 * v : 84 * v);
            pts[i] = {lon, lat, -500 + 5000 * w};
        }
    }
    // Set after the loop so that the random sequence is not disturbed; `n` must be at least 1. For
    // a UTM source the same numbers are simply metres close to the grid's origin.
    pts[0] = {central_lon, south ? -90.0 : 90.0, 0};  // a pole for geographic sources
    return pts;
}

TEST(ConvertCoordinates, ReproducesRecordedBits) {
    struct Case {
        const char *from, *to;
        bool utm_source, south;
        double central_lon;
        std::uint64_t bits;
    };
    // The flags and the meridian describe the points to generate, not the conversion. With a
    // geographic source they follow the target zone, as in 4326 to 32719 with -69, so that most
    // points fall near that zone.
    const Case cases[] = {
        {"EPSG:32719", "EPSG:4326", true, true, -69, 0xd250be7b07059116ull},
        {"EPSG:32601", "EPSG:4326", true, false, -177, 0x950bd4b56be0e015ull},
        {"EPSG:32660", "EPSG:4326", true, false, 177, 0x2ae6751bbf4df24ull},
        {"EPSG:32733", "EPSG:4326", true, true, 15, 0x9e4c7ff1a001e2d7ull},
        {"EPSG:4326", "EPSG:32719", false, true, -69, 0x7d65bd741a7701aull},
        {"EPSG:4326", "EPSG:32631", false, false, 3, 0x7c04561f9e0eb073ull},
        {"EPSG:4326", "EPSG:32756", false, true, 153, 0x79529204bc9d724bull},
        {"EPSG:32719", "EPSG:32720", true, true, -69, 0x9948cfaa8264260full},
        {"EPSG:32718", "EPSG:32618", true, true, -75, 0xc70b817a291eaf90ull},
        {"EPSG:4618", "EPSG:4326", false, true, -55, 0x97743139b7d1f143ull},
        {"EPSG:4326", "EPSG:4618", false, true, -55, 0x30d8f9d50295a39full},
        {"EPSG:29193", "EPSG:32723", true, true, -45, 0x85aebd1fa9e35916ull},
        {"EPSG:32723", "EPSG:29193", true, true, -45, 0x1e5cf2f8c7477e57ull},
        {"EPSG:29193", "EPSG:4326", true, true, -45, 0xd3de0193aacb3207ull},
        {"EPSG:4326", "EPSG:29168", false, false, -75, 0xbcc17445c4e161faull},
        {"EPSG:4618", "EPSG:29193", false, true, -45, 0x4b4f526fd0ba9534ull},
        {"EPSG:4674", "EPSG:4618", false, true, -50, 0x3134191bf3dcc39ull},
        {"EPSG:7855", "EPSG:4326", true, true, 147, 0x88820cac3ac682bdull},
        {"EPSG:25832", "EPSG:4258", true, false, 9, 0xd3d642280245b563ull},
    };
    // Asks the C library the test is running with, not the headers it was built against. On other
    // releases only the comparison with the recorded hash is dropped; the thread and single-point
    // checks still run.
    const bool recorded_libm = std::strcmp(gnu_get_libc_version(), "2.36") == 0;
    for (const auto& c : cases) {
        auto pts = sample_points(c.utm_source, c.south, c.central_lon, 4000);
        if (!c.utm_source) {  // the latitude check refuses rows outside [-90, 90]; none are generated
            for (const auto& p : pts) ASSERT_TRUE(p[1] >= -90 && p[1] <= 90);
        }
        // Both runs need the same input and each overwrites its list, so the copy is taken before
        // the first conversion.
        auto one = pts;
        tbb::task_arena(1).execute(
            [&] { convert_coordinates_crs(std::string(c.from), std::nullopt, c.to, one); });
        tbb::task_arena(8).execute(
            [&] { convert_coordinates_crs(std::string(c.from), std::nullopt, c.to, pts); });
        EXPECT_EQ(fnv1a_bits(one), fnv1a_bits(pts)) << c.from << " -> " << c.to;
        // The recorded bits hold for the maths library they were recorded with; another one may round
        // its transcendental functions differently.
        if (recorded_libm)
            EXPECT_EQ(fnv1a_bits(pts), c.bits) << c.from << " -> " << c.to << ": 0x" << std::hex << fnv1a_bits(pts);
        // The one-point entry agrees with the list conversion.
        const Crs from = parse_crs(c.from), to = parse_crs(c.to);
        // `pts` now holds results, so the sources are generated again; the fixed seed gives the
        // same rows.
        auto src = sample_points(c.utm_source, c.south, c.central_lon, 4000);
        // A stride of 97 shares no factor with 16, so the sample meets ordinary rows as well as
        // far-off ones (0, 1552 and 3104).
        for (std::size_t i = 0; i < src.size(); i += 97) {
            const Vec3 q = transform_point(from, to, src[i]);
            for (int k = 0; k < 3; ++k) {
                // Compared as bits, so that a NaN would match an identical NaN, which == on
                // doubles never does.
                std::uint64_t a, b;
                std::memcpy(&a, &q[k], 8);
                std::memcpy(&b, &pts[i][k], 8);
                EXPECT_EQ(a, b) << c.from << " -> " << c.to << " row " << i;
            }
        }
    }
}

TEST(ConvertCoordinates, Errors) {
    using S = std::optional<std::string>;
    // One good row ahead of two bad ones: a conversion that wrote rows as it checked them would
    // already have changed row 0 when it reached latitude 95.
    std::vector<Vec3> pts{{0, 0, 0}, {-69, 95, 0}, {-69, NAN, 0}};
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(std::nullopt, std::nullopt, "EPSG:4326", pts); }),
              "declare the CRS of the coordinates to convert them");
    // With both codes unsupported, the source is the one reported.
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(S("EPSG:1"), std::nullopt, "EPSG:2", pts); }),
              "unsupported CRS EPSG:1" + kList);
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(S("EPSG:4326"), std::nullopt, "EPSG:2", pts); }),
              "unsupported CRS EPSG:2" + kList);
    // Rows 1 and 2 are both refused, and the message names the earlier one.
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(S("EPSG:4326"), std::nullopt, "EPSG:32719", pts); }),
              "latitude 95 is outside [-90, 90]");
    EXPECT_EQ(pts[0], (Vec3{0, 0, 0}));  // nothing rewritten on failure
    // NaN needs a row of its own, as latitude 95 is reported first above. Every ordered comparison
    // with NaN is false, so a check for "below -90 or above 90" alone would let it through.
    std::vector<Vec3> nan{{-69, NAN, 0}};
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(S("EPSG:4326"), std::nullopt, "EPSG:32719", nan); }),
              "latitude NaN is outside [-90, 90]");
    // The source is projected, so its unit must be a length; an angle is refused before the point
    // matters.
    EXPECT_EQ(error_of([&] { convert_coordinates_crs(S("EPSG:32719"), S("deg"), "EPSG:4326", nan); }),
              "cannot convert angle (deg) to length (m)");
    // A UTM source accepts any value; NaN stays NaN.
    std::vector<Vec3> utm_nan{{NAN, 1, 0}};
    convert_coordinates_crs(S("EPSG:32719"), std::nullopt, "EPSG:4326", utm_nan);
    EXPECT_TRUE(std::isnan(utm_nan[0][0]));
}

}  // namespace
}  // namespace orvanta::core
