/*
 * Checks how VTK XML text and binary data blocks become attributes, elements and numbers, mostly
 * through small documents built as strings in the test itself. Text helpers are tested first, then
 * whole documents, whose parsed form is handed with an element to the array functions. Refusals
 * are compared by their displayed message, so the wording of an error is part of what is fixed
 * here. Several tests set the document's memory figure by hand, to show that a size is refused
 * before the values are stored.
 */
#include "orvanta/io/vtk/document.hpp"

#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"
#include "orvanta/io/vtk/reader.hpp"

namespace orvanta::io::vtk {
namespace {

using testing::error_of;

// Runs `f` and gives the displayed text of the error it raises, so that a test can compare the
// whole message rather than the error's type.
std::string vtk_message(std::function<void()> f) { return error_of(f).display(); }

// Writes `v` lowest byte first, as the block headers below need. Bytes past the eighth are zeros,
// because shifting a 64-bit value by 64 or more is undefined; so `u64le(0, 16)` gives two zero
// header words at once.
std::string u64le(std::uint64_t v, unsigned width) {
    std::string out;
    for (unsigned k = 0; k < width; ++k) out.push_back(k < 8 ? static_cast<char>((v >> (8 * k)) & 0xFF) : '\0');
    return out;
}

// Makes one zlib stream. The buffer starts at the upper bound for the input's length, and
// `compress` writes the true length back into `size`, to which the text is then cut.
std::string zlib_of(std::string_view bytes) {
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    out.resize(size);
    return out;
}

// The extension is what follows the last dot of the file name, in lower case. A bare `.vtp` is
// refused as a name without an extension, and `archive.vtp.bak` because only its last part counts.
TEST(VtkFileKind, LastExtensionIgnoringCase) {
    EXPECT_EQ(vtk_file_kind("MODEL.VTU"), "vtu");
    EXPECT_EQ(vtk_file_kind("dir.vtp/model.Vti"), "vti");
    for (const char* bad : {"model.vtk", "model.vtpx", "model", "model.", ".vtp", "archive.vtp.bak", "a.vt"})
        EXPECT_EQ(vtk_message([&] { vtk_file_kind(bad); }),
                  std::string("VTK: ") + bad + ": files must be .vtp, .vtu, .vti, .vtr or .vts")
            << bad;
}

TEST(VtkText, AttributePattern) {
    // Covers single and double quotes, spaces around the equals sign, a name with colon, dot and
    // dash, and a repeated name. The unquoted `bad=oops` yields no attribute, which leaves six:
    // both `type` entries are kept and the lookup picks the first.
    const Attributes a = parse_attributes(" type='Float64' Name = \"a, &amp;, b\" x=\"&lt;&amp;lt;\" bad=oops "
                                          "ns:key.x-y=\"1\" type=\"Int8\" é\u00a0=\u2003\"u\"");
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(*get_attribute(a, "type"), "Float64");  // the first occurrence counts
    EXPECT_EQ(*get_attribute(a, "Name"), "a, &, b");
    // The value is `&lt;&amp;lt;`. Replacing `&lt;` first gives `<&amp;lt;`, and then `&amp;`
    // gives `<&lt;`. In the opposite order the second entity would be decoded twice, to `<<`.
    EXPECT_EQ(*get_attribute(a, "x"), "<&lt;");  // one pass per entity, in order
    EXPECT_EQ(*get_attribute(a, "ns:key.x-y"), "1");
    EXPECT_EQ(*get_attribute(a, "é"), "u");  // Unicode word and space classes
    EXPECT_EQ(get_attribute(a, "bad"), nullptr);
    // An unterminated value does not hide a later attribute.
    const Attributes b = parse_attributes("a=\"x b='y'");
    // The double quote after `a=` is never closed, so `a` is no attribute, and the scan still
    // finds `b` further on.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].first, "b");
}

// Elements are found by scanning the text, not by building a tree. The tag name must end where the
// searched name ends, so `PointDataX` is passed over, while a tab or a line break after the name
// is accepted.
TEST(VtkText, FindElements) {
    const std::string text =
        "<PointDataX a=\"1\"><PointData a=\"2\"/>"
        "<!-- <Piece/> --><Piece\tn=\"3\">body<Inner/></Piece><PointData\n>x</PointData>";
    const auto pd = find_elements(text, "PointData");
    ASSERT_EQ(pd.size(), 2u);
    EXPECT_EQ(*get_attribute(pd[0], "a"), "2");
    EXPECT_TRUE(pd[0].body.empty());
    EXPECT_EQ(pd[1].body, "x");
    const auto pieces = find_elements(text, "Piece");
    ASSERT_EQ(pieces.size(), 2u);  // the one in the comment counts
    // The body runs to the matching end tag and keeps nested tags as raw text, so that it can be
    // searched again with the same function.
    EXPECT_EQ(pieces[1].body, "body<Inner/>");
    EXPECT_EQ(vtk_message([] { find_elements("<Piece a=\"1\"", "Piece"); }), "VTK: unterminated <Piece>");
    EXPECT_EQ(vtk_message([] { find_elements("<Piece>text", "Piece"); }), "VTK: no </Piece>");
    // Text that stops right after the name has nothing to show that the name is complete, so it is
    // no element. In the case above, a space follows the name, and a tag has begun that must be
    // closed.
    EXPECT_TRUE(find_elements("text <Piece", "Piece").empty());
}

TEST(VtkText, CountAttribute) {
    // Leading plus signs and surrounding white space, Unicode spaces included, are accepted. The
    // largest value is 2^64 - 1, and a missing attribute reads as 0.
    for (auto [text, value] : {std::pair{"+5", 5ull}, {" 7 ", 7ull}, {"\u2003 12\n", 12ull}, {"18446744073709551615", ~0ull}})
        EXPECT_EQ(count_attribute(Attributes{{"offset", text}}, "offset"), value) << text;
    EXPECT_EQ(count_attribute(Attributes{}, "offset"), 0u);
    // The number of twenty digits here is 2^64, one past the largest count: it must be refused,
    // not wrapped to 0.
    for (const char* bad : {"-1", "1.5", "1 2", "  ", "", "18446744073709551616", "+"})
        EXPECT_EQ(vtk_message([&] { count_attribute(Attributes{{"offset", bad}}, "offset"); }),
                  "VTK: `offset` must be a count")
            << bad;
}

TEST(VtkText, Base64) {
    // `AAAA` is three zero bytes and `AQ==` a single 1, with the line break between them skipped.
    EXPECT_EQ(decode_base64("AAAA\nAQ=="), std::string("\0\0\0\1", 4));
    // Separately padded texts decode to the concatenation; 1 to 3 trailing characters are dropped.
    EXPECT_EQ(decode_base64("AQ==Ag==AQI"), std::string("\1\2", 2));
    EXPECT_EQ(decode_base64("AAECAw== \t"), std::string("\0\1\2\3", 4));
    EXPECT_EQ(vtk_message([] { decode_base64("AA*A"); }), "VTK: invalid base64");
}

TEST(VtkDocument, HeaderAttributes) {
    // The byte order is compared with its case, so `bigendian` does not count as `BigEndian` and
    // the document stays little-endian. The header words are 4 bytes wide when no type is given.
    const std::string lower = "<VTKFile byte_order=\"bigendian\">";
    EXPECT_FALSE(parse_vtk_document(lower).big_endian);
    EXPECT_EQ(parse_vtk_document(lower).header_width, 4u);
    const std::string big = "<VTKFile byte_order=\"BigEndian\" header_type=\"UInt64\" compressor=\"\">";
    EXPECT_TRUE(parse_vtk_document(big).big_endian);
    EXPECT_EQ(parse_vtk_document(big).header_width, 8u);
    EXPECT_FALSE(parse_vtk_document(big).compressed);
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile header_type=\"UInt16\">"); }),
              "VTK: header_type UInt16 is not supported");
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile compressor=\"vtkLZ4DataCompressor\">"); }),
              "VTK: compressor vtkLZ4DataCompressor is not supported");
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile type=\"x\""); }), "VTK: no VTKFile element");
    // The byte 0xff cannot occur in UTF-8. The same byte passes in the next case because it lies
    // after the `_` of the appended section.
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile>\xff"); }), "VTK: XML is not UTF-8");
    // Only the XML part must be text.
    EXPECT_NO_THROW(parse_vtk_document("<VTKFile><AppendedData encoding=\"raw\">_\xff\xfe"));
}

TEST(VtkDocument, DataBlocks) {
    VtkDocument doc;
    doc.header_width = 8;
    // An uncompressed block is a byte count followed by that many bytes. The count is 8, so the
    // four letters after `h` belong to whatever follows the block.
    EXPECT_EQ(decode_data_block(doc, u64le(8, 8) + "abcdefghijkl"), "abcdefgh");
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, u64le(16, 8) + "abcdefghijkl"); }), "VTK: data block is truncated");
    // Three bytes are fewer than the 8-byte header itself, so this fails before a count can be
    // read.
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, "abc"); }), "VTK: data block is truncated");
    doc.compressed = true;
    // A compressed block starts with three words: the number of blocks, the size of a full block
    // and the size of the last one. With no blocks, nothing follows and the result is empty.
    EXPECT_EQ(decode_data_block(doc, u64le(0, 8) + u64le(0, 8) + u64le(0, 8)), "");
    const std::string a = zlib_of("first "), b = zlib_of("second");
    // Two blocks of 6 bytes each: the three leading words, one compressed size per block, then the
    // two zlib streams back to back. The header is therefore 5 words, or 40 bytes.
    const std::string two = u64le(2, 8) + u64le(6, 8) + u64le(6, 8) + u64le(a.size(), 8) + u64le(b.size(), 8) + a + b;
    EXPECT_EQ(decode_data_block(doc, two), "first second");
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, two.substr(0, two.size() - 1)); }), "VTK: data block is truncated");
    std::string broken = two;
    // Skips the 40 header bytes and the 2 bytes that open a zlib stream, so that the damage falls
    // in the compressed data. Only the start of the message is compared, as the rest comes from
    // zlib.
    broken[5 * 8 + 2] ^= 0x55;
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, broken); }).rfind("VTK: zlib: ", 0), 0u);
    // A count that would overflow the header size is a truncated block.
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, u64le(~0ull, 8) + u64le(0, 16)); }), "VTK: data block is truncated");
    // Inflated output is bounded by the free memory.
    doc.memory = 4;
    // The two blocks inflate to 12 bytes in all, more than the 4 allowed.
    EXPECT_EQ(vtk_message([&] { decode_data_block(doc, two); }), "VTK: zlib output exceeds the free memory");
}

TEST(VtkDocument, ValuesBoundedByTheFreeMemory) {
    // Every byte of an 8-bit array becomes an 8-byte value: a small file, or a small zlib stream, may
    // claim far more memory than it occupies.
    const std::string zeros(4096, '\0');
    const std::string z = zlib_of(zeros);
    // All three arrays are declared in one document, and the first two share the block at offset
    // 0. That block holds 4096 zero bytes, which are 4096 `UInt8` values or 512 `Float64` values.
    const std::string file =
        "<VTKFile header_type=\"UInt64\" compressor=\"vtkZLibDataCompressor\">"
        "<DataArray type=\"UInt8\" format=\"appended\" offset=\"0\"/>"
        "<DataArray type=\"Float64\" format=\"appended\" offset=\"0\"/>"
        "<DataArray type=\"Float64\" format=\"ascii\">1 2 3 4 5</DataArray><AppendedData encoding=\"raw\">_" +
        u64le(1, 8) + u64le(4096, 8) + u64le(4096, 8) + u64le(z.size(), 8) + z;
    // 4096 bytes and 4096 doubles do not fit in 20000 bytes; 4096 bytes read as 512 doubles do.
    VtkDocument doc = parse_vtk_document(file, 20000);
    const auto arrays = find_elements(doc.xml_text, "DataArray");
    EXPECT_EQ(vtk_message([&] { data_array_values(doc, arrays[0]); }), "VTK: zlib output exceeds the free memory");
    EXPECT_EQ(data_array_values(doc, arrays[1]).size(), 512u);
    // Five values take 5 * 8 = 40 bytes as doubles. A limit of 32 refuses them and a limit of
    // exactly 40 lets them through.
    doc.memory = 32;
    EXPECT_EQ(vtk_message([&] { data_array_values(doc, arrays[2]); }), "VTK: array values do not fit in the free memory");
    doc.memory = 40;
    EXPECT_EQ(data_array_values(doc, arrays[2]).size(), 5u);
    // One value short: 4096 values need 8 * 4096 bytes.
    doc.memory = 8 * 4095;
    EXPECT_EQ(vtk_message([&] { convert_binary_values(doc, zeros, "UInt8"); }),
              "VTK: array values do not fit in the free memory");
}

TEST(VtkDocument, ArraysLongerThanExpectedAreNotInflated) {
    // 64 MiB of zeros in 64 KiB of zlib, for an array that should hold one value: it is refused
    // within the free memory given, far below the inflated size.
    const std::string z = zlib_of(std::string(std::size_t{64} << 20, '\0'));
    // Builds a file whose block header states `declared_block` bytes, whatever the stream really
    // inflates to, so that a header which tells the truth and one which does not can be tried on
    // the same stream.
    const auto file = [&](std::uint64_t declared_block) {
        return "<VTKFile type=\"UnstructuredGrid\" header_type=\"UInt64\" compressor=\"vtkZLibDataCompressor\">"
               "<UnstructuredGrid><Piece NumberOfPoints=\"1\"><Points><DataArray type=\"Float64\" "
               "NumberOfComponents=\"3\">0 0 0</DataArray></Points><PointData><DataArray type=\"Float64\" Name=\"g\" "
               "format=\"appended\" offset=\"0\"/></PointData></Piece></UnstructuredGrid>"
               "<AppendedData encoding=\"raw\">_" +
               u64le(1, 8) + u64le(declared_block, 8) + u64le(declared_block, 8) + u64le(z.size(), 8) + z;
    };
    // Reads with 16 MiB of memory, a quarter of what the stream inflates to.
    const auto read = [](const std::string& bytes) {
        read_vtk_bytes(bytes, "f.vtu", "vtu", false, default_missing_values(), std::uint64_t{16} << 20);
    };
    // The block's header tells its size.
    EXPECT_EQ(vtk_message([&] { read(file(std::uint64_t{64} << 20)); }), "VTK: array `g` has 8388608 values, expected 1");
    // A header that understates it still stops the inflating at the expected size.
    EXPECT_EQ(vtk_message([&] { read(file(8)); }).rfind("VTK: array `g` has ", 0), 0u);
    // Only what the reader expects is kept; the count is still the array's.
    const std::string bytes = file(std::uint64_t{64} << 20);
    VtkDocument doc = parse_vtk_document(bytes, std::uint64_t{16} << 20);
    // Element 1 is `g`, since element 0 holds the coordinates. The limit of 3 bounds what is
    // stored, not what is counted.
    const ArrayData data = array_data(doc, find_elements(doc.xml_text, "DataArray")[1], 3);
    EXPECT_EQ(data.count, 8388608u);
    EXPECT_EQ(data.kept(), 3u);
}

TEST(VtkDocument, BinaryValues) {
    VtkDocument doc;
    doc.big_endian = true;
    // Read highest byte first, 0xfffe is -2 in 16 bits; read the other way it would be -257.
    EXPECT_EQ(convert_binary_values(doc, "\xff\xfe", "Int16"), std::vector<double>{-2.0});
    doc.big_endian = false;
    // 2^64 - 1 has no exact double, and the nearest one is 2^64.
    EXPECT_EQ(convert_binary_values(doc, std::string(8, '\xff'), "UInt64"), std::vector<double>{18446744073709551616.0});
    EXPECT_EQ(convert_binary_values(doc, "\x80\x01\x02", "Int8"), (std::vector<double>{-128, 1, 2}));
    const float f = 0.1f;
    std::string bytes(reinterpret_cast<const char*>(&f), 4);
    // A trailing part of a value is ignored: five bytes give one `Float32`. Its value is the float
    // 0.1 widened to double, which differs from the double 0.1.
    EXPECT_EQ(convert_binary_values(doc, bytes + "x", "Float32"), std::vector<double>{static_cast<double>(f)});
}

TEST(VtkDocument, AsciiValues) {
    // Space, tab, carriage return, line feed and form feed separate numbers. A vertical tab does
    // not, so `1\v2` is refused as one word.
    const auto v = parse_ascii_values(" 1\t-2.5e1\r\nNaN\fInf ");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[1], -25.0);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], INFINITY);
    EXPECT_EQ(vtk_message([] { parse_ascii_values("1\v2"); }), "VTK: `1\v2` is not a number");
    // Text values are read as doubles whatever the declared type, so 1.5 survives in an `Int32`
    // array. Reading stops at the first nested tag, which leaves the 3 out.
    const std::string file = "<VTKFile><DataArray type=\"Int32\">1.5 2<Nested>3</Nested></DataArray>";
    const VtkDocument doc = parse_vtk_document(file);
    const auto arrays = find_elements(doc.xml_text, "DataArray");
    EXPECT_EQ(data_array_values(doc, arrays[0]), (std::vector<double>{1.5, 2}));
    // The missing type shows as an empty name, hence the two spaces in the message.
    XmlElement no_type{{{"format", "ascii"}}, "1"};
    EXPECT_EQ(vtk_message([&] { data_array_values(doc, no_type); }), "VTK: array type  is not supported");
    XmlElement odd{{{"type", "Float64"}, {"format", "hex"}}, "1"};
    EXPECT_EQ(vtk_message([&] { data_array_values(doc, odd); }), "VTK: format hex is not supported");
}

TEST(VtkDocument, AppendedBlocks) {
    // Lays out blocks at offsets 0, 40 and 100 of the raw data. The offset ` +40 ` also shows that
    // the attribute is read as a count, with its sign and spaces.
    const std::string xml = "<VTKFile header_type=\"UInt32\">"
                            "<DataArray type=\"UInt8\" format=\"appended\" offset=\"0\"/>"
                            "<DataArray type=\"UInt8\" format=\"appended\" offset=\" +40 \"/>"
                            "<DataArray type=\"UInt8\" format=\"appended\" offset=\"100\"/>";
    std::string data = u64le(3, 4) + "abc";
    data.resize(40, 'z');
    // The end tag is 15 bytes long and is the content of the second block. The section must end at
    // the last end tag, not at this one, or that block would be cut off.
    data += u64le(15, 4) + "</AppendedData>";  // the bytes of the end tag inside raw data
    data.resize(100, 'z');
    const std::string file = xml + "<AppendedData encoding=\"raw\">\n  _" + data + "\n</AppendedData></VTKFile>";
    const VtkDocument doc = parse_vtk_document(file);
    // The offsets of the arrays, followed by the end of the data: 100 bytes and the line break
    // before the end tag make 101.
    EXPECT_EQ(doc.appended_offsets, (std::vector<std::uint64_t>{0, 40, 100, 101}));
    const auto arrays = find_elements(doc.xml_text, "DataArray");
    EXPECT_EQ(data_array_values(doc, arrays[0]), (std::vector<double>{'a', 'b', 'c'}));
    EXPECT_EQ(data_array_values(doc, arrays[1]).size(), 15u);
    // Only one byte lies between offset 100 and the end, too few for the 4-byte header.
    EXPECT_EQ(vtk_message([&] { data_array_values(doc, arrays[2]); }), "VTK: data block is truncated");
    // An offset at the end mark, or without any appended section.
    const std::string at_end = xml.substr(0, xml.size() - 0) + "<AppendedData>_abc";
    // The section holds 3 bytes, so offset 100 lies past its end; this is told apart from a block
    // that starts inside and is cut short.
    const VtkDocument short_doc = parse_vtk_document(at_end);
    EXPECT_EQ(vtk_message([&] { data_array_values(short_doc, find_elements(short_doc.xml_text, "DataArray")[2]); }),
              "VTK: appended offset outside the data");
    const VtkDocument none = parse_vtk_document(xml);
    EXPECT_EQ(vtk_message([&] { data_array_values(none, find_elements(none.xml_text, "DataArray")[0]); }),
              "VTK: appended offset outside the data");
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile><AppendedData encoding=\"raw\""); }),
              "VTK: unterminated <AppendedData>");
    EXPECT_EQ(vtk_message([] { parse_vtk_document("<VTKFile><AppendedData>abc"); }), "VTK: no `_` in AppendedData");
    EXPECT_EQ(vtk_message([] {
                  // The offsets are collected while the document is parsed, so a bad one is
                  // refused there, before its array is asked for.
                  parse_vtk_document("<VTKFile><DataArray format=\"appended\" offset=\"-1\"/><AppendedData>_");
              }),
              "VTK: `offset` must be a count");
}

TEST(VtkDocument, PointsAndNamedArrays) {
    // Coordinates are taken in threes whatever `NumberOfComponents` says: six values are two
    // points, of which the second is (3, 4, 5).
    const std::string file = "<VTKFile><Points><DataArray type=\"Float32\" NumberOfComponents=\"1\">0 1 2 3 4 5"
                             "</DataArray></Points><Cells><DataArray type=\"Int8\" Name=\"types\">5</DataArray></Cells>";
    const VtkDocument doc = parse_vtk_document(file);
    const XmlElement root{{}, doc.xml_text};
    const auto points = first_element(root, "Points");
    ASSERT_TRUE(points);
    EXPECT_EQ(read_points(doc, *points, 2)[1], (core::Vec3{3, 4, 5}));
    // The count must match exactly: three points need 9 values and the array has 6.
    EXPECT_EQ(vtk_message([&] { read_points(doc, *points, 3); }), "VTK: 6 point coordinates, expected 9");
    const auto cells = first_element(root, "Cells");
    EXPECT_EQ(data_array_values(doc, named_data_array(*cells, "types")), std::vector<double>{5});
    EXPECT_EQ(vtk_message([&] { named_data_array(*cells, "offsets"); }), "VTK: no `offsets` array");
}

}  // namespace
}  // namespace orvanta::io::vtk
