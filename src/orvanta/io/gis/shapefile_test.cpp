/*
 * Checks the dBASE and shapefile readers and writers against exact bytes as well as by reading
 * back what was written. The small helpers decode integers and doubles at fixed offsets, turn a
 * column into texts, and build tables without columns or raw attribute files the writer would not
 * produce. The dBASE tests work on strings in memory; the shapefile tests write a set of files
 * into a temporary directory, then patch or replace single files of that set before reading it
 * again. Later steps of a test often depend on the files left by earlier ones, so their order
 * matters.
 */
#include "orvanta/io/gis/shapefile.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/core/work_limit.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/gis/dbase.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using columnar::TypeId;
using core::Vec3;
using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Each byte goes through unsigned char first, since a plain char of 0x80 or more could be negative
// and would set all the higher bits of v. The bytes 00 00 27 0A give 0x270A, which is 9994. The
// caller must make sure that four bytes exist at `at`.
std::int32_t be32(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
    return static_cast<std::int32_t>(v);
}
// Starts from the last byte, which is the most significant here, so the same shift loop serves.
// Shapefiles mix both orders: record numbers and lengths are big-endian, shape types
// little-endian.
std::int32_t le32(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
    return static_cast<std::int32_t>(v);
}
// Copies the eight bytes in the machine's own order, so it matches the little-endian doubles of
// the file on a little-endian host. Going through memcpy avoids an unaligned read.
double shapefile_f64(const std::string& d, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, d.data() + at, 8);
    return std::bit_cast<double>(v);
}

// The row count is passed explicitly because there is no column to take it from; the point and
// polyline containers here get one row per point or feature.
columnar::RecordBatch no_columns(std::int64_t rows) {
    return columnar::RecordBatch::make(std::make_shared<const columnar::Schema>(), {}, rows);
}

// Nulls become the word "null", so one comparison covers both values and validity; a text cell
// holding that very word would look the same.
std::vector<std::string> shapefile_texts(const columnar::RecordBatch& t, std::size_t c) {
    const auto col = t.column(c);
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < col->length; ++i) out.push_back(col->is_null(i) ? "null" : columnar::value_text(*col, i));
    return out;
}

// Covers the field descriptors, the exact record bytes and the way back. The column widths come
// from the widest cell: `n` needs 3 bytes for "1.5" and "-20", and `s` needs 2 because "é" is two
// bytes in UTF-8.
TEST(Dbase, WrittenFieldsAndCells) {
    const auto table = columnar::RecordBatch::from_columns(
        {{"n", columnar::make_float64_optional_array({1.5, -20.0, std::nullopt})},
         {"i", columnar::make_int64_array({7, 12, 0})},
         {"b", columnar::make_bool_optional_array({true, false, std::nullopt})},
         {"s", columnar::make_utf8_optional_array({"é", "a", std::nullopt})},
         {"f", columnar::make_float64_array({0.1 + 0.2, NAN, -0.0})}});
    const std::string d = write_dbase_table(table);
    // Each of the five fields has a 32-byte descriptor, after a 32-byte file header and before one
    // terminator byte, so records start at 193. A record is a flag byte plus the widths, 28 bytes,
    // and one end byte closes the file.
    const std::size_t header = 32 * 5 + 33;
    ASSERT_EQ(d.size(), header + 3 * (1 + 3 + 2 + 1 + 2 + 19) + 1);
    // Length and decimal count per field.
    const std::vector<std::tuple<char, int, int>> want{{'N', 3, 1}, {'N', 2, 0}, {'L', 1, 0}, {'C', 2, 0}, {'N', 19, 15}};
    for (std::size_t f = 0; f < 5; ++f) {
        // Within a descriptor, byte 11 holds the type, byte 16 the length and byte 17 the decimal
        // count. For `f` the count stays at 15 although the cell itself shows 17 decimals.
        EXPECT_EQ(d[32 + 32 * f + 11], std::get<0>(want[f]));
        EXPECT_EQ(d[32 + 32 * f + 16], std::get<1>(want[f]));
        EXPECT_EQ(d[32 + 32 * f + 17], std::get<2>(want[f]));
    }
    // Numbers are right-aligned and texts left-aligned, as " 7" and "a " show. In the second
    // record NaN is written as 19 blanks, just like a null number.
    EXPECT_EQ(d.substr(header, 28), " 1.5 7Té0.30000000000000004");
    EXPECT_EQ(d.substr(header + 28, 28), " -2012Fa " + std::string(19, ' '));
    // A null logical is "?", not a blank that GIS tools read as false.
    EXPECT_EQ(d.substr(header + 56, 28), "     0?" + std::string(19, ' ') + "-0");
    EXPECT_EQ(d.back(), '\x1A');

    const auto back = read_dbase_table(d, default_missing_values());
    EXPECT_EQ(shapefile_texts(back, 0), (std::vector<std::string>{"1.5", "-20.0", "null"}));
    EXPECT_EQ(shapefile_texts(back, 2), (std::vector<std::string>{"true", "false", "null"}));
    EXPECT_EQ(shapefile_texts(back, 3), (std::vector<std::string>{"é", "a", "null"}));

    // Without fields a record is only its flag byte: 33 header bytes, two records and the end
    // byte. The row count still survives the round trip.
    const std::string empty = write_dbase_table(no_columns(2));
    EXPECT_EQ(empty.size(), 33u + 2 + 1);
    EXPECT_EQ(read_dbase_table(empty, {}).num_rows(), 2);
}

// Column names are limited to 10 ASCII bytes and cells to 254 bytes. The name of exactly 10
// letters marks the accepted side of the limit, and 1e300 fails because it is written out in full
// digits.
TEST(Dbase, WriterRefusals) {
    auto message = [](std::string name, columnar::ArrayPtr col) {
        return error_of([&] { write_dbase_table(columnar::RecordBatch::from_columns({{name, col}})); }).display();
    };
    EXPECT_EQ(message("abcdefghijk", columnar::make_float64_array({1})),
              "shapefile: column name `abcdefghijk` must be ASCII of at most 10 bytes");
    EXPECT_EQ(message("é", columnar::make_float64_array({1})), "shapefile: column name `é` must be ASCII of at most 10 bytes");
    EXPECT_NO_THROW(write_dbase_table(columnar::RecordBatch::from_columns({{"abcdefghij", columnar::make_float64_array({1})}})));
    EXPECT_EQ(message("big", columnar::make_float64_array({1e300})), "shapefile: column `big` has values over 254 bytes");
    EXPECT_TRUE(message("u", columnar::make_fixed_width_array<std::int32_t>(columnar::date32(), {1}))
                    .starts_with("shapefile: column `u` has unsupported type "));
}

// Builds a file with one field, named " nm " to show that names are trimmed. The header is 65
// bytes: 32 for the file, 32 for the descriptor and the 0x0D terminator. `cells` must already
// contain the flag byte of each record, and `records` is not checked against it, which lets a test
// declare a false count.
std::string dbf_with(std::string_view type, std::string_view cells, std::uint32_t records, std::size_t length) {
    std::string d(32, '\0');
    d[0] = 3;
    std::memcpy(&d[4], &records, 4);
    const std::uint16_t header = 65, record = static_cast<std::uint16_t>(1 + length);
    std::memcpy(&d[8], &header, 2);
    std::memcpy(&d[10], &record, 2);
    std::string desc(32, '\0');
    std::memcpy(desc.data(), " nm ", 4);
    desc[11] = type[0];
    desc[16] = static_cast<char>(length);
    return d + desc + "\x0D" + std::string(cells) + "\x1A";
}

TEST(Dbase, ReadingCellsByType) {
    // Each literal is one record of a flag byte and six cell bytes. The record flagged "*" still
    // gives a row, "1,5" becomes null instead of an error, and -999 is null because it is among
    // the default missing values.
    const auto n = read_dbase_table(dbf_with("N", "* 12.50" " 1,5   " "  -999 " "       ", 4, 6), default_missing_values());
    EXPECT_EQ(n.field(0).name, "nm");
    EXPECT_EQ(shapefile_texts(n, 0), (std::vector<std::string>{"12.5", "null", "null", "null"}));
    // Missing values are matched before the logical letters: "N/A" is null although it starts with
    // N, while a lone "N" is false.
    const auto l = read_dbase_table(dbf_with("L", " yes" " ?  " " N/A" " N  ", 4, 3), default_missing_values());
    EXPECT_EQ(shapefile_texts(l, 0), (std::vector<std::string>{"true", "null", "null", "false"}));
    const auto c = read_dbase_table(dbf_with("C", " -99.0" " x    ", 2, 5), default_missing_values());
    EXPECT_EQ(shapefile_texts(c, 0), (std::vector<std::string>{"null", "x"}));
    EXPECT_EQ(error_of([&] { read_dbase_table(dbf_with("I", " 1", 1, 1), {}); }).display(), "shapefile: binary field type `I`");
    // A record count far beyond the data is refused before anything is sized by it.
    EXPECT_EQ(error_of([&] { read_dbase_table(dbf_with("C", " 1", 0xFFFFFFFF, 1), {}); }).display(),
              "shapefile: attribute file is truncated");
    EXPECT_EQ(error_of([&] { read_dbase_table("short", {}); }).display(), "shapefile: file is truncated");
}

// Zero-length fields cost no bytes per record: 2000 of them over 100,000 one-byte records would be
// 200 million cells from a 164 kB file; the cells are weighed against memory before any is built.
TEST(Dbase, CellsBeyondMemoryAreRefused) {
    const std::uint32_t rows = 100'000;
    // 32 * 2000 + 33 is 64,033, which still fits the 16-bit header length. A record length of 1
    // leaves room for the flag byte only.
    const std::uint16_t fields = 2000, header = 32 * fields + 33, record = 1;
    std::string d(32, '\0');
    d[0] = 3;
    std::memcpy(&d[4], &rows, 4);
    std::memcpy(&d[8], &header, 2);
    std::memcpy(&d[10], &record, 2);
    for (int f = 0; f < fields; ++f) {
        std::string desc(32, '\0');
        const std::string name = "f" + std::to_string(f);
        std::memcpy(desc.data(), name.data(), name.size());
        desc[11] = 'C';
        d += desc;
    }
    d += '\x0D';
    d += std::string(rows, ' ');
    core::limit_physical_memory(std::uint64_t{1} << 30);
    const std::string message = error_of([&] { read_dbase_table(d, {}); }).display();
    // The limit is lifted before the check and the second read, so that neither this read nor a
    // following test runs under 1 GiB.
    core::limit_physical_memory(UINT64_MAX);
    EXPECT_EQ(message, "shapefile: attribute table too large for the available memory");
    // The same layout with few rows is read: zero-length fields give null cells.
    std::memcpy(&d[4], "\x02\0\0\0", 4);
    // Only the record count was changed, so 99,998 bytes follow the two records and there is no
    // end byte; the reader accepts both.
    const auto small = read_dbase_table(d, {});
    EXPECT_EQ(small.num_rows(), 2);
    EXPECT_EQ(small.num_columns(), fields);
    EXPECT_TRUE(small.column(0)->is_null(1));
}

TEST(Shapefile, PointRecordsAndIndex) {
    TempDir dir;
    const auto path = dir.file("p.shp");
    auto points = core::PointSet::make({{1, 2, 3}}, no_columns(1));
    points.crs = "EPSG:32633";
    write_shapefile_points(path, points);
    const std::string shp = slurp(path), shx = slurp(dir.file("p.shx"));
    // A 100-byte file header, an 8-byte record header and 36 bytes of content: the shape type and
    // four doubles X, Y, Z and M.
    ASSERT_EQ(shp.size(), 100u + 8 + 36);
    EXPECT_EQ(be32(shp, 0), 9994);
    // Lengths and offsets are counted in 16-bit words, so 144 bytes are stored as 72, the 36
    // content bytes as 18, and the record's start at byte 100 as 50 in the index.
    EXPECT_EQ(be32(shp, 24), static_cast<std::int32_t>(shp.size() / 2));
    EXPECT_EQ(le32(shp, 32), 11);
    EXPECT_EQ(be32(shp, 100), 1);
    EXPECT_EQ(be32(shp, 104), 18);
    EXPECT_EQ(le32(shp, 108), 11);
    EXPECT_EQ(shapefile_f64(shp, 112), 1.0);
    EXPECT_EQ(shapefile_f64(shp, 128), 3.0);
    EXPECT_EQ(shapefile_f64(shp, 136), 0.0);
    EXPECT_EQ(be32(shx, 100), 50);
    EXPECT_EQ(be32(shx, 104), 18);
    EXPECT_EQ(slurp(dir.file("p.cpg")), "UTF-8");
    EXPECT_TRUE(slurp(dir.file("p.prj")).starts_with("PROJCS[\"WGS_1984_UTM_Zone_33N\",GEOGCS["));
    EXPECT_EQ(std::get<core::PointSet>(read_shapefile_file(path, {})).crs, "EPSG:32633");

    // Without a CRS a stale .prj goes.
    write_shapefile_points(path, core::PointSet::make({}, no_columns(0)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("p.prj")));
    EXPECT_EQ(slurp(path).size(), 100u);
    const auto back = std::get<core::PointSet>(read_shapefile_file(dir.file("p"), {}));
    EXPECT_EQ(back.coords().size(), 0u);
    EXPECT_FALSE(back.crs);
}

TEST(Shapefile, RingsAreWoundOuterClockwise) {
    TempDir dir;
    const auto path = dir.file("poly.shp");
    // Counter-clockwise outer square holding a counter-clockwise smaller one.
    auto lines = core::Polylines::make({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {2, 2, 1}, {4, 2, 1}, {4, 4, 1}, {2, 4, 1}},
                                       {0, 4, 8}, {0, 2, 2}, {true, true}, no_columns(2));
    lines.crs = "  \n";
    write_shapefile_polylines(path, lines);
    const std::string shp = slurp(path);
    EXPECT_EQ(le32(shp, 32), 15);
    EXPECT_EQ(le32(shp, 108), 15);
    // The content starts at 108; the type, the box and the two counts take 44 bytes, and the two
    // part indices take 8. The hole begins at point 5, not 4, because the file repeats the first
    // point of a ring at its end.
    const std::size_t pts = 108 + 44 + 8;
    EXPECT_EQ(shapefile_f64(shp, pts), 0.0);
    EXPECT_EQ(shapefile_f64(shp, pts + 8), 10.0);  // (0,10) first: the outer ring reversed to clockwise
    EXPECT_EQ(shapefile_f64(shp, pts + 16 * 5), 2.0);
    EXPECT_EQ(shapefile_f64(shp, pts + 16 * 5 + 8), 2.0);  // the hole kept counter-clockwise

    const auto back = std::get<core::Polylines>(read_shapefile_file(path, {}));
    // The repeated closing points are dropped again, so the offsets equal those written, and the
    // shape without parts comes back as an empty feature.
    EXPECT_EQ(back.part_offsets(), (std::vector<std::uint32_t>{0, 4, 8}));
    EXPECT_EQ(back.feature_offsets(), (std::vector<std::uint32_t>{0, 2, 2}));
    EXPECT_EQ(back.vertices()[4][2], 1.0);
    EXPECT_FALSE(back.crs);  // a .prj of white space only

    // The open and the closed part belong to different features, yet the write is refused, since
    // one file holds a single shape type.
    auto mixed = core::Polylines::make({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 2, 5}, {0, 1, 2},
                                       {false, true}, no_columns(2));
    EXPECT_EQ(error_of([&] { write_shapefile_polylines(path, mixed); }).display(),
              "shapefile: parts mix open and closed; split by `closed`");
}

TEST(Shapefile, AttributesReadInTheCodePageOfTheCpg) {
    TempDir dir;
    const auto path = dir.file("c.shp");
    write_shapefile_points(path, core::PointSet::make({{0, 0, 0}}, no_columns(1)));
    // One text cell "café" in Latin-1 bytes, under a field name with a Latin-1 letter.
    std::string dbf = write_dbase_table(columnar::RecordBatch::from_columns({{"nom", columnar::make_utf8_array({"cafe"})}}));
    // The bytes are patched after writing, as the writer refuses names that are not ASCII. Offset
    // 32 + 2 is the third letter of the name; the cell begins after the 65 header bytes and the
    // flag, so adding 3 reaches its last letter.
    dbf[32 + 2] = '\xE9';
    dbf[32 + 33 + 1 + 3] = '\xE9';
    dir.write("c.dbf", dbf);
    const struct {
        const char* cpg;
        const char* name;
        const char* text;
    } cases[] = {
        {"ISO-8859-1", "no\u00e9", "caf\u00e9"}, {"88591", "no\u00e9", "caf\u00e9"}, {"8859_1\r\n", "no\u00e9", "caf\u00e9"},
        {"1252", "no\u00e9", "caf\u00e9"}, {"ANSI 1252", "no\u00e9", "caf\u00e9"}, {"cp1252", "no\u00e9", "caf\u00e9"},
        {"UTF-8", "no\ufffd", "caf\ufffd"}, {"no such page", "no\ufffd", "caf\ufffd"},
    };
    for (const auto& c : cases) {
        dir.write("c.cpg", c.cpg);
        const auto back = std::get<core::PointSet>(read_shapefile_file(path, {}));
        EXPECT_EQ(back.attributes().field(0).name, c.name) << c.cpg;
        EXPECT_EQ(shapefile_texts(back.attributes(), 0), std::vector<std::string>{c.text}) << c.cpg;
    }
    // Without a .cpg the text is read as UTF-8, where a lone E9 byte is invalid and becomes
    // U+FFFD, just as with an unknown page name.
    std::filesystem::remove(dir.file("c.cpg"));
    EXPECT_EQ(shapefile_texts(std::get<core::PointSet>(read_shapefile_file(path, {})).attributes(), 0),
              std::vector<std::string>{"caf\ufffd"});
    // A multi-byte Windows code page.
    dbf[32 + 33 + 1 + 3] = 'a';
    // The two bytes 93 FA form one character in code page 932, so the four cell bytes "\x93\xfa"
    // "fa" decode to three characters.
    dbf.replace(32 + 33 + 1, 2, "\x93\xfa");
    dir.write("c.dbf", dbf);
    dir.write("c.cpg", "932");
    EXPECT_EQ(shapefile_texts(std::get<core::PointSet>(read_shapefile_file(path, {})).attributes(), 0),
              std::vector<std::string>{"\u65e5fa"});
}

TEST(Shapefile, ReaderRefusals) {
    TempDir dir;
    const auto path = dir.file("r.shp");
    write_shapefile_points(path, core::PointSet::make({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, no_columns(4)));
    const std::string shp = slurp(path);
    // This three-row table stays in place for the next cases, so their messages also show that
    // faults in the .shp are reported ahead of the row mismatch.
    dir.write("r.dbf", write_dbase_table(no_columns(3)));
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).display(), "shapefile: 4 shapes but 3 attribute rows");
    dir.write("r.shp", shp + "xy");
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).display(), "shapefile: file is truncated");
    std::string bad = shp;
    // Byte 3 is the low byte of the big-endian file code, so clearing it turns 9994 into 9984.
    bad[3] = 0;
    dir.write("r.shp", bad);
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).display(), "shapefile: not a shapefile");
    std::string patch = shp;
    // Byte 108 is the low byte of the first record's shape type; the type in the file header keeps
    // its value 11.
    patch[108] = 31;
    dir.write("r.shp", patch);
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).display(), "shapefile: MultiPatch shapes are not supported");
    patch[108] = 9;
    dir.write("r.shp", patch);
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).display(), "shapefile: shape type 9 is not supported");
    // The intact .shp is put back so that the absent .dbf is the only fault left, which is
    // reported as an operating-system error.
    std::filesystem::remove(dir.file("r.dbf"));
    dir.write("r.shp", shp);
    EXPECT_EQ(error_of([&] { read_shapefile_file(path, {}); }).kind(), FileFormatError::Kind::Io);
}

}  // namespace
}  // namespace orvanta::io
