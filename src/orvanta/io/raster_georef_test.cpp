/*
 * Checks the raster georeferencing helpers: grid geometry from pixel axes, world files, the XML
 * side texts and the GeoTIFF key directory. Many checks write something and read it back, so that
 * writer and reader are held to the same conventions for row order, escaping and terminators.
 * Inputs that must be refused stand next to those that must pass. The tests share no state and can
 * run in any order.
 */
#include "orvanta/io/raster_georef.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

TEST(RasterGeometry, AxesRowOrderAndSkew) {
    // Three rows step 10 down from the corner at y = 900, and the origin is the lower corner: 900
    // - 3 * 10 = 870.
    const auto north_up = raster_geometry_from_axes({10, 0}, {0, -10}, {500, 900}, 3);
    ASSERT_TRUE(north_up);
    EXPECT_TRUE(north_up->top_down);
    EXPECT_EQ(north_up->azimuth, 0);
    EXPECT_EQ(north_up->origin_x, 500);
    EXPECT_EQ(north_up->origin_y, 870);
    EXPECT_EQ(north_up->pixel_width, 10);

    // The rows step towards -x, so the grid's up direction is +x, 90 degrees clockwise from north.
    const auto south = raster_geometry_from_axes({0, -10}, {-10, 0}, {0, 0}, 4);
    ASSERT_TRUE(south);
    EXPECT_TRUE(south->top_down);
    EXPECT_DOUBLE_EQ(south->azimuth, 90);

    const auto bottom_up = raster_geometry_from_axes({10, 0}, {0, 10}, {1, 2}, 4);
    ASSERT_TRUE(bottom_up);
    EXPECT_FALSE(bottom_up->top_down);
    EXPECT_EQ(bottom_up->origin_x, 1);

    // Refused in turn: axes not at right angles (their dot product is 10), a column step of no
    // length, and a step that is not a number.
    EXPECT_FALSE(raster_geometry_from_axes({10, 0}, {1, -10}, {0, 0}, 1));
    EXPECT_FALSE(raster_geometry_from_axes({0, 0}, {0, -10}, {0, 0}, 1));
    EXPECT_FALSE(raster_geometry_from_axes({NAN, 0}, {0, -10}, {0, 0}, 1));

    // The tiepoint marks the pixel's centre here, so the corner lies half a step back along both
    // axes: 500 - 5 = 495 and 900 + 5 = 905.
    const Xy point = raster_corner_from_tiepoint({0, 0}, {500, 900}, {10, 0}, {0, -10}, true);
    EXPECT_EQ(point, (Xy{495, 905}));
}

TEST(RasterGeometry, GridRoundTripThroughWorldFile) {
    core::BlockGrid g;
    g.origin = {1000, 2000, 0};
    g.size = {10, 10, 1};
    g.count = {3, 5, 1};
    // The last two numbers are the centre of the top left pixel, 1000 + 5 and 2000 + 50 - 5.
    // Negative zeros keep their sign in the text.
    EXPECT_EQ(world_file_text(world_file_numbers(g)), "10\n-0\n-0\n-10\n1005\n2045\n");
    for (double az : {0.0, 30.0, 90.0, 200.0}) {
        g.rotation = {az, 0, 0};
        // Cells of unequal sides, so that a mix-up of the column and row steps would show.
        g.size = {10, 4, 1};
        const auto w = parse_world_file(world_file_text(world_file_numbers(g)));
        ASSERT_TRUE(w);
        const auto& n = *w;
        const Xy c{n[0], n[1]}, r{n[2], n[3]};
        // A world file places the centre of the first pixel; half of both steps is taken off to
        // get the corner.
        const Xy corner{n[4] - (n[0] + n[2]) / 2, n[5] - (n[1] + n[3]) / 2};
        const auto geo = raster_geometry_from_axes(c, r, corner, g.count[1]);
        ASSERT_TRUE(geo) << az;
        EXPECT_TRUE(geo->top_down);
        EXPECT_NEAR(geo->azimuth, az, 1e-9);
        EXPECT_NEAR(geo->origin_x, 1000, 1e-9);
        EXPECT_NEAR(geo->origin_y, 2000, 1e-9);
        EXPECT_NEAR(geo->pixel_height, 4, 1e-12);
    }
    EXPECT_EQ(parse_world_file("1 2 3\n4 5 6\n"), parse_world_file("1\n2\n3\n4\n5\n6"));
    EXPECT_FALSE(parse_world_file("1 2 3 4 5 6 7"));
    EXPECT_FALSE(parse_world_file("1 2 3 4 5 x"));
}

TEST(RasterSideTexts, AuxXmlAndMetadata) {
    EXPECT_EQ(aux_xml_path("/a/site.jpg"), "/a/site.jpg.aux.xml");
    const std::string crs = "PROJ[\"a & <b>\" 'c']";
    EXPECT_EQ(aux_xml_text(crs), "<PAMDataset>\n  <SRS>PROJ[\"a &amp; &lt;b&gt;\" 'c']</SRS>\n</PAMDataset>\n");
    EXPECT_EQ(srs_from_aux_xml(aux_xml_text(crs)), crs);
    EXPECT_EQ(srs_from_aux_xml("<PAMDataset><SRS dataAxisToSRSAxisMapping=\"1,2\">\n EPSG:1 \n</SRS>"),
              std::optional<std::string>("EPSG:1"));
    EXPECT_FALSE(srs_from_aux_xml("<PAMDataset><SRS>  </SRS></PAMDataset>"));
    EXPECT_FALSE(srs_from_aux_xml("<PAMDataset/>"));
    // Unescaping is a single pass: the ampersand that comes out of the first entity does not start
    // another one, and a numeric reference is left alone.
    EXPECT_EQ(xml_unescape("&amp;lt;&#65;"), "&lt;&#65;");

    const std::vector<std::string> names = {"a<b>\"c\"'", "Zn & Pb"};
    const auto text = gdal_metadata_text(names);
    EXPECT_NE(text.find("<Item name=\"DESCRIPTION\" sample=\"0\" role=\"description\">a&lt;b&gt;&quot;c&quot;'</Item>"),
              std::string::npos);
    EXPECT_EQ(band_names_from_gdal_metadata(text, 2), names);
    // Skipped here are a sample number beyond the three bands, another item name and a number too
    // large to parse. The empty description falls back to band_2, and the attributes may come in
    // either order.
    const std::string foreign =
        "<GDALMetadata><Item name=\"DESCRIPTION\" sample=\"0\">Cu</Item>"
        "<Item name=\"DESCRIPTION\" sample=\"5\">far</Item>"
        "<Item name=\"OTHER\" sample=\"1\">other</Item>"
        "<Item name=\"DESCRIPTION\" sample=\"1\"></Item>"
        "<Item sample=\"99999999999999999999\" name=\"DESCRIPTION\">big</Item>"
        "<Item name=\"DESCRIPTION\" sample=\"2\">&amp;lt;Zn</Item></GDALMetadata>";
    EXPECT_EQ(band_names_from_gdal_metadata(foreign, 3), (std::vector<std::string>{"Cu", "band_2", "&lt;Zn"}));
}

TEST(GeoKeys, WriteAndReadBack) {
    struct Case {
        std::optional<std::string> crs;
        std::vector<std::uint16_t> directory;
        std::optional<std::string> ascii;
        std::optional<std::string> back;
    };
    // A directory is a header of four numbers, the last counting the keys, then four numbers a
    // key. Codes that cannot be stored as a 16-bit key value, or that are 0 or 32767, go into the
    // text instead, where a bar ends the string and so is replaced inside it.
    const Case cases[] = {
        {std::nullopt, {1, 1, 0, 1, 1025, 0, 1, 1}, std::nullopt, std::nullopt},
        {"EPSG:4326", {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326}, std::nullopt, "EPSG:4326"},
        {" epsg: 32633 ", {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633}, std::nullopt, "EPSG:32633"},
        {"EPSG:32767", {1, 1, 0, 2, 1025, 0, 1, 1, 1026, 34737, 11, 0}, "EPSG:32767|", "EPSG:32767"},
        {"EPSG:0", {1, 1, 0, 2, 1025, 0, 1, 1, 1026, 34737, 7, 0}, "EPSG:0|", "EPSG:0"},
        {"EPSG:70000", {1, 1, 0, 2, 1025, 0, 1, 1, 1026, 34737, 11, 0}, "EPSG:70000|", "EPSG:70000"},
        {"a|b", {1, 1, 0, 2, 1025, 0, 1, 1, 1026, 34737, 4, 0}, "a/b|", "a/b"},
    };
    for (const auto& c : cases) {
        const auto keys = geokeys_for_crs(c.crs);
        EXPECT_EQ(keys.directory, c.directory) << c.crs.value_or("none");
        EXPECT_EQ(keys.ascii_params, c.ascii);
        EXPECT_EQ(crs_from_geokeys(keys.directory, keys.ascii_params.value_or("")), c.back);
    }
    EXPECT_EQ(crs_from_geokeys({1, 1, 0, 2, 3072, 0, 1, 0, 2048, 0, 1, 4326}, ""), std::optional<std::string>("EPSG:4326"));
    EXPECT_EQ(crs_from_geokeys({1, 1, 0, 2, 3072, 0, 1, 32767, 1026, 34737, 6, 0}, "cited||"),
              std::optional<std::string>("cited"));
    // The key claims 60 characters of a text that has 6, so nothing may be read from it.
    EXPECT_FALSE(crs_from_geokeys({1, 1, 0, 1, 1026, 34737, 60, 0}, "short|"));
    EXPECT_FALSE(crs_from_geokeys({1, 1}, ""));
    EXPECT_TRUE(geokeys_pixel_is_point({1, 1, 0, 1, 1025, 0, 1, 2}));
    EXPECT_FALSE(geokeys_pixel_is_point({1, 1, 0, 1, 1025, 0, 1, 1}));

    // The count is a 16-bit number and includes the closing bar: 65534 characters make 65535, the
    // most that fits.
    const std::string long_crs(65535, 'x');
    const auto e = testing::error_of([&] { geokeys_for_crs(long_crs); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::GeoTiff);
    EXPECT_EQ(geokeys_for_crs(std::string(65534, 'x')).ascii_params->size(), 65535u);
}

}  // namespace
}  // namespace orvanta::io
