/*
 * Checks the SEG-Y writer and reader against fixed byte offsets, against each other and against
 * files built byte by byte. Models go out through write_segy_file, and header fields are looked up
 * at absolute positions before read_segy_file brings the cube back; segy_bytes builds the other
 * inputs, such as little-endian, gapped or damaged files. Two rules run through the tests: a trace
 * stores its samples from the top cell down while the model counts layers from the bottom, and
 * cells without a value come back as null. Refused input is judged by its message or error kind,
 * so a change of wording shows up here.
 */
#include "orvanta/io/segy.hpp"

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <tuple>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

// The three cell sizes differ, so swapped axes show up in a comparison. The large northing limits
// how finely a 32-bit coordinate can be stored: 7000000 times 100 is 7e8 and fits, times 1000 is
// 7e9 and does not.
core::BlockGrid grid_of(std::array<std::uint64_t, 3> count, double azimuth = 0) {
    core::BlockGrid g;
    g.origin = {200000, 7000000, -100};
    g.size = {25, 12.5, 10};
    g.count = count;
    g.rotation = {azimuth, 0, 0};
    return g;
}

// `at` counts from 0. Each char goes through unsigned char first, since a signed char of 0xFF
// would otherwise widen to all ones and spoil the bytes already gathered.
std::uint32_t segy_be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}
// The result is unsigned; callers that expect a signed header field cast it themselves, so the
// bytes FF 9C give 65436 here and -100 after the cast.
std::uint16_t be16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

TEST(Segy, WriterLayoutAndRoundTrip) {
    TempDir dir;
    const auto g = grid_of({3, 2, 4}, 30);
    std::vector<double> v(24);
    for (int i = 0; i < 24; ++i) v[i] = i * 1.5;
    // A masked model: cell 5 is absent, and the value at cell 7 is null.
    std::vector<std::uint64_t> index;
    // These run parallel to `index` and not to the grid: with cell 5 left out there are 23
    // entries, and the null of cell 7 sits at position 6.
    std::vector<double> held;
    std::vector<bool> valid;
    for (std::uint64_t c = 0; c < 24; ++c)
        if (c != 5) {
            index.push_back(c);
            held.push_back(v[c]);
            valid.push_back(c != 7);
        }
    // The batch has one row for each listed cell, 23 in all, while the grid still spans 24.
    auto m = core::BlockModel::new_masked(
        g, index, columnar::RecordBatch::from_columns({{"au", columnar::make_float64_array(held, &valid)}}));
    m.crs = "EPSG:32633";
    const auto path = dir.file("cube.sgy");
    // Absent and null cells are both written as -1, which cannot collide with real values because
    // those run from 0 to 34.5.
    write_segy_file(path, m, "au", -1);
    const auto bytes = slurp(path);
    // The grid has 3 x 2 cell columns, hence 6 traces, each with a 240-byte header and 4 samples
    // of 4 bytes: 3600 + 6 * 256 = 5136 bytes.
    ASSERT_EQ(bytes.size(), 3600u + 6 * (240 + 16));
    // Card 1 is "C 1 ORVANTA ..." in EBCDIC, card 40 "C40 END ...".
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xC3);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x40);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0xF1);
    // Cards are 80 bytes long, so card 40 starts at 3120 and the next byte is the 4 of its number.
    EXPECT_EQ(static_cast<unsigned char>(bytes[39 * 80 + 1]), 0xF4);
    EXPECT_EQ(be16(bytes, 3216), 10000);  // 10 m cells
    EXPECT_EQ(be16(bytes, 3220), 4);
    EXPECT_EQ(be16(bytes, 3224), 5);
    EXPECT_EQ(be16(bytes, 3500), 0x0100);
    // Second trace: inline 1, crossline 2, coordinates scaled by -100 (centres near 7000000).
    const std::size_t t2 = 3600 + 256;
    // Positions here count from 0, so 188 is what the reader's options, which count from 1, would
    // call byte 189. The second trace has crossline 2 and still inline 1: crosslines change
    // fastest in the written file.
    EXPECT_EQ(segy_be32(bytes, t2 + 188), 1u);
    EXPECT_EQ(segy_be32(bytes, t2 + 192), 2u);
    EXPECT_EQ(static_cast<std::int16_t>(be16(bytes, t2 + 70)), -100);
    // Top cell centre at z = -100 + 35 = -65: delay 65, scalar 1.
    EXPECT_EQ(be16(bytes, t2 + 108), 65);
    EXPECT_EQ(be16(bytes, t2 + 214), 1);

    SegyReadOptions options;
    options.column = "au";
    // Reading turns the fill value back into nulls. The file cannot tell an absent cell from a
    // null one, so cells 5 and 7 look alike in the result, which covers all 24 cells.
    options.nodata = -1;
    const auto back = read_segy_file(path, options);
    EXPECT_EQ(back.grid().count, g.count);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(back.grid().origin[k], g.origin[k], 0.01) << k;
        // Centres are stored to 0.01 (scalar -100); over two or three cells that moves sizes and angle a little.
        EXPECT_NEAR(back.grid().size[k], g.size[k], 0.01) << k;
    }
    // Rounding two neighbouring centres by 0.005 in opposite directions, over the 12.5 between
    // crosslines, turns the axis by about 0.046 degrees, just inside the tolerance.
    EXPECT_NEAR(back.grid().rotation[0], 30, 0.05);
    const auto& col = *back.attributes().column(0);
    EXPECT_EQ(col.type.id, columnar::TypeId::Float32);
    for (std::int64_t c = 0; c < 24; ++c) {
        EXPECT_EQ(col.is_valid(c), c != 5 && c != 7) << c;
        if (col.is_valid(c)) {
            // Exact equality holds because multiples of 1.5 up to 34.5 lose nothing when the
            // doubles become 4-byte samples.
            EXPECT_EQ(col.values<float>()[c], static_cast<float>(v[c]));
        }
    }
}

// Models that cannot be stored must be refused before a file appears. The refused cases share one
// path, so the successful write has to stay last: any earlier one would make the existence checks
// fail.
TEST(Segy, WriterChecks) {
    TempDir dir;
    const auto path = dir.file("never.sgy");
    auto model = [](core::BlockGrid g, columnar::ArrayPtr c) {
        return core::BlockModel::new_regular(g, columnar::RecordBatch::from_columns({{"a", c}}));
    };
    auto ones = [](std::uint64_t n) { return columnar::make_float64_array(std::vector<double>(n, 1)); };
    // One trace of two samples, with its top centre 15 above the origin at the default cell
    // height.
    auto tall = grid_of({1, 1, 2});
    struct Case {
        core::BlockGrid grid;
        // Null means that only a part of the message is compared, because the full text varies
        // with the cell height.
        const char* message;
    };
    std::vector<Case> cases;
    // In thousandths these heights are 0.5, 1.5 and 70000. The last is whole but larger than a
    // 16-bit field can hold, and is refused in the same words.
    for (double dz : {0.0005, 0.0015, 70.0}) {
        auto g = tall;
        g.size[2] = dz;
        cases.push_back({g, nullptr});
    }
    auto dipped = tall;
    // Only the first of the three angles is the azimuth, so a turn in the third must be refused
    // and not silently dropped.
    dipped.rotation = {0, 0, 5};
    cases.push_back({dipped, "SEG-Y: only an azimuth rotation can be written"});
    auto odd = tall;
    // The top centre is the origin plus one and a half cells: 0.123456 + 15 = 15.123456, with more
    // decimals than a 16-bit delay and its scalar can carry.
    odd.origin[2] = 0.123456;
    cases.push_back({odd, "SEG-Y: the top cell center, z = 15.123456, cannot be stored exactly as a delay"});
    for (const auto& c : cases) {
        const auto e = error_of([&] { write_segy_file(path, model(c.grid, ones(2)), "a", 0); });
        if (c.message) EXPECT_STREQ(e.what(), c.message);
        else EXPECT_NE(std::string(e.what()).find("is not a whole number of thousandths"), std::string::npos) << e.what();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    const auto text = core::BlockModel::new_regular(
        tall, columnar::RecordBatch::from_columns({{"s", columnar::make_utf8_array({"x", "y"})}}));
    EXPECT_STREQ(error_of([&] { write_segy_file(path, text, "s", 0); }).what(), "column `s` is not numeric");
    EXPECT_STREQ(error_of([&] { write_segy_file(path, text, "t", 0); }).what(), "SEG-Y: the model has no column `t`");
    // One more than the largest count a 16-bit field holds.
    auto deep = grid_of({1, 1, 65536});
    EXPECT_STREQ(error_of([&] { write_segy_file(path, model(deep, ones(65536)), "a", 0); }).what(),
                 "SEG-Y: SEG-Y revision 1 holds at most 65535 samples");
    EXPECT_FALSE(std::filesystem::exists(path));
    auto g25 = tall;
    g25.size[2] = 2.5;
    g25.origin[2] = -6.25;  // top centre -2.5: value 25, scalar -10
    // Layers count from the bottom, so `true` is the lower cell. Boolean columns are accepted and
    // written as 1 and 0.
    write_segy_file(path, model(g25, columnar::make_bool_array({true, false})), "a", 0);
    const auto bytes = slurp(path);
    // A height of 2.5 is 2500 thousandths.
    EXPECT_EQ(be16(bytes, 3216), 2500);
    EXPECT_EQ(be16(bytes, 3600 + 108), 25);
    EXPECT_EQ(static_cast<std::int16_t>(be16(bytes, 3600 + 214)), -10);
    // The first sample follows the two headers: 3600 + 240 = 3840. It holds the upper cell,
    // `false`, and the lower one comes 4 bytes later.
    EXPECT_EQ(std::bit_cast<float>(segy_be32(bytes, 3840)), 0.0f);  // top cell first
    EXPECT_EQ(std::bit_cast<float>(segy_be32(bytes, 3844)), 1.0f);
}

// A positive scalar multiplies the stored value and a negative one divides it, and the pair must
// give the number back exactly.
TEST(Segy, ScaledIntegers) {
    struct Case {
        double v;
        std::int16_t value, scalar;
    };
    // Worked through: 25 / 10 = 2.5, 1 / 10000 = 0.0001, 10000 * 10 = 100000 and -32767 * 10000 =
    // -327670000, so the cases reach the largest scalar in both directions.
    for (const Case c : {Case{5, 5, 1}, Case{2.5, 25, -10}, Case{0.0001, 1, -10000}, Case{100000, 10000, 10},
                         Case{-327670000, -32767, 10000}}) {
        const auto e = encode_scaled_i16(c.v);
        ASSERT_TRUE(e) << c.v;
        EXPECT_EQ(e->value, c.value) << c.v;
        EXPECT_EQ(e->scalar, c.scalar) << c.v;
    }
    // Dividing by at most 10000 leaves digits over here.
    EXPECT_FALSE(encode_scaled_i16(0.123456789));
    // With 16 bits and a scalar of 10000 the largest magnitude is about 3.3e8, well below this.
    EXPECT_FALSE(encode_scaled_i16(1e9));
    // A divided candidate must not round away what its scalar multiplies back: these would come back
    // as 0 and 20000.
    EXPECT_FALSE(encode_scaled_i16(1e-5));
    EXPECT_FALSE(encode_scaled_i16(20000.005));
}

TEST(Segy, SamplesAxesAndGeometry) {
    // The first byte holds the sign and the exponent 0x42 = 66, which means 16 to the power 66 -
    // 64, or 256. The fraction 0x76A000 / 2^24 is 0.46337890625, and 256 times that is 118.625.
    const std::uint8_t ibm[] = {0xC2, 0x76, 0xA0, 0x00};
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Big, 1, ibm), -118.625f);
    const std::uint8_t ibm_le[] = {0x00, 0xA0, 0x76, 0xC2};
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Little, 1, ibm_le), -118.625f);
    // The same two bytes serve three formats: as a signed 16-bit number they are -2, as an
    // unsigned one 65534, and the one-byte format looks at the first byte alone and gives -1.
    const std::uint8_t i16[] = {0xFF, 0xFE};
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Big, 3, i16), -2.0f);
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Big, 11, i16), 65534.0f);
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Big, 8, i16), -1.0f);
    // An 8-byte sample is narrowed to float, so the expected value is a float literal too.
    const std::uint8_t f64[] = {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
    EXPECT_EQ(decode_segy_sample(SegyByteOrder::Big, 6, f64), 3.14159265358979f);

    const auto axis = segy_line_axis({40, 10, 20, 20});
    EXPECT_EQ(axis.first, 10);
    EXPECT_EQ(axis.step, 10);
    EXPECT_EQ(axis.count, 4u);
    EXPECT_EQ(segy_line_axis({7}).count, 1u);

    // This is the binary header alone, so the format code at file offset 3224 is found at 24. A 5
    // in the second byte reads as 5 in big-endian order and as 1280 in little-endian order, which
    // settles the matter.
    std::array<std::uint8_t, 400> h{};
    h[25] = 5;
    EXPECT_EQ(detect_segy_byte_order(h), SegyByteOrder::Big);
    h[25] = 0;
    h[24] = 5;
    EXPECT_EQ(detect_segy_byte_order(h), SegyByteOrder::Little);
    // Read either way, 0xFF00 or 0x00FF, this is no known format, so neither order can be chosen.
    h[24] = 0xFF;
    EXPECT_EQ(detect_segy_byte_order(h), SegyByteOrder::Undecided);

    // Inline and crossline rise together in these traces, so nothing separates the step of one
    // from the step of the other.
    EXPECT_STREQ(error_of([] { fit_survey_geometry({{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}}); }).what(),
                 "SEG-Y: the traces lie on one diagonal line of the survey");
    EXPECT_STREQ(error_of([] { fit_survey_geometry({{0, 0, 5, 5}, {1, 0, 5, 5}}); }).what(),
                 "SEG-Y: the CDP coordinates do not change from line to line; check x_byte and y_byte");
    // One inline step moves by (1, 0) and one crossline step by (1, 1), which is 45 degrees apart.
    EXPECT_STREQ(error_of([] { fit_survey_geometry({{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 1, 1}}); }).what(),
                 "SEG-Y: the inline and crossline axes are not at right angles");
    const auto one_line = fit_survey_geometry({{0, 0, 0, 0}, {1, 0, 10, 0}});
    // The traces show a single step, (10, 0); the expected pair is that step turned by a quarter
    // to the left with its length kept. As -0.0 equals 0.0, the sign of the zero is not tested.
    EXPECT_EQ(one_line.c, (std::array<double, 2>{-0.0, 10}));
}

// A little SEG-Y file: traces (inline, crossline, x, y) with `ns` samples each, in either byte order.
std::string segy_bytes(bool little, std::uint16_t format, const std::vector<std::array<std::int32_t, 4>>& traces,
                       std::uint16_t ns, const std::vector<std::uint8_t>& sample_bytes) {
    // `sample_bytes` is appended unchanged to every trace: it must already be in the wanted byte
    // order, and its length is not compared with `ns`. Without traces the result is just the 3600
    // bytes of headers.
    std::string out(3600, '\0');
    // Writes the low `n` bytes of `v`, least significant first or last. The 4000 below is 0x0FA0:
    // stored as A0 0F in little-endian order and 0F A0 in big-endian order.
    auto put = [&](std::string& s, std::size_t at, std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k) s[at + (little ? k : n - 1 - k)] = static_cast<char>(v >> (8 * k));
    };
    put(out, 3216, 4000, 2);
    put(out, 3220, ns, 2);
    put(out, 3224, format, 2);
    for (const auto& t : traces) {
        std::string h(240, '\0');
        put(h, 108, 100, 2);
        put(h, 214, static_cast<std::uint16_t>(-10), 2);
        // A trace entry lists its line numbers before its coordinates, whereas the header has the
        // coordinates first, hence the order 2, 3, 0, 1.
        put(h, 180, static_cast<std::uint32_t>(t[2]), 4);
        put(h, 184, static_cast<std::uint32_t>(t[3]), 4);
        put(h, 188, static_cast<std::uint32_t>(t[0]), 4);
        put(h, 192, static_cast<std::uint32_t>(t[1]), 4);
        out += h;
        out.append(reinterpret_cast<const char*>(sample_bytes.data()), sample_bytes.size());
    }
    return out;
}

TEST(Segy, ReaderOnHandMadeFiles) {
    TempDir dir;
    // Little-endian IBM floats; inlines 10, 20, 40 (30 missing); the crossline axis runs clockwise
    // from the inline axis, so the inlines are reversed.
    const std::vector<std::uint8_t> ibm_le = {0x00, 0xA0, 0x76, 0xC2, 0x00, 0x00, 0x10, 0x41};
    const std::vector<std::array<std::int32_t, 4>> traces = {
        {10, 1, 0, 0}, {10, 2, 0, -50}, {20, 1, 100, 0}, {20, 2, 100, -50}, {40, 1, 300, 0}, {40, 2, 300, -50}};
    const auto path = dir.write("le.sgy", segy_bytes(true, 1, traces, 2, ibm_le));
    const auto m = read_segy_file(path, {});
    // Inline 30 has no trace but still takes its place on the axis, giving four lines and not
    // three.
    EXPECT_EQ(m.grid().count, (std::array<std::uint64_t, 3>{4, 2, 2}));
    EXPECT_NEAR(m.grid().size[0], 100, 1e-9);
    EXPECT_NEAR(m.grid().size[1], 50, 1e-9);
    EXPECT_EQ(m.grid().size[2], 4);
    // Delay 100 with scalar -10 is 10: the top cell centre sits at z = -10.
    EXPECT_DOUBLE_EQ(m.grid().origin[2] + m.grid().size[2] * 1.5, -10);
    // x falls along i and y falls along j. Both axes are reversed, which makes a half turn and not
    // a mirror image.
    EXPECT_NEAR(m.grid().rotation[0], 180, 1e-9);
    const auto& a = *m.attributes().column(0);
    EXPECT_EQ(m.attributes().field(0).name, "amplitude");
    // Reversed inlines: i = 0 is inline 40, i = 1 is the missing inline 30.
    EXPECT_EQ(a.values<float>()[0 + 4 * (0 + 2 * 1)], -118.625f);
    // A cell's position is i + nx * (j + ny * k). The second sample of a trace is the lower one,
    // so it lies at k = 0.
    EXPECT_EQ(a.values<float>()[0 + 4 * (0 + 2 * 0)], 1.0f);
    // Cell 1 belongs to the missing inline 30, so it is null although no nodata value was given.
    EXPECT_TRUE(a.is_null(1));
    EXPECT_TRUE(m.attributes().field(0).nullable);

    struct Case {
        std::string bytes;
        SegyReadOptions options;
        const char* message;
    };
    SegyReadOptions bad_byte;
    // A 4-byte number from byte 238 on would end at byte 241 of a 240-byte header.
    bad_byte.x_byte = 238;
    const std::vector<std::array<std::int32_t, 4>> twice = {{1, 1, 0, 0}, {2, 1, 10, 0}, {1, 1, 0, 0}};
    // Trace numbers in messages count from 1. The last two cases separate two limits: a cube of
    // 2000000001 lines each way is too large at once, while 100000 positions would fit in memory
    // but 3 * 256 = 768 is far below them, so the line numbers are taken as wrong.
    const Case cases[] = {
        {std::string(3600, '\0'), bad_byte,
         "SEG-Y: x_byte is 238; a 4-byte number starts at a byte from 1 to 237 of the 240-byte trace header"},
        {std::string(100, '\0'), {}, "SEG-Y: the file has 100 bytes, fewer than the 3600 of the SEG-Y headers"},
        {segy_bytes(false, 5, {}, 2, {}), {},
         "SEG-Y: the 0 bytes after the headers are not a whole number of traces of 2 samples of 4 bytes; the file "
         "is truncated or its binary header is wrong"},
        {segy_bytes(false, 7, {}, 2, {}), {},
         "SEG-Y: the sample format code (byte 3225) is invalid in both byte orders; this is not a SEG-Y file or its "
         "binary header is damaged"},
        {segy_bytes(false, 5, twice, 1, {0, 0, 0, 0}), {},
         "SEG-Y: traces 1 and 3 are both at inline 1, crossline 1; only post-stack cubes with one trace per "
         "position are read (set inline_byte and crossline_byte if the line numbers are elsewhere)"},
        {segy_bytes(false, 5, {{0, 0, 0, 0}, {1, 1, 1, 1}, {2000000000, 2000000000, 2, 2}}, 1, {0, 0, 0, 0}), {},
         "SEG-Y: the line numbers span a 2000000001 x 2000000001 x 1 cube, which does not fit in memory; check "
         "inline_byte and crossline_byte"},
        {segy_bytes(false, 5, {{1, 1, 0, 0}, {2, 1, 10, 0}, {100000, 1, 20, 0}}, 1, {0, 0, 0, 0}), {},
         "SEG-Y: the 3 traces fill fewer than 1 in 256 of the 100000 x 1 positions their line numbers span; check "
         "inline_byte and crossline_byte"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(error_of([&] { read_segy_file(dir.write("bad.sgy", c.bytes), c.options); }).what(), c.message);
    auto cut = segy_bytes(false, 5, {{1, 1, 0, 0}}, 2, {0, 0, 0, 0, 0, 0, 0, 0});
    // Seven of the eight sample bytes remain, so the trace is incomplete. The kind tells such a
    // malformed file from one that cannot be opened at all.
    cut.pop_back();
    EXPECT_EQ(error_of([&] { read_segy_file(dir.write("cut.sgy", cut), {}); }).kind(), FileFormatError::Kind::Segy);
    EXPECT_EQ(error_of([&] { read_segy_file(dir.file("none.sgy"), {}); }).kind(), FileFormatError::Kind::Io);
}

// Traces in no order, with gaps, over many runs of cells, or in line order over a full grid (read
// in one pass when the order holds throughout): each lands whole in its own cell column.
TEST(Segy, TracesLandInTheirCellsWhateverTheirOrder) {
    TempDir dir;
    // Traces shuffled, or inline by inline as files usually hold them (neighbouring traces are then read
    // at once), with gaps, in either byte order, with sample counts that are no multiple of four or of
    // eight. Short traces make blocks of whole rows of cells; long ones blocks of fewer cells than a row.
    // Full grids line by line either way, and such grids that break their order: two traces swapped, a
    // first trace whose coordinates suggest i runs the other way, a line number that jumps on the last
    // line.
    enum class Layout { Shuffled, Gaps, AlongCrosslines, AlongInlines, Swapped, FirstOff, LastLineOff };
    struct Case {
        std::int32_t nx, ny;
        std::uint16_t ns;
        Layout layout;
        bool little, x_reversed;
    };
    for (const Case& c : {Case{37, 23, 5, Layout::Shuffled, true, false}, Case{37, 23, 7, Layout::Gaps, false, false},
                          Case{11, 9, 20000, Layout::Shuffled, false, false}, Case{61, 3, 20001, Layout::Gaps, true, false},
                          Case{37, 23, 7, Layout::AlongCrosslines, false, false},
                          Case{37, 23, 19, Layout::AlongCrosslines, true, true},
                          Case{11, 9, 20001, Layout::AlongInlines, false, false},
                          Case{37, 23, 13, Layout::AlongInlines, true, true}, Case{1, 23, 9, Layout::AlongCrosslines, false, false},
                          Case{23, 1, 9, Layout::AlongInlines, false, false}, Case{37, 23, 7, Layout::Swapped, false, false},
                          Case{37, 23, 7, Layout::FirstOff, false, false}, Case{37, 23, 7, Layout::LastLineOff, true, false}}) {
        std::vector<std::array<std::int32_t, 2>> cells;
        // The outer loop runs over the slow axis: crosslines change fastest in the file except in
        // AlongInlines, where inlines do.
        const bool by_inline = c.layout != Layout::AlongInlines;
        for (std::int32_t a = 0; a < (by_inline ? c.nx : c.ny); ++a)
            for (std::int32_t b = 0; b < (by_inline ? c.ny : c.nx); ++b) {
                const std::int32_t i = by_inline ? a : b, j = by_inline ? b : a;
                // Traces on the border are kept whatever the pattern says; otherwise the line
                // numbers could span a smaller grid than nx by ny.
                const bool edge = i == 0 || j == 0 || i == c.nx - 1 || j == c.ny - 1;
                // Just the shuffled and gapped layouts leave holes, for example at (1, 5), where 7
                // + 15 = 22 is a multiple of 11. The others fill the grid.
                if (c.layout == Layout::Shuffled || c.layout == Layout::Gaps ? (i * 7 + j * 3) % 11 != 0 || edge : true)
                    cells.push_back({i, j});
            }
        // A fixed seed gives the same shuffle on each run with a given library.
        std::mt19937 rng(4);
        if (c.layout == Layout::Shuffled) std::shuffle(cells.begin(), cells.end(), rng);
        if (c.layout == Layout::Swapped) std::swap(cells[cells.size() / 2], cells[cells.size() / 2 + 5]);
        const std::uint16_t ns = c.ns;
        std::string bytes = segy_bytes(c.little, 5, {}, ns, {});
        const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny * ns;
        // NaN marks cells that no trace reaches; the comparison below expects null there.
        std::vector<float> expected(n, std::nanf(""));
        for (std::size_t t = 0; t < cells.size(); ++t) {
            const auto [i, j] = cells[t];
            std::int32_t x = c.x_reversed ? -10 * i : 10 * i, y = 10 * j, il = 100 + 2 * i;
            // The first trace belongs at (0, 0) but claims a place beyond the far end of both
            // axes. Its cell must not change, as its line numbers are still right.
            if (c.layout == Layout::FirstOff && t == 0) x = y = 600;
            // Inlines normally step by 2, so in the grid of 37 the last one becomes 174 where 172
            // was due, and one empty line opens before it.
            if (c.layout == Layout::LastLineOff && i == c.nx - 1) il += 2;
            // Builds a one-trace file with blank samples, which are then overwritten; its 3600
            // header bytes are cut off before the trace joins the others.
            std::string one = segy_bytes(c.little, 5, {{il, 7 + j, x, y}}, ns, std::vector<std::uint8_t>(4 * ns, 0));
            // With x falling along i, the inlines run against i.
            const std::int32_t ci = c.x_reversed ? c.nx - 1 - i : i;
            for (std::uint16_t k = 0; k < ns; ++k) {
                const float v = static_cast<float>(t) * 10 + k;
                const std::uint32_t w = std::bit_cast<std::uint32_t>(v);
                // The swap takes a little-endian host for granted, where `w` already has the byte
                // order of a little-endian file.
                const std::uint32_t stored = c.little ? w : __builtin_bswap32(w);
                std::memcpy(one.data() + 3600 + 240 + 4 * k, &stored, 4);
                // Sample 0 is the top cell and goes to the last layer, ns - 1.
                expected[static_cast<std::size_t>(ci + c.nx * j) + static_cast<std::size_t>(c.nx) * c.ny * (ns - 1 - k)] = v;
            }
            bytes += one.substr(3600);
        }
        const auto path = dir.write("cube.sgy", bytes);
        // The second run turns the value 23 into null. It occurs in each case, since trace 2 holds
        // 2 * 10 + 3 at sample 3 and the shortest trace has 5 samples.
        for (const std::optional<double> nodata : {std::optional<double>(), std::optional<double>(23.0)}) {
            SegyReadOptions options;
            options.nodata = nodata;
            // The arena caps the threads the reader can use, so one thread and eight must give the
            // same model.
            for (const int threads : {1, 8}) {
                const auto m = tbb::task_arena(threads).execute([&] { return read_segy_file(path, options); });
                const std::uint64_t nx = c.layout == Layout::LastLineOff ? c.nx + 1 : c.nx;
                ASSERT_EQ(m.grid().count, (std::array<std::uint64_t, 3>{nx, std::uint64_t(c.ny), std::uint64_t(ns)}));
                const auto& a = *m.attributes().column(0);
                // Mismatches are counted and asserted once, because the larger cubes have about
                // two million cells.
                std::size_t wrong = 0;
                for (std::uint64_t cell = 0; cell < nx * c.ny * ns; ++cell) {
                    // `rest` is j + ny * k, which does not depend on nx. The same `rest` therefore
                    // serves the grid that was read and `expected`, even when the read one is a
                    // line wider.
                    const std::uint64_t i = cell % nx, rest = cell / nx;
                    // The last line stands apart from the others, one empty line of cells between.
                    const float v = i >= std::uint64_t(c.nx) - (c.layout == Layout::LastLineOff)
                                        ? (i == nx - 1 ? expected[c.nx - 1 + c.nx * rest] : std::nanf(""))
                                        : expected[i + c.nx * rest];
                    if (std::isnan(v) || (nodata && v == *nodata)) wrong += !a.is_null(static_cast<std::int64_t>(cell));
                    else wrong += a.is_null(static_cast<std::int64_t>(cell)) || a.values<float>()[cell] != v;
                }
                EXPECT_EQ(wrong, 0u) << c.nx << " x " << c.ny << " x " << ns << " in layout " << int(c.layout) << " on "
                                     << threads << " threads";
            }
        }
    }
}

}  // namespace
}  // namespace orvanta::io
