/*
 * Checks the GSLIB reader and writer through real files: the layouts that are accepted, the exact
 * error messages with their line numbers, the memory limit, and the exact text that is written.
 * Most inputs are short literals written into a temporary directory and read straight back. Pipes
 * and device files stand for sources whose size is not known beforehand, and a full device for a
 * write that fails. Several cases reuse one path, so a file holds only what the latest step wrote.
 */
#include "orvanta/io/gslib.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Keeps a null apart from a NaN value, which the tests need because the text "NaN" can become
// either. The column must be float64, as all columns from the reader are.
std::vector<std::optional<double>> values(const columnar::RecordBatch& t, std::size_t c) {
    std::vector<std::optional<double>> out;
    const auto& a = *t.column(c);
    for (std::int64_t i = 0; i < a.length; ++i) out.push_back(a.is_null(i) ? std::nullopt : std::optional(a.values<double>()[i]));
    return out;
}

// The first input mixes what the reader tolerates: blank lines between all sections, CRLF endings,
// spaces around the title, extra words after the count, a fourth value in a three-column row and a
// tab as separator.
TEST(ReadGslib, LayoutBlankLinesAndMissingValues) {
    TempDir dir;
    const auto path = dir.write("g.dat",
                                "\n  drill data  \r\n3 0 0\n\nx\n\ny coord\r\nx\n"
                                "1 2 3 4\n\n-999 -999.00 -99\n1e21 NA NaN\n0.5\t-1e3 +inf\n\n");
    const auto t = read_gslib_file(path, default_missing_values());
    EXPECT_EQ(t.schema()->metadata.get("title"), std::optional<std::string>("drill data"));
    ASSERT_EQ(t.num_columns(), 3u);
    EXPECT_EQ(t.field(1).name, "y coord");
    // A repeated column name is kept as it stands; columns are told apart by position.
    EXPECT_EQ(t.field(2).name, "x");
    EXPECT_EQ(t.num_rows(), 4);
    using O = std::optional<double>;
    // The second and third rows are wholly null: -999, -999.00, -99, 1e21, NA and NaN all match
    // the default missing values, in whatever column they stand.
    EXPECT_EQ(values(t, 0), (std::vector<O>{1, std::nullopt, std::nullopt, 0.5}));
    EXPECT_EQ(values(t, 1), (std::vector<O>{2, std::nullopt, std::nullopt, -1000}));
    EXPECT_EQ(values(t, 2), (std::vector<O>{3, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()}));

    // Without missing values "NaN" parses as a number and stays a valid cell, while "NA" is no
    // number and becomes an error.
    const auto none = read_gslib_file(dir.write("n.dat", "t\n1\nv\nNaN\n"), MissingValues{});
    EXPECT_TRUE(std::isnan(*values(none, 0)[0]));
    const auto e = error_of([&] { read_gslib_file(dir.write("n.dat", "t\n1\nv\nNA\n"), MissingValues{}); });
    EXPECT_STREQ(e.what(), "line 4: `NA` is not a number");

    // A count of zero ends the reading there, so "anything" and "1 2" are neither names nor rows.
    const auto zero = read_gslib_file(dir.write("z.dat", "t\n0\nanything\n1 2\n"), default_missing_values());
    EXPECT_EQ(zero.num_columns(), 0u);
    EXPECT_EQ(zero.num_rows(), 0);
    EXPECT_EQ(read_gslib_file(dir.write("p.dat", "t\n+1\nv\n"), {}).num_columns(), 1u);
}

TEST(ReadGslib, Failures) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"\n \n", "line 1: missing title"},
        {"title\n\n", "line 2: missing column count"},
        {"t\nthree\n", "line 2: column count is not an integer"},
        {"\nt\n\n-1\n", "line 4: column count is not an integer"},
        {"t\n3.0\n", "line 2: column count is not an integer"},
        {"t\n18446744073709551616\n", "line 2: column count is not an integer"},
        {"t\n3\na\n\nb\n", "line 2: fewer column names than declared"},
        {"t\n18446744073709551615\na\n", "line 2: fewer column names than declared"},
        {"t\n3\na\nb\nc\n1 2 3\n\n1 2\n", "line 8: expected 3 values, found 2"},
        {"t\n1\na\n1,5\n", "line 4: `1,5` is not a number"},
    };
    for (const auto& c : cases) {
        const auto e = error_of([&] { read_gslib_file(dir.write("f.dat", c.text), default_missing_values()); });
        EXPECT_STREQ(e.what(), c.message) << c.text;
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Line);
    }
    // Bad contents are the file's fault, with the line they are on; not an operating-system failure.
    const auto utf8 = error_of([&] { read_gslib_file(dir.write("u.dat", "t\n1\na\n\n\xc3\x28\n"), {}); });
    EXPECT_EQ(utf8.kind(), FileFormatError::Kind::Line);
    EXPECT_STREQ(utf8.what(), "line 5: invalid UTF-8");
    EXPECT_EQ(error_of([&] { read_gslib_file(dir.file("none"), {}); }).kind(), FileFormatError::Kind::Io);
}

TEST(ReadGslib, PipesAreReadOnceAndEndlessDevicesStopAtTheMemoryLimit) {
    TempDir dir;
    const auto fifo = dir.file("pipe.dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe blocks until the other end is opened too, so the writer needs its own thread.
    // A pipe cannot be rewound or measured, so this passes only if the reader goes through it
    // once.
    std::thread writer([&] {
        std::ofstream(fifo, std::ios::binary) << "from a pipe\n1\nau\n1.5\n2.5\n";
    });
    const auto t = read_gslib_file(fifo, default_missing_values());
    writer.join();
    EXPECT_EQ(t.num_rows(), 2);
    EXPECT_EQ(t.schema()->metadata.get("title"), std::optional<std::string>("from a pipe"));

    for (const char* device : {"/dev/urandom", "/dev/zero"}) {
        if (!std::filesystem::exists(device)) continue;
        // A memory of 8 << 20 bytes leaves half for the text, the 4194304 of the message. The kind
        // is Arrow and not Line even for random bytes, because the size is checked before the
        // UTF-8.
        const auto e = error_of([&] { read_gslib_file(device, {}, 8 << 20); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Arrow) << device;
        EXPECT_NE(std::string(e.what()).find("holds more than 4194304 bytes"), std::string::npos) << e.what();
    }
    // Within the limit the file reads as usual.
    EXPECT_EQ(read_gslib_file(dir.write("small.dat", "t\n1\na\n1\n"), {}, 64).num_rows(), 1);
}

TEST(WriteGslib, NumberFormsTitleAndNulls) {
    TempDir dir;
    // Marks the second x as null, so its stored 0 must not appear in the file; -999 is written in
    // its place.
    const std::vector<bool> valid = {true, false, true, true, true, true};
    auto t = columnar::RecordBatch::from_columns(
        {{"x", columnar::make_float64_array({2.5, 0, 3.0, 1e21, 1.5e-7, -0.0}, &valid)},
         {"n", columnar::make_int32_array({1, 2, 3, 4, 5, -6})},
         {"f", columnar::make_float32_array({0.1f, 1, 2, 3, 4, 5})}},
        columnar::KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"title", "my title"}}));
    // The unit goes into the table's metadata only: the name line below is still a plain "x", and
    // the title is kept.
    t = core::batch_with_column_unit(t, "x", "m");
    const auto path = dir.file("w.dat");
    write_gslib_file(path, t, -999);
    // Numbers are written without exponents, however large or small, whole values without a
    // decimal point, and negative zero keeps its sign.
    EXPECT_EQ(slurp(path),
              "my title\n3\nx\nn\nf\n"
              "2.5 1 0.10000000149011612\n"
              "-999 2 1\n"
              "3 3 2\n"
              "1000000000000000000000 4 3\n"
              "0.00000015 5 4\n"
              "-0 -6 5\n");
    const auto back = read_gslib_file(path, default_missing_values());
    EXPECT_EQ(back.schema()->metadata.get("title"), std::optional<std::string>("my title"));
    // The null written as -999 is null again when read with the default missing values.
    EXPECT_FALSE(back.column(0)->is_valid(1));
    EXPECT_FALSE(back.column(0)->is_valid(3));  // 1e21 is a default missing value

    // No title and no rows: the default title is written, and the file ends after the names.
    const auto untitled = columnar::RecordBatch::from_columns({{"v", columnar::make_float64_array({})}});
    write_gslib_file(path, untitled, -1);
    EXPECT_EQ(slurp(path), "orvanta\n1\nv\n");
}

// All refusals share one path, so the single check after them proves that none of them created the
// file.
TEST(WriteGslib, RefusedBeforeTheFileIsCreated) {
    TempDir dir;
    const auto path = dir.file("never.dat");
    const auto text = columnar::RecordBatch::from_columns(
        {{"x", columnar::make_float64_array({1})}, {"name", columnar::make_utf8_array({"a"})}});
    auto e = error_of([&] { write_gslib_file(path, text, -999); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::NotNumeric);
    EXPECT_STREQ(e.what(), "column `name` is not numeric");
    // Written as it is, this name would take two lines and be read as two columns.
    const auto broken_name = columnar::RecordBatch::from_columns({{"a\nb", columnar::make_float64_array({1})}});
    EXPECT_EQ(error_of([&] { write_gslib_file(path, broken_name, -999); }).kind(), FileFormatError::Kind::Arrow);
    // A carriage return alone counts as a line break; the reader would drop it from the end of the
    // title.
    const auto broken_title = columnar::RecordBatch::from_columns(
        {{"a", columnar::make_float64_array({1})}}, columnar::KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"title", "t\r"}}));
    EXPECT_EQ(error_of([&] { write_gslib_file(path, broken_title, -999); }).kind(), FileFormatError::Kind::Arrow);
    // A blank name or title is a blank line, which readers skip: every later line would shift.
    for (const char* blank : {"", "  ", "\t"}) {
        const auto blank_name = columnar::RecordBatch::from_columns({{blank, columnar::make_float64_array({1})}});
        auto b = error_of([&] { write_gslib_file(path, blank_name, -999); });
        EXPECT_EQ(b.kind(), FileFormatError::Kind::Arrow);
        EXPECT_NE(std::string(b.what()).find("is blank, which a GSLIB file cannot store"), std::string::npos) << b.what();
        const auto blank_title = columnar::RecordBatch::from_columns(
            {{"a", columnar::make_float64_array({1})}},
            columnar::KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"title", blank}}));
        EXPECT_NE(std::string(error_of([&] { write_gslib_file(path, blank_title, -999); }).what()).find("the title"),
                  std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // Every write to /dev/full fails for lack of space. The 10000 rows make about 20,000 bytes,
    // well over the 8192 given to OutputFile, and the failure must surface as an Io error and not
    // be lost.
    const auto full = error_of([&] {
        write_gslib_file("/dev/full", columnar::RecordBatch::from_columns({{"a", columnar::make_float64_array(std::vector<double>(10000, 1))}}), 0);
    });
    EXPECT_EQ(full.kind(), FileFormatError::Kind::Io);
}

}  // namespace
}  // namespace orvanta::io
