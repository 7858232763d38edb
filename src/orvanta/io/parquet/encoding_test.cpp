/*
 * Exercises the value encodings, the Thrift headers and the schema code of the Parquet library
 * through their public functions. A typical test encodes, decodes and compares, then cuts the
 * bytes short or feeds hand-built ones and expects a ParquetError. The hand-built bytes pin the
 * wire layout itself, which a round trip cannot do: an encoder and a decoder that share a mistake
 * still agree. The tests share no state, and the random input comes from a fixed seed, so a
 * failure repeats.
 */
#include "orvanta/io/parquet/encoding.hpp"

#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "orvanta/io/parquet/arrow_schema.hpp"
#include "orvanta/io/parquet/error.hpp"
#include "orvanta/io/parquet/format.hpp"
#include "orvanta/io/parquet/schema.hpp"

namespace orvanta::io::parquet {
namespace {

// The elements are a tree flattened depth first: the root claims two children, the leaf x and the
// group s. Nothing follows s, so the refusal must name it. The second call drops the group and
// lowers the count to one, which shows that the group alone caused the refusal.
TEST(ReadSchema, GroupWithoutFieldsIsRefused) {
    SchemaElement root, group, leaf;
    root.name = "schema";
    root.num_children = 2;
    leaf.name = "x";
    leaf.type = PhysicalType::Double;
    leaf.repetition = Repetition::Optional;
    group.name = "s";
    group.repetition = Repetition::Optional;
    try {
        schema_for_read({root, leaf, group}, nullptr);
        ADD_FAILURE() << "an empty group was accepted";
    } catch (const ParquetError& e) {
        EXPECT_EQ(e.message(), "column s: a group without fields");
    }
    root.num_children = 1;
    EXPECT_EQ(schema_for_read({root, leaf}, nullptr).roots.size(), 1u);
}

TEST(RleHybrid, RoundTripsRunsAndLiteralsAtEveryWidth) {
    std::mt19937 rng(5);
    for (int width : {1, 2, 3, 7, 8, 13, 20, 32}) {
        // Shifting a 32-bit one by 32 is undefined, so the full width gets its mask written out.
        // For width 3 the other branch gives 8 - 1 = 7.
        const std::uint32_t max = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        std::vector<std::uint32_t> v;
        for (int block = 0; block < 40; ++block) {
            const std::uint32_t x = rng() & max;
            // Lengths of 1 to 30 fall on both sides of the eight values of a bit-packed group, so
            // repeated and mixed stretches also meet in the middle of a group.
            const int len = static_cast<int>(rng() % 30) + 1;
            const bool run = rng() % 2;
            for (int k = 0; k < len; ++k) v.push_back(run ? x : (rng() & max));
        }
        std::vector<std::uint8_t> bytes;
        rle_encode(v, width, bytes);
        std::vector<std::uint32_t> back(v.size());
        rle_decode(bytes.data(), bytes.size(), width, v.size(), max, back.data());
        EXPECT_EQ(back, v) << width;
    }
}

TEST(RleHybrid, RefusesShortDataAndValuesOutOfRange) {
    std::vector<std::uint32_t> v(100, 3);
    std::vector<std::uint8_t> bytes;
    rle_encode(v, 2, bytes);
    // One slot more than was encoded: a decoder that wrongly delivered a 101st value would fail
    // the check below instead of writing past the vector.
    std::vector<std::uint32_t> out(101);
    EXPECT_THROW(rle_decode(bytes.data(), bytes.size(), 2, 101, 3, out.data()), ParquetError);
    // The value 3 fits in two bits but exceeds the limit of 2 given here, so the limit has to be
    // tested apart from the width.
    EXPECT_THROW(rle_decode(bytes.data(), bytes.size(), 2, 100, 2, out.data()), ParquetError);
    // A literal run declaring far more groups than bytes present.
    const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x00};
    // The first four bytes are a varint of 28 one bits. Its low bit marks a bit-packed run and the
    // rest declares 2^27 - 1 groups, at width 8 about a gigabyte, while a single byte follows and
    // ten values are asked for.
    EXPECT_THROW(rle_decode(huge, sizeof huge, 8, 10, 255, out.data()), ParquetError);
}

TEST(RleHybrid, LastBitPackedRunReadsOnlyTheValuesAsked) {
    std::vector<std::uint32_t> out(5, 9);
    // One group of eight declared at width 0 (a constant column): no bytes follow.
    const std::uint8_t zero_width[] = {0x03};
    // The header 0x03 is (1 << 1) | 1, one bit-packed group. The output starts as nines, so the
    // zeros must really be written.
    rle_decode(zero_width, sizeof zero_width, 0, 5, 0, out.data());
    EXPECT_EQ(out, std::vector<std::uint32_t>(5, 0));
    // Width 3, five values 1..5 in two bytes of the three a full group takes; the padding past the
    // values is absent.
    const std::uint8_t short_group[] = {0x03, 0xD1, 0x58};
    // Values are packed from the lowest bit up: 1 + (2 << 3) + (3 << 6) + (4 << 9) + (5 << 12) =
    // 0x58D1, stored low byte first as D1 58. The five values take 15 bits, so two bytes are
    // enough.
    rle_decode(short_group, sizeof short_group, 3, 5, 7, out.data());
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    // Values that are asked for must be present.
    EXPECT_THROW(rle_decode(short_group, 2, 3, 5, 7, out.data()), ParquetError);
    // Padding values beyond the count are not range-checked; values inside it are.
    const std::uint8_t padded[] = {0x03, 0x01, 0xFF};
    rle_decode(padded, sizeof padded, 8, 1, 1, out.data());
    EXPECT_EQ(out[0], 1u);
    EXPECT_THROW(rle_decode(padded, sizeof padded, 8, 2, 1, out.data()), ParquetError);
}

TEST(DeltaBinaryPacked, RoundTripsWrappingDifferences) {
    // The step from lo to hi is 2^64 - 1, which wraps to -1 in 64 bits; adding -1 to lo wraps back
    // to hi. Differences must therefore be taken and undone in wrapping arithmetic.
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::vector<std::int64_t>> cases = {
        {},
        {42},
        {lo, hi, lo, 0, hi, -1},
        [] {
            std::vector<std::int64_t> v;
            // Steps of -997, broken by a jump of +16003 whenever i reaches a multiple of 17, so
            // the differences vary widely in size and sign.
            for (int i = 0; i < 1000; ++i) v.push_back(i * 3 - (i % 17) * 1000);
            return v;
        }(),
    };
    for (const auto& v : cases) {
        std::vector<std::uint8_t> bytes;
        delta_encode(v, 64, bytes);
        std::vector<std::int64_t> back(v.size());
        // The count of bytes consumed must match the encoded size, for the empty list too, because
        // a caller can find what follows the values only through it.
        EXPECT_EQ(delta_decode(bytes.data(), bytes.size(), 64, v.size(), back.data()), bytes.size());
        EXPECT_EQ(back, v);
    }
    const std::vector<std::int64_t> v32 = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, -5};
    std::vector<std::uint8_t> bytes;
    delta_encode(v32, 32, bytes);
    std::vector<std::int64_t> back(v32.size());
    delta_decode(bytes.data(), bytes.size(), 32, v32.size(), back.data());
    EXPECT_EQ(back, v32);
    EXPECT_THROW(delta_decode(bytes.data(), bytes.size() - 1, 32, v32.size(), back.data()), ParquetError);
}

TEST(ByteStreamSplit, InterleavesBytesByPosition) {
    const double v[2] = {1.0, -2.5};
    std::uint8_t split[16], back[16];
    byte_stream_split_encode(reinterpret_cast<const std::uint8_t*>(v), 2, 8, split);
    // Byte b of value i lands at b * count + i. Byte 7 of value 0 goes to 7 * 2 + 0 = 14, and the
    // same byte of value 1 goes to 15.
    EXPECT_EQ(split[14], reinterpret_cast<const std::uint8_t*>(v)[7]);
    EXPECT_EQ(split[15], reinterpret_cast<const std::uint8_t*>(v)[15]);
    byte_stream_split_decode(split, 2, 8, back);
    EXPECT_EQ(std::memcmp(back, v, 16), 0);
}

// Whole blocks of values take a vector path and the rest a scalar one: every count around the block
// sizes must split and join by byte position.
TEST(ByteStreamSplit, EveryCountAndWidthSplitsByPosition) {
    for (int width : {2, 3, 4, 8}) {
        for (std::size_t count : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 100}) {
            const std::size_t w = static_cast<std::size_t>(width);
            std::vector<std::uint8_t> values(count * w), split(count * w), back(count * w);
            // The factor 37 is odd, so the pattern repeats only after 256 bytes and neighbouring
            // bytes differ; a byte put in a nearby wrong place shows up.
            for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<std::uint8_t>(k * 37 + 11);
            byte_stream_split_encode(values.data(), count, width, split.data());
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t b = 0; b < w; ++b) ASSERT_EQ(split[b * count + i], values[i * w + b]) << width << " " << count;
            byte_stream_split_decode(split.data(), count, width, back.data());
            EXPECT_EQ(back, values) << width << " " << count;
        }
    }
}

TEST(PageHeader, RoundTripsAndRefusesDamage) {
    PageHeader h;
    h.type = PageType::DataPageV2;
    h.uncompressed_page_size = 1234;
    h.compressed_page_size = 99;
    h.data_page_v2 = DataPageHeaderV2{10, 2, 10, Encoding::ByteStreamSplit, 3, 0, true};
    std::vector<std::uint8_t> bytes;
    write_page_header(h, bytes);
    auto [back, used] = read_page_header(bytes.data(), bytes.size());
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(back.uncompressed_page_size, 1234);
    ASSERT_TRUE(back.data_page_v2);
    EXPECT_EQ(back.data_page_v2->num_nulls, 2);
    EXPECT_EQ(back.data_page_v2->encoding, Encoding::ByteStreamSplit);
    // The byte cut off is the Stop that closes the outer struct, so the header has all its members
    // but no end.
    EXPECT_THROW(read_page_header(bytes.data(), bytes.size() - 1), ParquetError);
    // Structs nested past the limit.
    std::vector<std::uint8_t> deep(200, 0x1C);
    // In the compact protocol 0x1C is a field header: id one higher than the last, type struct.
    // Each byte thus opens another struct inside the one before, 200 deep.
    EXPECT_THROW(read_page_header(deep.data(), deep.size()), ParquetError);
    // A string declaring more bytes than present.
    const std::uint8_t long_string[] = {0x18, 0xFF, 0xFF, 0xFF, 0x0F, 'a'};
    // 0x18 announces a string in field 1, and the varint after it gives a length of 2^25 - 1, with
    // one byte present.
    EXPECT_THROW(read_page_header(long_string, sizeof long_string), ParquetError);
}

TEST(ArrowSchemaEntry, RoundTripsTypesAndMetadata) {
    using namespace columnar;
    Schema s({Field("a", float64(), false, KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"unit", "m"}})),
              Field("t", timestamp(TimeUnit::Microsecond, "UTC")),
              Field("g", list(Field("item", struct_({Field("x", float64(), false), Field("n", utf8())})))),
              Field("d", decimal128(9, 2)), Field("b", fixed_size_binary(3)), Field("u", uint16())},
             KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"orvanta", "{}"}}));
    EXPECT_EQ(decode_arrow_schema(encode_arrow_schema(s)), s);
    EXPECT_THROW(decode_arrow_schema("////"), ParquetError);
    const std::string text = base64_decode(encode_arrow_schema(s));
    // Every truncation fails cleanly.
    for (std::size_t n = 0; n < text.size(); n += 7) {
        // A cut may decode or throw ParquetError; both pass. An exception of another type leaves
        // the loop and fails the test.
        try {
            decode_arrow_schema(base64_encode(text.substr(0, n)));
        } catch (const ParquetError&) {
        }
    }
}

// A small entry whose field tables each list the next one twice: read as a tree it would hold 2^60
// fields, so shared parts must not be decoded again and again.
TEST(ArrowSchemaEntry, RefusesPartsSharedIntoAHugeTree) {
    std::vector<std::uint8_t> b;
    auto u16 = [&](std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
    };
    u32(40);                                   // root: the message table
    for (std::uint16_t v : {16, 12, 0, 0, 4, 0, 0, 8}) u16(v);  // 4: field vtable (type tag, children)
    for (std::uint16_t v : {10, 12, 0, 4, 8, 0}) u16(v);        // 20: message vtable (header type, header)
    for (std::uint16_t v : {8, 8, 0, 4}) u16(v);                // 32: schema vtable (fields)
    u32(40 - 20), u32(1), u32(52 - 48);       // 40: message, a schema
    u32(52 - 32), u32(60 - 56);               // 52: schema
    u32(1), u32(68 - 64);                     // 60: its one field
    constexpr int kLevels = 60;
    for (int k = 0; k < kLevels; ++k) {
        const auto p = static_cast<std::uint32_t>(b.size());
        // A table starts with its distance back to its vtable, so p - 4 leads to the one at 4,
        // shared by all the fields. The children offset at p + 8 is 4 and points to the vector at
        // p + 12. Its entries at p + 16 and p + 20 hold 8 and 4, and both reach p + 24, where the
        // next field begins.
        u32(p - 4), u32(13), u32(4);           // a struct field and its children vector right after
        if (k + 1 < kLevels) u32(2), u32(8), u32(4);  // the next field, twice
        else u32(0);
    }
    // An Arrow message is framed by four 0xFF bytes and a 32-bit length; the length overwrites the
    // second half of these eight bytes.
    std::string bytes(8, '\xff');
    const auto n = static_cast<std::uint32_t>(b.size());
    std::memcpy(bytes.data() + 4, &n, 4);
    bytes.append(b.begin(), b.end());
    try {
        decode_arrow_schema(base64_encode(bytes));
        ADD_FAILURE() << "decoded";
    } catch (const ParquetError& e) {
        // what() carries the "Parquet error: " prefix that message() leaves out. Matching the
        // whole text shows that the limit on shared parts stopped the decoder and not some other
        // damage.
        EXPECT_STREQ(e.what(), "Parquet error: Arrow schema entry refers to its parts too many times");
    }
}

}  // namespace
}  // namespace orvanta::io::parquet
