/*
 * Checks the GeoPackage blob encoder and decoder against bytes put together by hand. The u32 and
 * f64 helpers build numbers in either byte order, and the tests join them into headers and WKB
 * bodies, which are compared with encoded blobs or passed to the decoder. Having their own byte
 * writing, the tests do not depend on the encoder being right.
 */
#include "orvanta/io/gis/geopackage.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using core::Vec3;
using testing::error_of;

// Low byte first when little; otherwise the same bytes are placed from the end, so u32(1, false)
// is 00 00 00 01.
std::string u32(std::uint32_t v, bool little = true) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(little ? k : 3 - k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}
std::string f64(double d, bool little = true) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    std::string s(8, '\0');
    for (int k = 0; k < 8; ++k) s[static_cast<std::size_t>(little ? k : 7 - k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return s;
}
// The length 4 is passed because the literal contains a zero byte, at which the string would
// otherwise end. Flag 0x01 means little-endian numbers and no envelope.
const std::string kHeader = std::string("GP\0\x01", 4) + u32(4326);

std::string decode_error(std::string_view blob) { return error_of([&] { decode_geopackage_geometry(blob); }).display(); }

TEST(GeoPackageBlob, EncodedLayouts) {
    const std::string point = encode_point_blob({1, 2, 3}, 4326);
    EXPECT_EQ(point, kHeader + "\x01" + u32(1001) + f64(1) + f64(2) + f64(3));
    const std::vector<Vec3> line{{0, 0, 5}, {1, 2, 6}};
    const std::vector<std::span<const Vec3>> one{line};
    const std::string l = encode_feature_geometry_blob(one, false, 7);
    // 56 bytes of header with envelope, 9 for the outer byte order, type and count, 9 more for the
    // one line and 2 x 24 for its vertices.
    ASSERT_EQ(l.size(), 122u);
    EXPECT_EQ(l[3], '\x05');
    // The envelope holds minimum and maximum by axis: x 0 to 1, y 0 to 2, z 5 to 6.
    EXPECT_EQ(l.substr(8, 48), f64(0) + f64(1) + f64(0) + f64(2) + f64(5) + f64(6));
    const std::vector<Vec3> cw{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    const std::vector<std::span<const Vec3>> ring{cw};
    const std::string poly = encode_feature_geometry_blob(ring, true, 7);
    // The 4 vertices are written as 5 positions, the first repeated: 56 + 9 + 9 + 4 + 5 x 24 =
    // 198.
    ASSERT_EQ(poly.size(), 198u);
    const DecodedGeometry g = decode_geopackage_geometry(poly);
    EXPECT_EQ(g.kind, 6u);
    ASSERT_EQ(g.parts.size(), 1u);
    // The clockwise ring was turned counter-clockwise by the encoder, and the decoder dropped the
    // repeated position again.
    EXPECT_EQ(g.parts[0].vertices, (std::vector<Vec3>{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}));
}

TEST(GeoPackageBlob, DecodesByteOrdersEnvelopesAndMarkers) {
    // Big-endian 2D point behind an envelope of code 1 (32 bytes).
    const std::string be = std::string("GP\0\x03", 4) + u32(0) + std::string(32, '\0') + std::string(1, '\0') +
                           u32(1, false) + f64(4, false) + f64(5, false);
    // The flag byte 0x03 carries envelope code 1, so the body starts at byte 40, after 8 + 32.
    // Without a stored z the point gets 0.
    const auto p = decode_geopackage_geometry(be);
    EXPECT_EQ(p.kind, 1u);
    EXPECT_EQ(p.parts[0].vertices[0], (Vec3{4, 5, 0}));
    // MultiPolygon ZM (3006) behind a code-4 envelope: z kept, m dropped, the closing repeat dropped.
    std::string zm = std::string("GP\0\x09", 4) + u32(0) + std::string(64, '\0') + "\x01" + u32(3006) + u32(1) + "\x01" +
                     u32(3003) + u32(1) + u32(4);
    for (const Vec3& v : std::vector<Vec3>{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {0, 0, 1}}) zm += f64(v[0]) + f64(v[1]) + f64(v[2]) + f64(9);
    // The 9 written after each z is the m value; were it not consumed, the following vertices
    // would be shifted.
    const auto mp = decode_geopackage_geometry(zm);
    EXPECT_EQ(mp.kind, 6u);
    ASSERT_EQ(mp.parts.size(), 1u);
    EXPECT_TRUE(mp.parts[0].closed);
    EXPECT_EQ(mp.parts[0].vertices, (std::vector<Vec3>{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}));
    // NaN in x and y marks an empty point: the kind is reported but there is no part.
    const auto empty = decode_geopackage_geometry(kHeader + "\x01" + u32(1) + f64(NAN) + f64(NAN));
    EXPECT_EQ(empty.kind, 1u);
    EXPECT_TRUE(empty.parts.empty());
}

TEST(GeoPackageBlob, Refusals) {
    // The literals are split after \x01 because the letters a, b and c are hex digits and would be
    // taken into the escape. A bare header has a valid start but no body, and so counts as
    // truncated. Flag 0x0A gives envelope code 5, one past the last valid one. The line that
    // claims 1000000 positions but holds 2 fails at the third.
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string("GP\0\x01" "abc", 7), "GeoPackage: not a GeoPackage geometry"},
        {std::string("XP\0\x01" "abcd", 8), "GeoPackage: not a GeoPackage geometry"},
        {kHeader, "GeoPackage: geometry is truncated"},
        {std::string("GP\0\x21", 4) + u32(0) + "\x01", "GeoPackage: extended geometry types are not supported"},
        {std::string("GP\0\x0A", 4) + u32(0) + "\x01", "GeoPackage: invalid envelope code"},
        {kHeader + "\x02", "GeoPackage: invalid WKB byte order"},
        {kHeader + "\x01" + u32(7) + u32(0), "GeoPackage: WKB geometry type 7 is not supported"},
        {kHeader + "\x01" + u32(0x80000007u), "GeoPackage: WKB geometry type 2147483655 is not supported"},
        {kHeader + "\x01" + u32(6) + u32(1) + "\x01" + u32(2), "GeoPackage: multi-geometry member of the wrong type"},
        {kHeader + "\x01" + u32(2) + u32(1000000) + f64(0) + f64(0) + f64(1) + f64(1), "GeoPackage: geometry is truncated"},
    };
    for (const auto& [blob, message] : cases) EXPECT_EQ(decode_error(blob), message);
    // Members nested a million deep are refused at the first member's type, not by recursion.
    std::string nested = kHeader;
    // Each level is a MultiPolygon claiming one member, which would have to be a Polygon but is
    // another MultiPolygon.
    for (int i = 0; i < 1000000; ++i) nested += "\x01" + u32(6) + u32(1);
    EXPECT_EQ(decode_error(nested), "GeoPackage: multi-geometry member of the wrong type");
}

}  // namespace
}  // namespace orvanta::io
