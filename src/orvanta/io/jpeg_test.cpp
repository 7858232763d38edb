/*
 * Writes small block models as JPEGs into a temporary folder, reads them back and compares the
 * grid, CRS, band names and pixel values, the last within a tolerance because JPEG is lossy. The
 * two helpers build the input model and take a column out for comparison. Other steps rename,
 * remove, overwrite or cut the written files and check the error's text or kind. Steps within a
 * test often share one path and rely on what the step before left there, so their order matters.
 */
#include "orvanta/io/jpeg.hpp"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Cells are 10 x 10 from the origin (1000, 2000), and a column holds one value per cell with x
// running fastest, so the default count needs six values. Without rotation the first three are the
// row at the lowest y, which the writer stores as the bottom row of the image.
core::BlockModel jpeg_model_of(std::vector<std::pair<std::string, columnar::ArrayPtr>> columns,
                               std::array<std::uint64_t, 3> count = {3, 2, 1}, double azimuth = 0) {
    core::BlockGrid g;
    g.origin = {1000, 2000, 0};
    g.size = {10, 10, 1};
    g.count = count;
    g.rotation = {azimuth, 0, 0};
    return core::BlockModel::new_regular(g, columnar::RecordBatch::from_columns(columns));
}

// The values are read as doubles without a look at the column's type, which suits the float64
// bands the reader makes.
std::vector<double> values_of(const core::BlockModel& m, std::size_t c) {
    const auto& a = *m.attributes().column(c);
    return std::vector<double>(a.values<double>(), a.values<double>() + a.length);
}

TEST(Jpeg, GreyRoundTripWithWorldAndSideFiles) {
    TempDir dir;
    auto m = jpeg_model_of({{"v", columnar::make_float64_array({0, 50, 100, 150, 200, 250})}});
    m.crs = "EPSG:32633";
    const auto path = dir.file("site.jpg");
    write_jpeg_file(path, m, 100);
    // The last two numbers are the centre of the top left pixel: x is 1000 + 10 / 2 = 1005, and y
    // is 2000 + 2 * 10 - 10 / 2 = 2015. The reader takes the half pixel off again to get the
    // corner (1000, 2020).
    EXPECT_EQ(slurp(dir.file("site.jgw")), "10\n-0\n-0\n-10\n1005\n2015\n");
    const auto back = read_jpeg_file(path);
    EXPECT_EQ(back.crs, m.crs);
    EXPECT_EQ(back.grid(), m.grid());
    ASSERT_EQ(back.attributes().num_columns(), 1u);
    EXPECT_EQ(back.attributes().field(0).name, "band_1");
    EXPECT_FALSE(back.attributes().field(0).nullable);
    const auto v = values_of(back, 0);
    const std::vector<double> want = {0, 50, 100, 150, 200, 250};
    // Even at quality 100 the codec rounds, so exact equality would be too strict.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(v[i], want[i], 2) << i;

    // Rewritten without a CRS, the old side file goes; a name there that is no regular file is not a
    // side file, and stays.
    m.crs.reset();
    write_jpeg_file(path, m, 95);
    EXPECT_FALSE(std::filesystem::exists(path + ".aux.xml"));
    EXPECT_FALSE(read_jpeg_file(path).crs);
    std::filesystem::create_directory(path + ".aux.xml");
    EXPECT_NO_THROW(write_jpeg_file(path, m, 95));
    EXPECT_TRUE(std::filesystem::is_directory(path + ".aux.xml"));
    // The reader also asks for a regular file, so the directory counts as an absent side file and
    // the CRS stays unset.
    EXPECT_FALSE(read_jpeg_file(path).crs);
}

TEST(Jpeg, RgbRotatedAndWorldFileLookup) {
    TempDir dir;
    std::vector<double> r(12), g(12), b(12, 128);
    // Red climbs from 0 to 220 while green falls from 255 to 35, so swapped bands or flipped rows
    // would push the red error far past the limit below.
    for (int i = 0; i < 12; ++i) r[i] = 20 * i, g[i] = 255 - 20 * i;
    const auto m = jpeg_model_of({{"r", columnar::make_float64_array(r)},
                                  {"g", columnar::make_float64_array(g)},
                                  {"b", columnar::make_float64_array(b)}},
                                 {4, 3, 1}, 30);
    const auto path = dir.file("rgb.jpeg");
    write_jpeg_file(path, m, 95);
    const auto back = read_jpeg_file(path);
    ASSERT_EQ(back.attributes().num_columns(), 3u);
    EXPECT_EQ(back.attributes().field(2).name, "band_3");
    EXPECT_NEAR(back.grid().rotation[0], 30, 1e-9);
    EXPECT_NEAR(back.grid().origin[0], 1000, 1e-9);
    EXPECT_NEAR(back.grid().origin[1], 2000, 1e-9);
    // The limit is on the mean over the twelve cells, because a single pixel may stray further at
    // quality 95.
    double err = 0;
    const auto got = values_of(back, 0);
    for (int i = 0; i < 12; ++i) err += std::fabs(got[i] - r[i]);
    EXPECT_LT(err / 12, 4);

    // A .wld file is found when no .jgw exists; with both, a broken .jgw is not passed over.
    std::filesystem::rename(dir.file("rgb.jgw"), dir.file("rgb.wld"));
    EXPECT_NEAR(read_jpeg_file(path).grid().rotation[0], 30, 1e-9);
    // Seven numbers make the .jgw invalid. It is tried before the .wld, so the good .wld still in
    // the folder does not rescue the read.
    dir.write("rgb.jgw", "1 2 3 4 5 6 7\n");
    EXPECT_STREQ(error_of([&] { read_jpeg_file(path); }).what(), "JPEG: a world file holds six numbers");
    // The pixel axes are (10, 0) and (1, -10); their dot product is 10 rather than 0, so they are
    // not at right angles.
    dir.write("rgb.jgw", "10 0 1 -10 0 0\n");
    EXPECT_STREQ(error_of([&] { read_jpeg_file(path); }).what(), "JPEG: skewed or mirrored rasters are not supported");
    std::filesystem::remove(dir.file("rgb.jgw"));
    std::filesystem::remove(dir.file("rgb.wld"));
    EXPECT_STREQ(error_of([&] { read_jpeg_file(path); }).what(),
                 ("JPEG: no .jgw or .wld world file next to " + path).c_str());
    // The world file is valid again, so the failure has to come from decoding the image. Its
    // message is the codec's own, hence only the kind is compared.
    dir.write("rgb.jgw", "10 0 0 -10 0 0\n");
    dir.write("rgb.jpeg", "not a jpeg");
    EXPECT_EQ(error_of([&] { read_jpeg_file(path); }).kind(), FileFormatError::Kind::Jpeg);
}

TEST(Jpeg, RefusalsCreateNoFile) {
    TempDir dir;
    const auto path = dir.file("never.jpg");
    const auto one = [](std::vector<double> v) { return columnar::make_float64_array(std::move(v)); };
    const std::vector<double> ok(6, 1);
    std::vector<bool> valid(6, true);
    valid[2] = false;
    struct Case {
        core::BlockModel model;
        std::uint8_t quality;
        const char* message;
    };
    // The writer throws at the first check that fails, so each model is valid for the checks that
    // come before the one its message names.
    const Case cases[] = {
        {jpeg_model_of({{"a", one(ok)}}), 0, "JPEG: quality must be from 1 to 100"},
        {jpeg_model_of({{"a", one(ok)}}), 101, "JPEG: quality must be from 1 to 100"},
        {jpeg_model_of({{"a", one(ok)}, {"b", one(ok)}}), 95, "JPEG: JPEG holds 1 or 3 bands, not 2"},
        {jpeg_model_of({{"a", one({0, 1, 2, 12.5, 4, 5})}}), 95,
         "JPEG: column `a` must hold whole numbers from 0 to 255"},
        {jpeg_model_of({{"a", one({0, 1, 2, 256, 4, 5})}}), 95,
         "JPEG: column `a` must hold whole numbers from 0 to 255"},
        {jpeg_model_of({{"a", one({0, 1, 2, -1, 4, 5})}}), 95,
         "JPEG: column `a` must hold whole numbers from 0 to 255"},
        {jpeg_model_of({{"a", columnar::make_float64_array(ok, &valid)}}), 95,
         "JPEG: column `a` has nulls, which JPEG cannot store"},
        {jpeg_model_of({{"s", columnar::make_utf8_array(std::vector<std::string>(6, "x"))}}), 95,
         "JPEG: column `s` is not numeric"},
        {jpeg_model_of({{"a", one(std::vector<double>(65536, 0))}}, {65536, 1, 1}), 95,
         "JPEG: a JPEG is at most 65535 pixels wide and high"},
        {jpeg_model_of({{"a", one(std::vector<double>(12, 0))}}, {3, 2, 2}), 95,
         "JPEG: only 2D models (nz = 1) can be written"},
    };
    // The output file is opened only after all these checks, so a refused model must leave nothing
    // at the path.
    for (const auto& c : cases) {
        EXPECT_STREQ(error_of([&] { write_jpeg_file(path, c.model, c.quality); }).what(), c.message);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // What the system refuses is its error, as every writer reports it.
    const FileFormatError e =
        error_of([&] { write_jpeg_file(dir.file("no/r.jpg"), jpeg_model_of({{"a", one(ok)}}), 95); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    // Quality 1 and 100 are the ends of the accepted range. The second write replaces the first
    // and shows that a boolean column passes as numeric, with true stored as 1.
    write_jpeg_file(path, jpeg_model_of({{"a", one(ok)}}), 1);
    write_jpeg_file(
        path, jpeg_model_of({{"flag", columnar::make_bool_array({true, false, true, true, false, true})}}),
        100);
    EXPECT_NEAR(values_of(read_jpeg_file(path), 0)[0], 1, 1);
}

TEST(Jpeg, HugeDeclaredSizeIsRefusedBeforeDecoding) {
    // The codec's own limit is 65500 pixels a side.
    const std::uint64_t needed = 65500ull * 65500 * 9;
    // The reader asks for nine bytes per grey pixel, one for the decoded byte and eight for its
    // float64 value, about 38.6 GB here. A machine with that much memory might accept the size and
    // go on to decode it.
    if (core::physical_memory_bytes() >= needed) GTEST_SKIP() << "enough memory for the declared image";
    TempDir dir;
    const auto path = dir.file("big.jpg");
    write_jpeg_file(path, jpeg_model_of({{"a", columnar::make_float64_array(std::vector<double>(6, 7))}}),
                    95);
    auto bytes = slurp(path);
    // FF C0 is the marker of a baseline frame header, the segment that declares the image's size.
    const auto sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Height and width follow the marker, its length and the sample precision.
    for (std::size_t k = sof + 5; k < sof + 9; k += 2) {
        // FF DC is 65500 with the high byte first. The loop sets the two bytes at offset 5 and
        // then the two at offset 7, so both sides get the codec's largest size.
        bytes[k] = '\xFF';
        bytes[k + 1] = '\xDC';
    }
    const auto e = error_of([&] { read_jpeg_file(dir.write("big.jpg", bytes)); });
    EXPECT_STREQ(e.what(), "JPEG: the image is too large to hold in memory");
}

TEST(Jpeg, DataEndingBeforeTheImageIsAnError) {
    // The codec would fill the missing rows with grey and only warn.
    TempDir dir;
    // Scattered values from 0 to 250 compress poorly, so half of the file ends well inside the
    // pixel data.
    std::vector<double> v(64 * 64);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 37) % 251);
    const auto path = dir.file("cut.jpg");
    write_jpeg_file(path, jpeg_model_of({{"v", columnar::make_float64_array(v)}}, {64, 64, 1}), 95);
    const auto bytes = slurp(path);
    // The first cut loses image rows; the second drops just the two-byte end marker. Both make the
    // codec warn of a premature end, which the reader turns into an error.
    for (const std::size_t keep : {bytes.size() / 2, bytes.size() - 2}) {
        const auto e = error_of([&] { read_jpeg_file(dir.write("cut.jpg", bytes.substr(0, keep))); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Jpeg) << keep;
        EXPECT_STREQ(e.what(), "JPEG: Premature end of JPEG file") << keep;
    }
    // The uncut bytes still decode to all 4096 values, so the errors above come from the cuts
    // alone.
    EXPECT_EQ(values_of(read_jpeg_file(dir.write("cut.jpg", bytes)), 0).size(), v.size());
}

TEST(Jpeg, ExtensionRule) {
    // A dot in a folder name is no extension, and only the last one of the file name is replaced.
    // A leading dot does count here, so .hidden becomes .jgw.
    EXPECT_EQ(with_extension("/a.b/site", "jgw"), "/a.b/site.jgw");
    EXPECT_EQ(with_extension("x/site.tar.jpg", "wld"), "x/site.tar.wld");
    EXPECT_EQ(with_extension(".hidden", "jgw"), ".jgw");
}

}  // namespace
}  // namespace orvanta::io
