/*
 * Checks that block models survive a trip through GeoTIFF and that unsuitable models and damaged
 * files fail with the expected errors. Small or multi-strip models from `model_of` are written
 * with the project's writer, then read back or compared strip by strip with libtiff's own output.
 * A second group works from the other end: `write_float32_tiff` builds rasters directly with
 * libtiff, and `wrong_float32_values` counts what the reader got different. Where work may run in
 * parallel, the same call is repeated in TBB arenas of 1 and 8 threads and must give the same
 * outcome. The tests share helpers but no state, so they can run in any order.
 */
#include "orvanta/io/geotiff.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <tiffio.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::TempDir;

// The default 4 x 3 x 1 grid has 12 cells, which is why most columns here hold 12 values; a caller
// that passes another `count` must size its columns to the product. Only the azimuth can be set,
// so a test that needs a dip has to rebuild the grid itself.
core::BlockModel model_of(std::vector<std::pair<std::string, columnar::ArrayPtr>> columns, double azimuth = 0,
                          std::array<std::uint64_t, 3> count = {4, 3, 1}) {
    core::BlockGrid g;
    g.origin = {500, 870, 5};
    g.size = {10, 10, 2};
    g.count = count;
    g.rotation = {azimuth, 0, 0};
    return core::BlockModel::new_regular(g, columnar::RecordBatch::from_columns(columns));
}

// Gives start, start + 1 and so on, so the row where a chosen value falls is known in advance:
// `ramp(12, -2)` holds 0 at row 2, and `ramp(12, -9999)` begins with -9999. The nodata tests
// depend on this.
std::vector<double> ramp(std::size_t n, double start = 0) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
    return v;
}

TEST(GeoTiff, RoundTripKeepsGridNamesNullsAndCrs) {
    TempDir dir;
    std::vector<bool> valid(12, true);
    // Two kinds of missing value go in: row 5 is null by its validity bit, while row 7 is valid
    // but holds NaN. Both must come back as nulls, since the file has only sample values to mark
    // them with.
    valid[5] = false;
    auto values = ramp(12);
    values[7] = std::numeric_limits<double>::quiet_NaN();
    // The rotated pass writes over the file of the unrotated one, so the writer must also replace
    // an existing file completely.
    for (double azimuth : {0.0, 30.0}) {
        auto m = model_of({{"au <g/t>", columnar::make_float64_array(values, &valid)},
                           {"n", columnar::make_int32_array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
                           {"flag", columnar::make_bool_array(std::vector<bool>(12, true))}},
                          azimuth);
        m.crs = "EPSG:32633";
        const auto path = dir.file("m.tif");
        write_geotiff_file(path, m, -9999);
        // With no nodata argument the reader has to take -9999 from the file, so this also proves
        // that the writer stored it.
        const auto back = read_geotiff_file(path, std::nullopt);
        EXPECT_EQ(back.crs, m.crs);
        // The horizontal origin and the azimuth are compared with a tolerance because a rotation
        // brings rounding with it; the vertical origin and size must come back exactly.
        EXPECT_NEAR(back.grid().origin[0], 500, 1e-9);
        EXPECT_NEAR(back.grid().origin[1], 870, 1e-9);
        EXPECT_EQ(back.grid().origin[2], 5);
        EXPECT_NEAR(back.grid().rotation[0], azimuth, 1e-9);
        EXPECT_EQ(back.grid().count, m.grid().count);
        EXPECT_EQ(back.grid().size[2], 2);
        const auto& t = back.attributes();
        ASSERT_EQ(t.num_columns(), 3u);
        // The angle brackets and the slash in the name check that characters special to markup
        // survive the trip.
        EXPECT_EQ(t.field(0).name, "au <g/t>");
        EXPECT_EQ(t.field(2).name, "flag");
        // Nullability is found from the data: the column with two missing cells comes back
        // nullable, the full integer column does not.
        EXPECT_TRUE(t.field(0).nullable);
        EXPECT_FALSE(t.field(1).nullable);
        const auto& au = *t.column(0);
        EXPECT_EQ(au.type.id, columnar::TypeId::Float64);
        for (std::int64_t r = 0; r < 12; ++r) {
            EXPECT_EQ(au.is_valid(r), r != 5 && r != 7) << r;
            if (au.is_valid(r)) {
                EXPECT_EQ(au.values<double>()[r], values[r]);
            }
            // The integer and boolean columns come back as doubles, true as 1, because the file
            // stores one float type for all bands and the first column is float64.
            EXPECT_EQ(t.column(1)->values<double>()[r], r + 1);
            EXPECT_EQ(t.column(2)->values<double>()[r], 1);
        }
    }
}

TEST(GeoTiff, Float32ColumnsStayFloat32) {
    TempDir dir;
    // The lowest float32 converts to double without rounding, so the nodata value written for the
    // null in row 0 matches exactly when it is read back.
    const float lowest = std::numeric_limits<float>::lowest();
    std::vector<bool> valid(12, true);
    valid[0] = false;
    const auto m = model_of({{"a", columnar::make_float32_array(std::vector<float>(12, 1.5f), &valid)},
                             {"b", columnar::make_float32_array(std::vector<float>(12, 0.1f))}});
    const auto path = dir.file("f.tif");
    write_geotiff_file(path, m, static_cast<double>(lowest));
    const auto back = read_geotiff_file(path, std::nullopt);
    const auto& a = *back.attributes().column(0);
    EXPECT_EQ(a.type.id, columnar::TypeId::Float32);
    EXPECT_TRUE(a.is_null(0));
    EXPECT_EQ(a.values<float>()[1], 1.5f);
    // An exact comparison is right here: 0.1f goes through the file as the same 32 bits and is not
    // converted on the way.
    EXPECT_EQ(back.attributes().column(1)->values<float>()[3], 0.1f);

    // A nodata value that float32 cannot hold still catches a value equal to it after rounding.
    const auto clash = model_of({{"a", columnar::make_float32_array(std::vector<float>(12, 0.1f))}});
    // The double 0.1 and the float 0.1f differ once widened, so a comparison in double would miss
    // the clash. The message must still show the caller's value as 0.1, not the longer text of the
    // rounded float.
    const auto e = error_of([&] { write_geotiff_file(dir.file("c.tif"), clash, 0.1); });
    EXPECT_STREQ(e.what(), "GeoTIFF: column `a` holds the nodata value 0.1; choose another");
    // Mixed with an integer column the file is float64.
    const auto mixed = model_of({{"a", columnar::make_float32_array(std::vector<float>(12, 0.1f))},
                                 {"i", columnar::make_int64_array(std::vector<std::int64_t>(12, 3))}});
    write_geotiff_file(path, mixed, -9999);
    EXPECT_EQ(read_geotiff_file(path, std::nullopt).attributes().column(0)->type.id, columnar::TypeId::Float64);
}

TEST(GeoTiff, NodataArgumentOverridesTheFile) {
    TempDir dir;
    const auto m = model_of({{"a", columnar::make_float64_array(ramp(12, -2))}});
    const auto path = dir.file("n.tif");
    write_geotiff_file(path, m, -9999);
    // The ramp runs -2, -1, 0 and so on, so an argument of 0 turns row 2 alone into a null. The
    // file's own -9999 matches no cell, and the count of 1 shows that nothing else was lost.
    const auto back = read_geotiff_file(path, 0.0);
    EXPECT_TRUE(back.attributes().column(0)->is_null(2));
    EXPECT_EQ(back.attributes().column(0)->null_count, 1);
}

TEST(GeoTiff, RefusedModelsCreateNoFile) {
    TempDir dir;
    const auto path = dir.file("never.tif");
    struct Case {
        core::BlockModel model;
        const char* message;
    };
    // `model_of` accepts only an azimuth, so the grid is copied, given a dip of 5 and put back
    // around the same attributes.
    auto dipped = model_of({{"a", columnar::make_float64_array(ramp(12))}});
    {
        auto g = dipped.grid();
        g.rotation = {0, 5, 0};
        dipped = core::BlockModel::new_regular(g, dipped.attributes());
    }
    // Each model breaks one rule and is otherwise writable, so the message shows which check
    // caught it. The clash case starts its ramp at -9999, which puts the nodata value in the first
    // cell; the last case has 12 rows but no columns.
    const Case cases[] = {
        {model_of({{"a", columnar::make_float64_array(ramp(24))}}, 0, {4, 3, 2}),
         "GeoTIFF: only 2D models (nz = 1) can be written"},
        {dipped, "GeoTIFF: only an azimuth rotation can be written"},
        {model_of({{"a", columnar::make_float64_array(ramp(12))},
                   {"name", columnar::make_utf8_array(std::vector<std::string>(12, "x"))}}),
         "GeoTIFF: column `name` is not numeric"},
        {model_of({{"a", columnar::make_float64_array(ramp(12, -9999))}}),
         "GeoTIFF: column `a` holds the nodata value -9999; choose another"},
        {core::BlockModel::new_regular(model_of({{"a", columnar::make_float64_array(ramp(12))}}).grid(),
                                       core::empty_table(12)),
         "GeoTIFF: the model has no columns to write"},
    };
    for (const auto& c : cases) {
        const auto e = error_of([&] { write_geotiff_file(path, c.model, -9999); });
        EXPECT_STREQ(e.what(), c.message);
        // All cases share one path, and it must still be absent after each refusal: the checks
        // have to finish before the output is created, or a refused export would leave a stub or
        // wipe an older file.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(GeoTiff, BrokenFiles) {
    TempDir dir;
    // A missing file is an `Io` error, while a file that opens but is no TIFF is a `GeoTiff`
    // error; callers can tell the two apart by kind.
    EXPECT_EQ(error_of([&] { read_geotiff_file(dir.file("none.tif"), std::nullopt); }).kind(),
              FileFormatError::Kind::Io);
    EXPECT_EQ(error_of([&] { read_geotiff_file(dir.write("x.tif", "not a tiff at all"), std::nullopt); }).kind(),
              FileFormatError::Kind::GeoTiff);
    // A file cut short, and one whose image data is damaged behind an intact directory, fail instead
    // of reading zeros. The strips follow the 8-byte file header; the directory comes last.
    const auto m = model_of({{"a", columnar::make_float64_array(ramp(40000))}}, 0, {200, 200, 1});
    const auto path = dir.file("cut.tif");
    write_geotiff_file(path, m, -9999);
    const auto bytes = testing::slurp(path);
    // The second half is replaced by zero bytes instead of being dropped, so the length stays
    // about the same while the directory at the end is gone. A check of the file size alone would
    // not notice.
    const auto cut = dir.write("cut2.tif", bytes.substr(0, bytes.size() / 2) + std::string(bytes.size() / 2, '\0'));
    auto damaged = bytes;
    // Overwriting starts at byte 12, four bytes into the first strip, so the two-byte zlib header
    // stays intact and decoding starts before it meets the bad data. Ending at byte 200 leaves the
    // directory readable.
    std::fill(damaged.begin() + 12, damaged.begin() + 200, '\xff');
    for (const auto& p : {cut, dir.write("damaged.tif", damaged)}) {
        const auto e = error_of([&] { read_geotiff_file(p, std::nullopt); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::GeoTiff) << e.what();
    }
    // A strip that does not inflate is reported in the codec's own words.
    EXPECT_STREQ(error_of([&] { read_geotiff_file(dir.file("damaged.tif"), std::nullopt); }).what(),
                 "GeoTIFF: ZIPDecode: Decoding error at scanline 0");
    // A 110-byte uncompressed file whose directory claims a 20000 x 20000 image is refused before
    // anything of that size is allocated.
    std::string tiny = std::string("II*\0\x08\0\0\0", 8);
    // Appends the low `n` bytes of `v`, lowest first, to match the `II` byte order of the header:
    // `put(8, 2)` adds the bytes 8 and 0.
    auto put = [&](std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k) tiny += static_cast<char>(v >> (8 * k));
    };
    // Tag, type and value of each directory entry, in the ascending tag order that TIFF asks for.
    // The sizes add up as 8 for the header, 2 for the entry count, 8 * 12 for the entries and 4
    // for the next-directory offset, 110 in all, against 400,000,000 samples claimed.
    const std::uint16_t entries[][3] = {{256, 4, 20000}, {257, 4, 20000}, {258, 3, 8},  {259, 3, 1},
                                        {273, 4, 8},     {277, 3, 1},     {278, 4, 20000}, {279, 4, 0}};
    put(8, 2);
    for (const auto& e : entries) {
        put(e[0], 2), put(e[1], 2), put(1, 4);
        // Values go out as four bytes even where the type is a 16-bit one (3): in little-endian
        // order the low two bytes come first, where a short value is expected, and the rest is
        // padding.
        put(e[2], 4);
    }
    put(0, 4);
    EXPECT_STREQ(error_of([&] { read_geotiff_file(dir.write("huge.tif", tiny), std::nullopt); }).what(),
                 "GeoTIFF: the file holds 110 bytes, fewer than its uncompressed image of 20000 x 20000 x 1 samples");
    // The same with a compression code no codec knows (the value of tag 259 sits at byte 10 + 3 * 12 + 8).
    tiny[54] = static_cast<char>(11009 & 0xff), tiny[55] = static_cast<char>(11009 >> 8);
    EXPECT_STREQ(error_of([&] { read_geotiff_file(dir.write("codec.tif", tiny), std::nullopt); }).what(),
                 "GeoTIFF: compression 11009 is not supported");
}

// Several strips of 1 MB or less per model.
std::vector<core::BlockModel> multi_strip_models() {
    // 1,200,000 cells. Even the single float32 band takes 4.8 MB, which at 1 MB or less per strip
    // makes at least five strips, enough for the writer to have work to share out and for the
    // strip count asserted below.
    const std::uint64_t nx = 300, ny = 4000, n = nx * ny;
    std::vector<double> a(n), b(n);
    std::vector<float> f(n);
    std::vector<bool> valid(n, true);
    for (std::uint64_t i = 0; i < n; ++i) {
        a[i] = std::sin(0.001 * static_cast<double>(i)) * 100;
        b[i] = static_cast<double>(i % 977);
        f[i] = static_cast<float>(std::round(a[i]));
        // Every 31st cell is null, starting with cell 0, so each strip of the columns that use
        // this mask contains nodata values to fill in.
        valid[i] = i % 31 != 0;
    }
    // Three cases for the writer: float64 bands side by side with nulls in one of them, a float32
    // band with nulls, and a float32 band without.
    return {model_of({{"a", columnar::make_float64_array(a)}, {"b", columnar::make_float64_array(b, &valid)},
                      {"c", columnar::make_float64_array(a)}},
                     0, {nx, ny, 1}),
            model_of({{"f", columnar::make_float32_array(f, &valid)}}, 0, {nx, ny, 1}),
            model_of({{"f", columnar::make_float32_array(f)}}, 0, {nx, ny, 1})};
}

TEST(GeoTiff, WrittenBytesDoNotDependOnTheCoreCount) {
    TempDir dir;
    for (const auto& m : multi_strip_models()) {
        const auto one = dir.file("one.tif"), many = dir.file("many.tif");
        // The arena's size caps the threads that may work on the call, so the first file is made
        // without parallel help and the second with up to eight threads. Strips finished out of
        // order must still end up in the same places.
        tbb::task_arena(1).execute([&] { write_geotiff_file(one, m, -9999); });
        tbb::task_arena(8).execute([&] { write_geotiff_file(many, m, -9999); });
        EXPECT_EQ(testing::slurp(one), testing::slurp(many));
    }
}

// Strips compressed outside the codec must be the ones the codec itself writes from the same samples.
TEST(GeoTiff, StripsAreTheCodecsOwn) {
    TempDir dir;
    for (const auto& m : multi_strip_models()) {
        const auto ours = dir.file("ours.tif"), theirs = dir.file("theirs.tif");
        write_geotiff_file(ours, m, -9999);
        TIFF* in = TIFFOpen(ours.c_str(), "r");
        ASSERT_NE(in, nullptr);
        TIFF* out = TIFFOpen(theirs.c_str(), "w");
        // The layout is read from our file instead of being repeated here, so the comparison keeps
        // working if the writer's choice of rows per strip changes.
        std::uint32_t width = 0, height = 0, rows = 0;
        std::uint16_t bits = 0, bands = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rows);
        TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &bands);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, bands);
        TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        // The level must equal the one the writer uses. Another level would give different bytes
        // for the same samples, and the strips would no longer compare equal.
        TIFFSetField(out, TIFFTAG_ZIPQUALITY, 6);
        const std::uint32_t strips = TIFFNumberOfStrips(in);
        ASSERT_GT(strips, 4u);
        std::vector<std::uint8_t> decoded(TIFFStripSize(in));
        for (std::uint32_t k = 0; k < strips; ++k) {
            // The last strip can hold fewer rows than the others, so the number of bytes actually
            // decoded is passed on, not the size of the buffer.
            const tmsize_t got = TIFFReadEncodedStrip(in, k, decoded.data(), static_cast<tmsize_t>(decoded.size()));
            ASSERT_GT(got, 0);
            ASSERT_GT(TIFFWriteEncodedStrip(out, k, decoded.data(), got), 0);
        }
        // Closing flushes the strips and writes the directory; the file cannot be reopened for
        // reading before that.
        TIFFClose(out);
        TIFF* again = TIFFOpen(theirs.c_str(), "r");
        for (std::uint32_t k = 0; k < strips; ++k) {
            // Raw strips are compared instead of whole files because the copy carries none of the
            // georeferencing or nodata tags, so its directory differs in any case.
            std::vector<std::uint8_t> a(TIFFRawStripSize(in, k)), b(TIFFRawStripSize(again, k));
            TIFFReadRawStrip(in, k, a.data(), static_cast<tmsize_t>(a.size()));
            TIFFReadRawStrip(again, k, b.data(), static_cast<tmsize_t>(b.size()));
            EXPECT_EQ(a, b) << "strip " << k;
        }
        TIFFClose(again);
        TIFFClose(in);
    }
}

TEST(GeoTiff, FullDiskIsAnIoError) {
    // On Linux every write to this device fails as if the disk were full, with error 28. Systems
    // without the device skip the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto m = model_of({{"a", columnar::make_float64_array(ramp(12))}});
    const auto e = error_of([&] { write_geotiff_file("/dev/full", m, -9999); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Io) << e.what();
    EXPECT_NE(std::string(e.what()).find("(os error 28)"), std::string::npos) << e.what();
}

TEST(GeoTiff, GdalNodataText) {
    // The array ends in the written NUL and the literal's own terminator, and `sizeof` counts
    // both. The parser must therefore ignore a leading space and trailing NULs, as the text of a
    // tag may carry them.
    static constexpr char with_nul[] = " -3.4028234663852886e+38\0";
    EXPECT_EQ(parse_gdal_nodata(std::string_view(with_nul, sizeof with_nul)), -3.4028234663852886e+38);
    EXPECT_TRUE(std::isnan(parse_gdal_nodata("nan")));
    EXPECT_STREQ(error_of([] { parse_gdal_nodata(" abc "); }).what(), "GeoTIFF: GDAL_NODATA `abc` is not a number");
    core::BlockGrid g;
    const auto m = core::BlockModel::new_regular(g, columnar::RecordBatch::from_columns({{"a", columnar::make_float64_array({1})}}));
    EXPECT_EQ(geotiff_tags_for_model(m, -9999.0, false).nodata, "-9999");
    // The text stays 0.1 even for float32 output; it is not the longer decimal of the value
    // rounded to float32.
    EXPECT_EQ(geotiff_tags_for_model(m, 0.1, true).nodata, "0.1");
    EXPECT_EQ(geotiff_tags_for_model(m, 0.1, false).nodata, "0.1");
    EXPECT_EQ(geotiff_tags_for_model(m, std::nan(""), false).nodata, "nan");
}

}  // namespace
}  // namespace orvanta::io

namespace orvanta::io {
namespace {

// A float32 raster written by the codec itself: bands side by side or apart, in strips or tiles,
// georeferenced from the top row down or from the bottom row up, deflated or stored as they are.
struct Float32Layout {
    // `deflate` and `strip_rows` have defaults, so a test can list only what it varies.
    // `strip_rows` has no effect when `tiled` is set, as tiles are fixed at 16 x 16.
    bool separate, tiled, bottom_up, deflate = true;
    std::uint32_t strip_rows = 5;
};

// Builds one buffer per strip or tile and hands it to libtiff in file order. `samples` must hold
// width * height * bands values, band after band, with the first image row first whatever the
// orientation; a null `nodata` leaves that tag out. Returns `path` so that the call can be nested.
std::string write_float32_tiff(const std::string& path, const Float32Layout& l, std::uint32_t width, std::uint32_t height,
                               std::uint16_t bands, const std::vector<float>& samples, const char* nodata) {
    static const TIFFFieldInfo fields[] = {
        {33550, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScale")},
        {33922, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepoint")},
        {34264, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTransformation")},
        {42113, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
    };
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // The georeferencing and nodata tags are not built into libtiff, so they are registered on
    // this handle before they are set; otherwise setting them would fail. The double tags are
    // declared to take a count argument, the text tag is not, which is why the calls below differ.
    TIFFMergeFieldInfo(t, fields, 4);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bands);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.strip_rows);
    }
    if (l.bottom_up) {
        // Row-major 4 x 4 matrix: x = 2 * column + 100 and y = 3 * row + 500. As y grows with the
        // row, image row 0 is the southernmost.
        const double m[16] = {2, 0, 0, 100, 0, 3, 0, 500, 0, 0, 1, 0, 0, 0, 0, 1};
        TIFFSetField(t, 34264, 16, m);
    } else {
        // Pixel (0, 0) is tied to x 100, y 500. With this pair of tags y falls by 3 per row, so
        // image row 0 is the northernmost.
        const double scale[3] = {2, 3, 1}, tie[6] = {0, 0, 0, 100, 500, 0};
        TIFFSetField(t, 33550, 3, scale);
        TIFFSetField(t, 33922, 6, tie);
    }
    if (nodata) TIFFSetField(t, 42113, nodata);
    // samples[(b * height + y) * width + x]: band b of image row y, column x.
    auto sample = [&](std::uint32_t b, std::uint32_t y, std::uint32_t x) { return samples[(std::size_t(b) * height + y) * width + x]; };
    // A strip is handled as a chunk as wide as the image, so one set of loops serves strips and
    // tiles. Separate bands give one plane per band with one sample per pixel; otherwise a single
    // plane holds all the bands of a pixel together.
    const std::uint32_t cw = l.tiled ? 16 : width, ch = l.tiled ? 16 : l.strip_rows;
    const std::uint32_t planes = l.separate ? bands : 1, per_pixel = l.separate ? 1 : bands;
    // Counts on through columns, rows and planes, which is TIFF's own chunk order. For 37 x 29
    // pixels there are 3 * 2 = 6 tiles or 6 strips of 5 rows per plane, so band 1 of a separate
    // layout starts at chunk 6.
    std::uint32_t chunk = 0;
    for (std::uint32_t p = 0; p < planes; ++p)
        for (std::uint32_t y0 = 0; y0 < height; y0 += ch)
            for (std::uint32_t x0 = 0; x0 < width; x0 += cw, ++chunk) {
                // Tiles are stored at full size even where they reach past the image, but the last
                // strip is cut to the rows left: with 29 rows in strips of 5 it holds 4.
                const std::uint32_t rows = l.tiled ? ch : std::min(ch, height - y0);
                std::vector<float> buf(std::size_t(cw) * rows * per_pixel, 0.0f);
                // The extra bounds stop at the image edge and leave the zeros of the buffer as
                // padding. Tile column 2 of a 37-pixel row starts at 32 and has only 5 real
                // pixels. Zero is no nodata value here, so padding that leaked into a column would
                // show as a wrong value.
                for (std::uint32_t r = 0; r < rows && y0 + r < height; ++r)
                    for (std::uint32_t x = 0; x < cw && x0 + x < width; ++x)
                        for (std::uint32_t k = 0; k < per_pixel; ++k)
                            buf[(std::size_t(r) * cw + x) * per_pixel + k] = sample(l.separate ? p : k, y0 + r, x0 + x);
                const auto size = static_cast<tmsize_t>(buf.size() * sizeof(float));
                if (l.tiled) TIFFWriteEncodedTile(t, chunk, buf.data(), size);
                else TIFFWriteEncodedStrip(t, chunk, buf.data(), size);
            }
    TIFFClose(t);
    return path;
}

// How many values of the model read back from write_float32_tiff's file differ from `samples` (bit for
// bit, NaNs quieted) or in being null.
std::size_t wrong_float32_values(const core::BlockModel& m, const std::vector<float>& samples, std::uint32_t width,
                                 std::uint32_t height, std::uint16_t bands, bool bottom_up, const char* nodata) {
    // One cell can add 2, once for its null flag and once for its bits, so the result is a measure
    // of failure and only 0 means equal. A column of another type gives `SIZE_MAX`, because its
    // values cannot be read as floats.
    std::size_t wrong = 0;
    for (std::uint32_t b = 0; b < bands; ++b) {
        const auto& a = *m.attributes().column(b);
        if (a.type.id != columnar::TypeId::Float32) return SIZE_MAX;
        for (std::uint32_t j = 0; j < height; ++j)
            for (std::uint32_t i = 0; i < width; ++i) {
                // Model rows count from the south. A top-down raster is therefore flipped: with 29
                // rows, model row 0 is image row 28. A bottom-up raster keeps its order.
                const std::uint32_t y = bottom_up ? j : height - 1 - j;
                const float v = samples[(std::size_t(b) * height + y) * width + i];
                const auto cell = static_cast<std::int64_t>(j) * width + i;
                std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
                // Setting the top mantissa bit makes a NaN quiet and keeps its payload: 0x7F800001
                // becomes 0x7FC00001.
                if (std::isnan(v)) bits |= 0x00400000u;
                wrong += a.is_null(cell) != (std::isnan(v) || (nodata && v == -7.0f));
                // Null cells are compared too, so the value stored beneath a null must still be
                // the nodata value or the quieted NaN.
                wrong += std::bit_cast<std::uint32_t>(a.values<float>()[cell]) != bits;
            }
    }
    return wrong;
}

// Float32 rasters are decoded straight into their columns: every layout lands in model row order, a
// NaN of any payload and the nodata value are null, and a signalling NaN's bits come out quiet, as
// they always did through float64.
TEST(GeoTiff, Float32BandsOfEveryLayout) {
    TempDir dir;
    // Neither side is a multiple of the 16-pixel tile, and 29 is no multiple of the 5-row strip,
    // so each layout has partly filled chunks at its edges.
    const std::uint32_t width = 37, height = 29;
    const std::uint16_t bands = 3;
    std::vector<float> samples(std::size_t(width) * height * bands);
    // The values run from 0 to 249.75 in steps of 0.25, so none of them is -7 or NaN until the
    // special samples are put in.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) * 0.25f;
    samples[5] = std::bit_cast<float>(0x7F800001u);  // signalling
    samples[36] = std::bit_cast<float>(0xFF800005u);  // signalling, last of its row
    samples[40] = std::bit_cast<float>(0xFFC01234u);
    samples[77] = -7.0f;
    // With 37 * 29 = 1073 samples per band, index 2000 lies in band 1, at row 25, column 2. The
    // nodata value is thus tested beyond the first band as well.
    samples[2000] = -7.0f;
    for (const bool separate : {false, true})
        for (const bool tiled : {false, true})
            for (const bool bottom_up : {false, true})
                for (const bool deflate : {true, false})
                    for (const char* nodata : {static_cast<const char*>(nullptr), "-7"}) {
                        const Float32Layout l{separate, tiled, bottom_up, deflate};
                        const auto path = write_float32_tiff(dir.file("f.tif"), l, width, height, bands, samples, nodata);
                        // 32 files are read at both thread counts. The one-thread result guards
                        // against an error that only the parallel path would hide or cause.
                        for (const int threads : {1, 8}) {
                            const auto m = tbb::task_arena(threads).execute([&] { return read_geotiff_file(path, std::nullopt); });
                            ASSERT_EQ(m.attributes().num_columns(), bands);
                            EXPECT_EQ(wrong_float32_values(m, samples, width, height, bands, bottom_up, nodata), 0u) << separate << tiled << bottom_up << (nodata != nullptr) << l.deflate << threads;
                        }
                    }
}

// Strips of hundreds of kilobytes, stored or deflated, of values that hardly compress: one band or
// two side by side, NaNs and the nodata value among them.
TEST(GeoTiff, LargeFloat32Strips) {
    TempDir dir;
    const std::uint32_t width = 2000, height = 45;
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    for (const std::uint16_t bands : {1, 2})
        for (const bool deflate : {true, false}) {
            std::vector<float> samples(std::size_t(width) * height * bands);
            for (auto& v : samples) v = uniform(rng);
            samples[3] = std::bit_cast<float>(0x7F800001u);
            samples[width - 1] = std::bit_cast<float>(0xFF800005u);
            // Row 30 lies in the second strip (rows 20 to 39), while the two NaNs are in the
            // first. A 20-row strip takes 160,000 bytes for one band and 320,000 for two; the last
            // strip has only 5 rows.
            samples[width * 30 + 17] = -7.0f;
            const Float32Layout l{false, false, false, deflate, 20};
            const auto path = write_float32_tiff(dir.file("big.tif"), l, width, height, bands, samples, "-7");
            for (const int threads : {1, 8}) {
                const auto m = tbb::task_arena(threads).execute([&] { return read_geotiff_file(path, std::nullopt); });
                EXPECT_EQ(wrong_float32_values(m, samples, width, height, bands, false, "-7"), 0u)
                    << bands << deflate << threads;
            }
        }
}

// A file cut short by another program after it was opened is an error of the read, wherever the cut
// falls (header, strips, directory), in every decoding path and on any number of threads.
TEST(GeoTiff, AFileCutShortWhileReadIsAnError) {
    TempDir dir;
    const std::uint32_t width = 2000, height = 45;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
    std::vector<float> samples(std::size_t(width) * height);
    for (auto& v : samples) v = uniform(rng);
    // Three files for three ways of decoding: deflated float32, stored float32, and a deflated
    // float64 model from the project's own writer.
    std::vector<std::string> files;
    for (const bool deflate : {true, false}) {
        const auto path = dir.file(deflate ? "deflate.tif" : "plain.tif");
        write_float32_tiff(path, Float32Layout{false, false, false, deflate, 20}, width, height, 1, samples, "-7");
        files.push_back(path);
    }
    files.push_back(dir.file("model.tif"));
    write_geotiff_file(files.back(), model_of({{"a", columnar::make_float64_array(ramp(500 * 300))}}, 0, {500, 300, 1}),
                       -9999);
    for (const auto& path : files) {
        const std::string bytes = testing::slurp(path);
        const auto copy = dir.file("cut.tif");
        // Cuts to nothing, shortly after the header, in the middle, and by a single byte at the
        // end.
        for (const std::size_t cut : {std::size_t{0}, std::size_t{100}, bytes.size() / 2, bytes.size() - 1})
            for (const int threads : {1, 8}) {
                // The order matters: the copy is restored to full length, opened, and only then
                // cut. Cutting before opening would test an ordinary short file, which is a
                // different error.
                dir.write("cut.tif", bytes);
                const InputFile file(copy);
                std::filesystem::resize_file(copy, cut);
                const FileFormatError e = error_of([&] {
                    // TBB passes an exception thrown inside the arena on to the caller, so
                    // `error_of` sees it even if a worker thread met the cut first.
                    tbb::task_arena(threads).execute([&] { read_geotiff_input(copy, file, std::nullopt); });
                });
                EXPECT_EQ(e.kind(), FileFormatError::Kind::Io) << path << " " << cut;
                EXPECT_EQ(e.display(), "the file changed while it was read") << path << " " << cut;
            }
    }
}

}  // namespace
}  // namespace orvanta::io
