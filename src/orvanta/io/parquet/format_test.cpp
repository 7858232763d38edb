/*
 * Checks that footers and page headers lacking a required member are refused with ParquetError
 * instead of being filled with defaults. The tests write Thrift fields by hand through
 * thrift::Writer, so that a chosen one can be left out, and pass the bytes to read_file_metadata,
 * read_page_header or, wrapped as a file on disk, FileReader::open. Where a complete form is read
 * first, it shows that the refusals come from the omission and not from the rest of the bytes.
 */
#include "orvanta/io/parquet/format.hpp"

#include <gtest/gtest.h>

#include "orvanta/core/test_util.hpp"
#include "orvanta/io/parquet/error.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet/thrift.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io::parquet {
namespace {

using thrift::Type;

// A footer of one required Float64 column "x" and no rows, leaving out the members named.
std::vector<std::uint8_t> footer_without(const std::vector<std::string>& left_out) {
    // The names are labels of this helper, not always Thrift names: "num_rows" is the file's count
    // and "group num_rows" the row group's. A misspelled label leaves nothing out.
    auto keep = [&](const char* name) { return std::find(left_out.begin(), left_out.end(), name) == left_out.end(); };
    std::vector<std::uint8_t> out;
    thrift::Writer w(out);
    w.begin_struct();
    if (keep("version")) w.field_i32(1, 2);
    if (keep("schema")) {
        // The list header announces two structs, so exactly two must follow: the root, then the
        // leaf.
        w.field_list(2, Type::Struct, 2);
        w.begin_struct();
        w.field_binary(4, "schema");
        // The root's num_children: the one leaf written next.
        w.field_i32(5, 1);
        w.end_struct();
        w.begin_struct();
        w.field_i32(1, static_cast<std::int32_t>(PhysicalType::Double));
        w.field_i32(3, 0);
        // Only the leaf can lose its name; the root keeps its own.
        if (keep("name")) w.field_binary(4, "x");
        w.end_struct();
    }
    if (keep("num_rows")) w.field_i64(3, 0);
    if (keep("row_groups")) {
        // One group is announced even without rows, since the members of a group can only be
        // missing from a group that exists.
        w.field_list(4, Type::Struct, 1);
        w.begin_struct();
        // Present but empty, which is enough here: read_file_metadata asks for the member, while
        // matching the count to the schema is left to FileReader.
        if (keep("columns")) w.field_list(1, Type::Struct, 0);
        if (keep("total_byte_size")) w.field_i64(2, 0);
        if (keep("group num_rows")) w.field_i64(3, 0);
        w.end_struct();
    }
    w.end_struct();
    return out;
}

TEST(ParquetFooter, EveryRequiredMemberIsNeeded) {
    const auto whole = footer_without({});
    // The root and "x".
    EXPECT_EQ(read_file_metadata(whole.data(), whole.size()).schema.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version", "FileMetaData lacks its required member version"},
        {"schema", "FileMetaData lacks its required member schema"},
        {"num_rows", "FileMetaData lacks its required member num_rows"},
        {"row_groups", "FileMetaData lacks its required member row_groups"},
        {"name", "SchemaElement lacks its required member name"},
        {"columns", "RowGroup lacks its required member columns"},
        {"total_byte_size", "RowGroup lacks its required member total_byte_size"},
        {"group num_rows", "RowGroup lacks its required member num_rows"},
    };
    for (const auto& [member, text] : cases) {
        const auto bytes = footer_without({member});
        // The whole message is compared, so a case passes only when the refusal names its own
        // member.
        EXPECT_EQ(core::testing::error_of([&] { read_file_metadata(bytes.data(), bytes.size()); }), "Parquet error: " + text)
            << member;
    }
    // A member of the right number but the wrong kind is not the member.
    std::vector<std::uint8_t> wrong;
    thrift::Writer w(wrong);
    w.begin_struct();
    w.field_i32(1, 2);
    w.field_i32(3, 5);  // num_rows as a 32-bit number
    w.end_struct();
    EXPECT_THROW(read_file_metadata(wrong.data(), wrong.size()), ParquetError);
}

TEST(ParquetFooter, FileWhoseFooterEndsBeforeItsRowsIsRefused) {
    // Before, such a footer read as a table of no rows.
    const testing::TempDir dir;
    for (const char* member : {"num_rows", "row_groups"}) {
        const auto footer = footer_without({member});
        // The smallest file layout: magic, footer, 4-byte footer length, magic, with no pages
        // between. FileReader finds the footer by counting back from the end.
        std::string bytes = "PAR1";
        bytes.append(footer.begin(), footer.end());
        const std::uint32_t len = static_cast<std::uint32_t>(footer.size());
        // Copied in the host's byte order, just as the reader copies it back.
        bytes.append(reinterpret_cast<const char*>(&len), 4);
        bytes += "PAR1";
        const auto path = dir.write("f.parquet", bytes);
        EXPECT_EQ(core::testing::error_of([&] { FileReader::open(path); }),
                  std::string("Parquet error: FileMetaData lacks its required member ") + member);
    }
}

TEST(ParquetPageHeader, RequiredMembersOfEveryPageKind) {
    // Ids start at 1, so a skip of 0 leaves nothing out. The page argument is the PageType number.
    auto header = [](int skip_top, int page, int skip_inner) {
        std::vector<std::uint8_t> out;
        thrift::Writer w(out);
        w.begin_struct();
        // Fields 1 to 3 are the page type and the two page sizes. The size 10 needs no page behind
        // it, because only the header is parsed.
        for (std::int16_t id = 1; id <= 3; ++id)
            if (id != skip_top) w.field_i32(id, id == 1 ? page : 10);
        // The field id of the kind's own header: 5 for a v1 data page, 7 for a dictionary page, 8
        // for a v2 data page.
        const std::int16_t field = page == 0 ? 5 : page == 2 ? 7 : 8;
        // How many leading members of that inner header are required. A v2 header has a seventh,
        // is_compressed, which may be absent and is not written here.
        const std::int16_t members = page == 0 ? 4 : page == 2 ? 2 : 6;
        w.field_struct(field);
        for (std::int16_t id = 1; id <= members; ++id)
            if (id != skip_inner) w.field_i32(id, 0);
        w.end_struct();
        w.end_struct();
        return out;
    };
    for (int page : {0, 2, 3}) {
        const auto whole = header(0, page, 0);
        EXPECT_NO_THROW(read_page_header(whole.data(), whole.size())) << page;
        const int members = page == 0 ? 4 : page == 2 ? 2 : 6;
        // Drops the outer members in turn while the inner header stays whole; the next loop does
        // the reverse.
        for (int skip = 1; skip <= 3; ++skip) {
            const auto bytes = header(skip, page, 0);
            EXPECT_THROW(read_page_header(bytes.data(), bytes.size()), ParquetError) << page << " " << skip;
        }
        for (int skip = 1; skip <= members; ++skip) {
            const auto bytes = header(0, page, skip);
            EXPECT_THROW(read_page_header(bytes.data(), bytes.size()), ParquetError) << page << " " << skip;
        }
    }
}

}  // namespace
}  // namespace orvanta::io::parquet
