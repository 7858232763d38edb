#include "orvanta/io/csv.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvanta/base/number_text.hpp"
#include "orvanta/columnar/builder.hpp"
#include "orvanta/columnar/cast.hpp"
#include "orvanta/columnar/record_batch.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/test_files.hpp"

namespace orvanta::io {
namespace {

using columnar::TypeId;
using testing::error_of;
using testing::slurp;
using testing::TempDir;

// Each cell as text ("null" for a null).
std::vector<std::string> column_texts(const columnar::RecordBatch& t, std::string_view name) {
    const auto col = t.column_by_name(name);
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < col->length; ++i)
        out.push_back(col->is_null(i) ? "null" : columnar::value_text(*col, i));
    return out;
}

TEST(ReadCsv, TypesNullsAndUnits) {
    TempDir dir;
    const auto path = dir.write(
        "a.csv",
        "\xEF\xBB\xBFid,au [g/t],flag,day,when,note,empty,mixed\r\n"
        "1,-999.0,true,2024-01-31,2024-01-31,NA,,1\n"
        "\n"
        "2,-999.5,FALSE,2024-02-29,2024-01-31T10:00:00.5,\"x, \"\"y\"\"\n z\",NA,word\r"
        "3,1e21,,,2024-01-31 10:00:00,-999,,-999\n\n\n");
    const auto t = read_csv_file(path, default_missing_values());
    ASSERT_EQ(t.num_rows(), 3);
    EXPECT_EQ(t.field(0).name, "id");
    EXPECT_EQ(t.field(1).name, "au");
    EXPECT_EQ(core::column_unit(t, "au"), std::optional<std::string>("g/t"));
    const std::pair<const char*, TypeId> types[] = {{"id", TypeId::Float64},   {"au", TypeId::Float64},
                                                    {"flag", TypeId::Boolean}, {"day", TypeId::Date32},
                                                    {"when", TypeId::Timestamp}, {"note", TypeId::Utf8},
                                                    {"empty", TypeId::Float64}, {"mixed", TypeId::Utf8}};
    for (auto [name, id] : types) EXPECT_EQ(t.column_by_name(name)->type.id, id) << name;
    EXPECT_EQ(t.column_by_name("when")->type.unit, columnar::TimeUnit::Millisecond);
    EXPECT_EQ(column_texts(t, "au"), (std::vector<std::string>{"null", "-999.5", "null"}));
    EXPECT_EQ(column_texts(t, "flag"), (std::vector<std::string>{"true", "false", "null"}));
    EXPECT_EQ(column_texts(t, "day"), (std::vector<std::string>{"2024-01-31", "2024-02-29", "null"}));
    EXPECT_EQ(t.column_by_name("when")->values<std::int64_t>()[1], 1706695200500);
    EXPECT_EQ(t.column_by_name("when")->values<std::int64_t>()[0], 1706659200000);
    EXPECT_EQ(column_texts(t, "note"), (std::vector<std::string>{"null", "x, \"y\"\n z", "null"}));
    EXPECT_EQ(column_texts(t, "empty"), (std::vector<std::string>{"null", "null", "null"}));
    // A number among words is matched by the text test.
    EXPECT_EQ(column_texts(t, "mixed"), (std::vector<std::string>{"1", "word", "null"}));
}

TEST(ReadCsv, CellClasses) {
    // Each column's cells, and the type they give.
    struct Case {
        const char* cells;  // one cell per line
        TypeId type;
    };
    const Case cases[] = {
        {"1\n2.5\n.5\n5.\n1e3\n-2E-2\nNaN\n-inf", TypeId::Float64},
        {"1\n 5", TypeId::Utf8},
        {"1\n+5", TypeId::Utf8},
        {"1\n\"1,000\"", TypeId::Utf8},
        {"9223372036854775807\n-9223372036854775808", TypeId::Float64},
        {"9223372036854775808", TypeId::Utf8},
        {"1\ntrue", TypeId::Utf8},
        {"True\nfALSE", TypeId::Boolean},
        {"2024-01-31\n2024-01-31T10:00:00Z", TypeId::Timestamp},
        {"2024-01-31 10:00:00.1234567", TypeId::Timestamp},
        {"2024-01-31T10:00:00.1234567890", TypeId::Utf8},
        {"2024-01-31\nx", TypeId::Utf8},
        {"Inf", TypeId::Utf8},
        {"\"\"\"q\"", TypeId::Utf8},
        {"NA\n\n", TypeId::Float64},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.write("c.csv", std::string("v,k\n") + [&] {
            std::string body, cells = c.cells;
            std::size_t start = 0;
            for (;;) {
                const auto end = cells.find('\n', start);
                body += cells.substr(start, end - start) + ",k\n";
                if (end == std::string::npos) break;
                start = end + 1;
            }
            return body;
        }());
        const auto t = read_csv_file(path, default_missing_values());
        EXPECT_EQ(t.column(0)->type.id, c.type) << c.cells;
    }
    const auto t = read_csv_file(dir.write("ns.csv", "v\n2024-01-31T10:00:00.1234567\n"), {});
    EXPECT_EQ(t.column(0)->type.unit, columnar::TimeUnit::Nanosecond);
    EXPECT_EQ(t.column(0)->values<std::int64_t>()[0], 1706695200123456700);
}

TEST(ReadCsv, TextCellsNullByMissingTextOrNumber) {
    // A text column (the word makes it one): cells null by a missing text (any case), by reading as a
    // missing number, or by being empty; look-alikes stay text.
    const std::pair<const char*, bool> cells[] = {
        {"NaN", true},   {"nan", true},    {"-", true},     {"n/a", true},   {"N/A", true},  {"", true},
        {"-999", true},  {"-99e0", true},  {"-.999e3", true}, {"1E21", true}, {"  ", false}, {"+inf", false},
        {"+999", false}, {"-999 ", false}, {"NaN1", false}, {"na n", false}, {"word", false},
    };
    std::string text = "v\n";
    for (const auto& [cell, null] : cells) text += std::string("\"") + cell + "\"\n";
    TempDir dir;
    const auto t = read_csv_file(dir.write("t.csv", text), default_missing_values());
    const auto& v = *t.column(0);
    ASSERT_EQ(v.type.id, TypeId::Utf8);
    ASSERT_EQ(v.length, static_cast<std::int64_t>(std::size(cells)));
    for (std::size_t i = 0; i < std::size(cells); ++i) EXPECT_EQ(v.is_null(i), cells[i].second) << cells[i].first;
}

TEST(ReadCsv, PlainDecimalsReadAsTheGeneralParserReadsThem) {
    // Plain decimals around the limits of exact short parsing: up to 19 digits, leading zeros, up
    // to 25 fractional digits, integers near 2^53, midpoints between two doubles.
    std::mt19937_64 rng(11);
    std::vector<std::string> cells = {"9007199254740993", "9007199254740992.5", "900719925474099.3",
                                      "900719925474098.9", "0.1", "-0", "-0.0", ".5", "5.",
                                      "0.0000000000000000000001", "0.00000000000000000000001",
                                      "1234567890123456.7", "4503599627370496.5", "-.0000000000000000000000000000001",
                                      "7789972738114694.5", "562949953421312.0625", "-562949953421312.0626"};
    for (int i = 0; i < 300000; ++i) {
        std::string digits = std::to_string(rng() % 10000000000000000000ull).substr(0, 1 + rng() % 19);
        const std::size_t point = rng() % (digits.size() + 1);
        std::string cell = std::string(rng() % 3, '0') + digits;
        // Integers of 19 digits and more may read as text, so those get a point.
        if (rng() % 4 || cell.size() >= 19) cell.insert(cell.size() - std::min<std::size_t>(point + rng() % 7, cell.size()), ".");
        cells.push_back(rng() % 2 ? "-" + cell : cell);
    }
    std::string text = "x\n";
    for (const auto& c : cells) text += c + "\n";
    TempDir dir;
    const auto t = read_csv_file(dir.write("d.csv", text), MissingValues{});
    const auto& x = *t.column(0);
    ASSERT_EQ(x.type.id, TypeId::Float64);
    ASSERT_EQ(x.length, static_cast<std::int64_t>(cells.size()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        double expected = 0;
        ASSERT_TRUE(parse_float_text(cells[i], expected)) << cells[i];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(x.values<double>()[i]), std::bit_cast<std::uint64_t>(expected))
            << cells[i];
    }
}

TEST(ReadCsv, DigitsBesideAnyOtherCharacterAreText) {
    // Digits are read many at a time: the run must still end at the first other byte, wherever it
    // falls among them and whatever it is, in cells shorter and longer than eight bytes.
    std::vector<std::string> others = {"\xC3\xA9", "\xE2\x82\xAC"};
    for (int b = 1; b < 0x80; ++b)
        if (!(b >= '0' && b <= '9') && !std::strchr(".eE,\"\r\n", b))
            others.emplace_back(1, static_cast<char>(b));
    TempDir dir;
    for (const std::string digits : {"4321", "4321.765", "987654321.12345678"}) {
        // A column per cell, under a number: each column is text only if its cell is.
        std::vector<std::string> cells;
        for (std::size_t at = 0; at <= digits.size(); ++at) {
            for (const auto& other : others) {
                if (at == 0 && other == "-") continue;
                cells.push_back(digits);
                cells.back().insert(at, other);
            }
        }
        std::string header, first, second;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::string sep = c ? "," : "";
            header += sep + "c" + std::to_string(c);
            first += sep + "1.5";
            second += sep + cells[c];
        }
        const std::string text = header + "\n" + first + "\n" + second + "\n";
        const auto t = read_csv_file(dir.write("o.csv", text), MissingValues{});
        ASSERT_EQ(t.num_columns(), cells.size());
        for (std::size_t c = 0; c < cells.size(); ++c) {
            ASSERT_EQ(t.column(c)->type.id, TypeId::Utf8) << cells[c];
            ASSERT_EQ(column_texts(t, "c" + std::to_string(c))[1], cells[c]);
        }
    }
}

TEST(ReadCsv, LongPlainDecimalsReadAsTheGeneralParserReadsThem) {
    // More than 19 digits overflow a 64-bit accumulator; several here leave it small after wrapping
    // (2^64 + 1, 2^65), so only the general parser may read them. Past the range they underflow to
    // zero or overflow to infinity.
    const std::string cells[] = {"1844674407370955161.7",
                                 "-0.18446744073709551617",
                                 "36893488147419103232.0",
                                 "18446744073709551616.00000001",
                                 "9007199254740993.00000000000000000001",
                                 "1" + std::string(39, '0') + ".5",
                                 "0." + std::string(30, '0') + "123456789012345678901234567",
                                 "0." + std::string(323, '0') + "5",
                                 "-0." + std::string(330, '0') + "1",
                                 "1" + std::string(330, '0') + ".5"};
    std::string text = "x\n";
    for (const auto& c : cells) text += c + "\n";
    TempDir dir;
    const auto t = read_csv_file(dir.write("long.csv", text), MissingValues{});
    const auto& x = *t.column(0);
    ASSERT_EQ(x.type.id, TypeId::Float64);
    ASSERT_EQ(x.length, static_cast<std::int64_t>(std::size(cells)));
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        double expected = 0;
        ASSERT_TRUE(parse_float_text(cells[i], expected)) << cells[i];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(x.values<double>()[i]), std::bit_cast<std::uint64_t>(expected))
            << cells[i];
    }
    EXPECT_EQ(x.values<double>()[7], 5e-324);
    EXPECT_TRUE(std::isinf(x.values<double>()[9]));
}

TEST(ReadCsv, EmptyNodataAndDelimiter) {
    TempDir dir;
    const auto a = read_csv_file(dir.write("a.csv", "v\n1\nNA\n-999\n"), MissingValues{});
    EXPECT_EQ(a.column(0)->type.id, TypeId::Utf8);
    EXPECT_EQ(column_texts(a, "v"), (std::vector<std::string>{"1", "NA", "-999"}));
    const auto b = read_csv_file(dir.write("b.csv", "x;y [m]\n1,5;2\n"), default_missing_values(), ';');
    EXPECT_EQ(column_texts(b, "x"), std::vector<std::string>{"1,5"});
    EXPECT_EQ(column_texts(b, "y"), std::vector<std::string>{"2.0"});
    const auto h = read_csv_file(dir.write("h.csv", "p,q\n\n"), default_missing_values());
    EXPECT_EQ(h.num_rows(), 0);
    EXPECT_EQ(h.num_columns(), 2u);
    EXPECT_EQ(h.column(1)->type.id, TypeId::Float64);
}

TEST(ReadCsv, Failures) {
    TempDir dir;
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        FileFormatError::Kind kind;
        const char* contains;
    };
    const Case cases[] = {
        {"a,b\n1,2\n1,2,3\n", FileFormatError::Kind::Arrow, "line 3: expected 2 fields, found 3"},
        {"a,b\n1,2\n \n", FileFormatError::Kind::Arrow, "line 3: expected 2 fields, found 1"},
        {"a,b\n1,\"2\n", FileFormatError::Kind::Arrow, "unterminated quoted field"},
        {"a\n\xff\n", FileFormatError::Kind::Arrow, "invalid UTF-8"},
        // Halves of one character in two cells of a quoted record.
        {"a,b,c\n\"x\",\xc3,\xa9\n", FileFormatError::Kind::Arrow, "invalid UTF-8"},
        {"a\n2024-02-30\n", FileFormatError::Kind::Arrow, "as a date"},
        {"au [g/t],au (ppm)\n1,2\n", FileFormatError::Kind::Core, "two columns read as `au`"},
        // A name cut at its NUL would be another name in every table it goes to.
        {"x,\"au\0_2019\"\n1,2\n"sv, FileFormatError::Kind::Arrow, "line 1: column name 2 holds a NUL character"},
        {"x,au\0_2019\n1,2\n"sv, FileFormatError::Kind::Arrow, "line 1: column name 2 holds a NUL character"},
    };
    for (const auto& c : cases) {
        const auto e = error_of([&] { read_csv_file(dir.write("f.csv", c.text), default_missing_values()); });
        EXPECT_EQ(e.kind(), c.kind) << std::string(c.text);
        EXPECT_NE(std::string(e.what()).find(c.contains), std::string::npos) << e.what();
    }
    const auto missing = error_of([&] { read_csv_file(dir.file("none.csv"), default_missing_values()); });
    EXPECT_EQ(missing.kind(), FileFormatError::Kind::Io);
    EXPECT_NE(std::string(missing.what()).find("(os error 2)"), std::string::npos);
}

TEST(ReadCsv, LineBreaksInQuotesCountOnceWhereverReadsSplitThem) {
    // Two quoted cells of CRLF pairs a byte apart: in one of them a CR is the last byte of a read
    // and its LF the first of the next, which is still one line break.
    TempDir dir;
    std::string pairs;
    for (int i = 0; i < 600000; ++i) pairs += "\r\n";
    const std::string text = "a,b\n1,\"" + pairs + "\"\n22,\"" + pairs + "\"\n1,2,3\n";
    const auto path = dir.write("crlf.csv", text);
    for (const int threads : {1, 8}) {
        std::string what;
        tbb::task_arena(threads).execute(
            [&] { what = error_of([&] { read_csv_file(path, default_missing_values()); }).what(); });
        EXPECT_NE(what.find("line 1200004: expected 2 fields, found 3"), std::string::npos) << threads << ": " << what;
    }
}

TEST(ReadCsv, DelimitersThatEndRecordsAndEndlessRecords) {
    TempDir dir;
    const auto path = dir.write("f.csv", "a,b\n1,2\n");
    for (char d : {'\n', '\r', '"'}) {
        const auto e = error_of([&] { read_csv_file(path, default_missing_values(), d); });
        EXPECT_NE(std::string(e.what()).find("delimiter must not be a line break or a quote"), std::string::npos);
    }
    // A record that never ends is refused once it outgrows the memory available.
    if (std::filesystem::exists("/dev/zero")) {
        const auto e = error_of([&] { read_csv_file("/dev/zero", default_missing_values(), ',', 8 << 20); });
        EXPECT_EQ(e.kind(), FileFormatError::Kind::Arrow);
        EXPECT_NE(std::string(e.what()).find("record on line 1 is longer than 4194304 bytes"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_csv_file(path, default_missing_values(), ',', 64).num_rows(), 1);
}

TEST(ReadCsv, ManyBatchesOnAnyNumberOfThreads) {
    TempDir dir;
    // Rows across many batches, with quoted line breaks, CRLF and CR line ends and blank lines
    // falling anywhere relative to the batch edges.
    std::string text = "id,note,v [m]\r\n";
    const int rows = 5000;
    for (int i = 0; i < rows; ++i) {
        text += std::to_string(i) + ",";
        text += i % 7 == 0 ? "\"multi\nline " + std::to_string(i) + "\"" : "n" + std::to_string(i);
        text += "," + (i % 11 == 0 ? std::string("NA") : std::to_string(i * 0.5));
        text += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
        if (i % 13 == 0) text += "\n\n";
    }
    const auto path = dir.write("big.csv", text);
    columnar::RecordBatch one, many;
    tbb::task_arena(1).execute([&] { one = read_csv_file(path, default_missing_values()); });
    tbb::task_arena(8).execute([&] { many = read_csv_file(path, default_missing_values()); });
    EXPECT_TRUE(columnar::batches_equal(one, many));
    ASSERT_EQ(many.num_rows(), rows);
    EXPECT_EQ(core::column_unit(many, "v"), std::optional<std::string>("m"));
    const auto& id = *many.column(0);
    const auto& note = *many.column(1);
    const auto& v = *many.column(2);
    for (int i = 0; i < rows; ++i) {
        ASSERT_EQ(id.values<double>()[i], i);
        ASSERT_EQ(note.bytes_value(i), i % 7 == 0 ? "multi\nline " + std::to_string(i) : "n" + std::to_string(i));
        ASSERT_EQ(v.is_valid(i), i % 11 != 0) << i;
    }
    // An error in a late batch is reported with its line.
    text += "1,2\n";
    const auto e = error_of([&] { read_csv_file(dir.write("bad.csv", text), default_missing_values()); });
    EXPECT_NE(std::string(e.what()).find("expected 3 fields, found 2"), std::string::npos) << e.what();
}

TEST(ReadCsv, LongFilesScanInStretchesOnAnyNumberOfThreads) {
    TempDir dir;
    // More than 16 MiB, so the type pass splits it; a quoted cell of 150 000 bytes of line feeds and
    // commas lies across a split, so the scan that starts inside it must be redone.
    std::string text = "id,note,v\n";
    std::vector<std::string> notes;
    const std::string big = [] {
        std::string b;
        for (int k = 0; k < 50000; ++k) b += "a,\n";
        return b;
    }();
    while (text.size() < (20u << 20)) {
        const auto i = notes.size();
        const bool quoted = text.size() > (8u << 20) - 75000 && notes.size() > 0 && notes.back().size() < 10 &&
                            text.size() < (8u << 20);
        notes.push_back(quoted ? big : "n" + std::to_string(i));
        text += std::to_string(i) + "," + (quoted ? "\"" + big + "\"" : notes.back()) + "," + std::to_string(i * 0.25);
        text += i % 5 == 0 ? "\r\n" : "\n";
        if (i % 17 == 0) text += "\n\r\n";
    }
    const auto path = dir.write("long.csv", text);
    columnar::RecordBatch one, many;
    tbb::task_arena(1).execute([&] { one = read_csv_file(path, default_missing_values()); });
    tbb::task_arena(8).execute([&] { many = read_csv_file(path, default_missing_values()); });
    EXPECT_TRUE(columnar::batches_equal(one, many));
    ASSERT_EQ(many.num_rows(), static_cast<std::int64_t>(notes.size()));
    EXPECT_EQ(many.column(0)->type.id, TypeId::Float64);
    EXPECT_EQ(many.column(1)->type.id, TypeId::Utf8);
    std::size_t big_rows = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto r = static_cast<std::int64_t>(i);
        ASSERT_EQ(many.column(0)->values<double>()[r], static_cast<double>(i));
        ASSERT_EQ(many.column(1)->bytes_value(r), notes[i]) << i;
        ASSERT_EQ(many.column(2)->values<double>()[r], static_cast<double>(i) * 0.25);
        big_rows += notes[i].size() > 100;
    }
    EXPECT_EQ(big_rows, 1u);
    // The first bad record of the last stretch is named by its line in the whole file.
    const auto lines = std::count(text.begin(), text.end(), '\n');
    text += "1,2\n3,4\n";
    const auto e = error_of([&] { read_csv_file(dir.write("bad.csv", text), default_missing_values()); });
    EXPECT_NE(std::string(e.what()).find("line " + std::to_string(lines + 1) + ": expected 3 fields, found 2"),
              std::string::npos)
        << e.what();
    // So is a value of a later stretch that does not decode.
    std::string dates = "day\n";
    std::size_t date_lines = 1;
    for (; dates.size() < (9u << 20); ++date_lines) dates += "2024-01-31\n";
    dates += "2024-02-30\n2024-01-31\n";
    const auto bad_date = error_of([&] { read_csv_file(dir.write("dates.csv", dates), default_missing_values()); });
    EXPECT_NE(std::string(bad_date.what()).find("line " + std::to_string(date_lines + 1) + ": cannot parse"),
              std::string::npos)
        << bad_date.what();
}

// A file cut short by another program after it was opened, before or while its stretches are read,
// is an error and never a shorter table, wherever the cut falls and on any number of threads.
TEST(ReadCsv, AFileCutShortWhileReadIsAnError) {
    TempDir dir;
    std::string text = "id,v\n";
    for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
    const std::string path = dir.file("cut.csv");
    for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{5}, (std::size_t{3} << 19) + 3,
                                  text.size() - 1}) {
        for (const int threads : {1, 8}) {
            dir.write("cut.csv", text);
            InputFile file(path);
            std::filesystem::resize_file(path, cut);
            const FileFormatError e = error_of(
                [&] { tbb::task_arena(threads).execute([&] { read_csv_input(file, default_missing_values()); }); });
            EXPECT_EQ(e.kind(), FileFormatError::Kind::Io) << cut;
            EXPECT_EQ(e.display(), "the file changed while it was read") << cut;
        }
    }
}

TEST(ReadCsv, TypesDecidedLateHoldTheCellsReadBefore) {
    // Over 16 MiB, so the records are read in several stretches; in the last one, each column meets
    // the cell that decides its type, and every earlier cell must read as under that type.
    TempDir dir;
    std::string text = "num,day,sec,late,bad,gap\n";
    std::vector<std::string> nums;
    std::size_t rows = 0;
    auto day = [](std::size_t i) { return "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1); };
    while (text.size() < (20u << 20)) {
        nums.push_back(std::to_string(rows % 1000) + (rows % 2 ? ".50" : ""));
        text += nums.back() + "," + day(rows) + "," + day(rows) + "T10:00:0" + std::to_string(rows % 10) + ",,";
        text += rows == 5 ? "2024-02-30,\n" : "1,\n";
        ++rows;
    }
    text += "word,2024-01-01T00:00:00.5,2024-01-01T00:00:00.123456789,TRUE,x,w\n";
    const auto path = dir.write("late.csv", text);
    columnar::RecordBatch one, many;
    tbb::task_arena(1).execute([&] { one = read_csv_file(path, default_missing_values()); });
    tbb::task_arena(8).execute([&] { many = read_csv_file(path, default_missing_values()); });
    EXPECT_TRUE(columnar::batches_equal(one, many));
    ASSERT_EQ(many.num_rows(), static_cast<std::int64_t>(rows + 1));
    const auto& num = *many.column(0);
    const auto& days = *many.column(1);
    const auto& secs = *many.column(2);
    const auto& late = *many.column(3);
    ASSERT_EQ(num.type.id, TypeId::Utf8);
    ASSERT_EQ(days.type, columnar::timestamp(columnar::TimeUnit::Millisecond));
    ASSERT_EQ(secs.type, columnar::timestamp(columnar::TimeUnit::Nanosecond));
    ASSERT_EQ(late.type.id, TypeId::Boolean);
    // The bad date sits in a column that turns out to be text, so it is no error.
    ASSERT_EQ(many.column(4)->type.id, TypeId::Utf8);
    EXPECT_EQ(many.column(4)->bytes_value(5), "2024-02-30");
    const auto& gap = *many.column(5);
    ASSERT_EQ(gap.type.id, TypeId::Utf8);
    EXPECT_EQ(gap.null_count, static_cast<std::int64_t>(rows));
    EXPECT_EQ(gap.bytes_value(static_cast<std::int64_t>(rows)), "w");
    const std::int64_t jan1 = 19723;  // days to 2024-01-01
    for (std::size_t i = 0; i < rows; ++i) {
        const auto r = static_cast<std::int64_t>(i);
        ASSERT_EQ(num.bytes_value(r), nums[i]) << i;
        const std::int64_t d = jan1 + static_cast<std::int64_t>(i % 28);
        ASSERT_EQ(days.values<std::int64_t>()[r], d * 86400000) << i;
        ASSERT_EQ(secs.values<std::int64_t>()[r], (d * 86400 + 36000 + static_cast<std::int64_t>(i % 10)) * 1000000000)
            << i;
        ASSERT_TRUE(late.is_null(r));
    }
    const auto last = static_cast<std::int64_t>(rows);
    EXPECT_EQ(num.bytes_value(last), "word");
    EXPECT_EQ(days.values<std::int64_t>()[last], jan1 * 86400000 + 500);
    EXPECT_EQ(secs.values<std::int64_t>()[last], jan1 * 86400000000000 + 123456789);
    EXPECT_TRUE(late.bool_value(last));

    // A record of the wrong width anywhere comes before any cell that does not decode; among cells,
    // the first in the file decides, here one that is only out of range once the column turns out to
    // hold nanoseconds.
    std::string cells = "day,n\n";
    std::size_t line = 1;
    for (; cells.size() < (9u << 20); ++line) cells += "2024-01-31,1\n";
    const std::size_t far_line = ++line;
    cells += "2300-01-01,1\n";
    for (; cells.size() < (18u << 20); ++line) cells += "2024-01-31,1\n";
    cells += "2024-01-31T00:00:00.000000001,1\n";
    const auto range = error_of([&] { read_csv_file(dir.write("range.csv", cells), default_missing_values()); });
    EXPECT_NE(std::string(range.what()).find("line " + std::to_string(far_line) + ": cannot parse `2300-01-01` as a timestamp"),
              std::string::npos)
        << range.what();
    cells += "1\n";
    const auto width = error_of([&] { read_csv_file(dir.write("width.csv", cells), default_missing_values()); });
    EXPECT_NE(std::string(width.what()).find("expected 2 fields, found 1"), std::string::npos) << width.what();
}

TEST(ReadCsv, StretchesFarLongerThanTheirFirstRowsSuggest) {
    // Each stretch (1 MiB in a file of this size) opens with long rows, from which its room is
    // guessed, and goes on with short ones: many more rows and much more text than guessed, a column
    // that turns from nulls to text and nulls that start late, so the parts grow well past their
    // first room. The booleans and their nulls fall on rows that are not multiples of 8, so parts
    // meet inside bytes of the bitmaps.
    TempDir dir;
    const std::string header = "v,t1,t2,b\n";
    std::string text = header;
    std::vector<std::string> v, t1, t2, b;
    const std::string wide(240, 'w');
    while (text.size() < (20u << 20)) {
        const std::size_t at = text.size() - header.size();
        const bool opening = at % (1u << 20) < (80u << 10);
        const std::size_t i = v.size();
        if (opening) {
            v.push_back(std::to_string(i) + ".5");
            t1.push_back(wide);
            t2.emplace_back();
        } else {
            v.push_back(i % 1000 == 0 ? "" : std::to_string(i % 10));
            t1.emplace_back(1, static_cast<char>('a' + i % 26));
            t2.push_back("k" + std::to_string(i % 9000));
        }
        b.push_back(i % 7 == 3 ? "" : i % 3 == 0 ? "true" : "false");
        text += v.back() + "," + t1.back() + "," + t2.back() + "," + b.back() + "\n";
    }
    const auto path = dir.write("grow.csv", text);
    columnar::RecordBatch one, many;
    tbb::task_arena(1).execute([&] { one = read_csv_file(path, default_missing_values()); });
    tbb::task_arena(8).execute([&] { many = read_csv_file(path, default_missing_values()); });
    EXPECT_TRUE(columnar::batches_equal(one, many));
    ASSERT_EQ(many.num_rows(), static_cast<std::int64_t>(v.size()));
    const auto& cv = *many.column(0);
    const auto& c1 = *many.column(1);
    const auto& c2 = *many.column(2);
    const auto& cb = *many.column(3);
    ASSERT_EQ(cv.type.id, TypeId::Float64);
    ASSERT_EQ(c2.type.id, TypeId::Utf8);
    ASSERT_EQ(cb.type.id, TypeId::Boolean);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto r = static_cast<std::int64_t>(i);
        ASSERT_EQ(cv.is_null(r), v[i].empty()) << i;
        if (!v[i].empty()) ASSERT_EQ(cv.values<double>()[r], std::strtod(v[i].c_str(), nullptr)) << i;
        ASSERT_EQ(c1.bytes_value(r), t1[i]) << i;
        ASSERT_EQ(c2.is_null(r), t2[i].empty()) << i;
        if (!t2[i].empty()) ASSERT_EQ(c2.bytes_value(r), t2[i]) << i;
        ASSERT_EQ(cb.is_null(r), b[i].empty()) << i;
        if (!b[i].empty()) {
            ASSERT_EQ(cb.bool_value(r), b[i] == "true") << i;
        }
    }
}

TEST(ReadCsv, TimesOutsideTheUnitsRangeDoNotDecode) {
    TempDir dir;
    // Nanoseconds reach from 1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807.
    const std::pair<const char*, bool> cells[] = {
        {"2262-04-11T23:47:16.854775807", true},  {"2262-04-11T23:47:16.854775808", false},
        {"1677-09-21T00:12:43.145224192", true},  {"1677-09-21T00:12:43.145224191", false},
        {"9999-12-31T23:59:59.000000001", false}, {"2262-04-11T23:47:16.854775807+00:01", true},
    };
    for (const auto& [cell, fits] : cells) {
        const auto path = dir.write("t.csv", std::string("t\n") + cell + "\n");
        if (fits) {
            const auto t = read_csv_file(path, {});
            EXPECT_EQ(columnar::value_text(*t.column(0), 0).substr(0, 10), std::string(cell).substr(0, 10)) << cell;
        } else {
            const auto e = error_of([&] { read_csv_file(path, {}); });
            EXPECT_NE(std::string(e.what()).find("line 2: cannot parse"), std::string::npos) << cell << e.what();
        }
    }
}

TEST(WriteCsv, FormsQuotingAndNulls) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<bool> valid = {true, false, true, true, true, true, true, true};
    auto t = columnar::RecordBatch::from_columns({
        {"x,y", columnar::make_float64_array({1, 0, 0.1, 1e21, -999, nan, 0.00001, 1.5e-7}, &valid)},
        {"s", columnar::make_utf8_optional_array({"a,b", std::nullopt, "q\"q", "line\nfeed", "", "p", "x", "y"})},
        {"f", columnar::make_float32_array({0.1f, 1e16f, -0.0f, 2, 3, 4, 5, 6})},
        {"i", columnar::make_int64_array({-3, 4, 5, 6, 7, 8, 9, 10})},
    });
    t = core::batch_with_column_unit(t, "i", "m");
    const auto path = dir.write("out.csv", "old content that is longer than the new one ... ... ... ... ... ... ... ... ...");
    write_csv_file(path, t);
    EXPECT_EQ(slurp(path),
              "\"x,y\",s,f,i\n"
              "1.0,\"a,b\",0.1,-3\n"
              ",,1e16,4\n"
              "0.1,\"q\"\"q\",-0.0,5\n"
              "1e21,\"line\nfeed\",2.0,6\n"
              "-999.0,,3.0,7\n"
              "NaN,p,4.0,8\n"
              "0.00001,x,5.0,9\n"
              "1.5e-7,y,6.0,10\n");
}

TEST(WriteCsv, EveryIntegerWidthNullTypeAndGeneralCellsFromASlice) {
    // Sliced past the start, so that values and validity bits are read from an offset into their buffers.
    TempDir dir;
    const std::vector<bool> valid = {true, true, false, true, true, true, true, false, true, true};
    auto t = columnar::RecordBatch::from_columns({
        {"i8", columnar::make_fixed_width_array<std::int8_t>(columnar::int8(), {0, 1, 2, -128, 127, -1, 0, 0, 5, 6}, &valid)},
        {"i16", columnar::make_fixed_width_array<std::int16_t>(columnar::int16(), {0, 1, 2, -32768, 32767, -1, 7, 0, 0, 0})},
        {"i32", columnar::make_int32_array({0, 1, 2, -2147483647 - 1, 2147483647, -1, 7, 0, 0, 0}, &valid)},
        {"u8", columnar::make_fixed_width_array<std::uint8_t>(columnar::uint8(), {0, 1, 2, 255, 0, 9, 7, 0, 0, 0})},
        {"u16", columnar::make_fixed_width_array<std::uint16_t>(columnar::uint16(), {0, 1, 2, 65535, 0, 9, 7, 0, 0, 0})},
        {"u32", columnar::make_uint32_array({0, 1, 2, 4294967295u, 0, 9, 7, 0, 0, 0}, &valid)},
        {"none", columnar::make_null_array(columnar::null_type(), 10)},
        {"b", columnar::make_bool_array({true, true, true, false, true, false, true, true, false, true}, &valid)},
    });
    const auto path = dir.file("ints.csv");
    write_csv_file(path, t.slice(2, 7));
    EXPECT_EQ(slurp(path),
              "i8,i16,i32,u8,u16,u32,none,b\n"
              ",2,,2,2,,,\n"
              "-128,-32768,-2147483648,255,65535,4294967295,,false\n"
              "127,32767,2147483647,0,0,0,,true\n"
              "-1,-1,-1,9,9,9,,false\n"
              "0,7,7,7,7,7,,true\n"
              ",0,,0,0,,,\n"
              "5,0,0,0,0,0,,false\n");

    // 64-bit integers on both sides of every digit count, as the standard library prints them.
    std::vector<std::int64_t> wide = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    std::vector<std::uint64_t> wide_unsigned = {std::numeric_limits<std::uint64_t>::max()};
    std::string expected = "s,u\n" + std::to_string(wide[0]) + "," + std::to_string(wide_unsigned[0]) + "\n" +
                           std::to_string(wide[1]) + ",0\n";
    wide_unsigned.push_back(0);
    for (std::uint64_t p = 1; p <= 1000000000000000000u; p *= 10)
        for (std::uint64_t u : {p - 1, p, p + 1}) {
            const auto v = static_cast<std::int64_t>(u) * (u % 2 ? -1 : 1);
            wide.push_back(v);
            wide_unsigned.push_back(u * 10 + 9);
            expected += std::to_string(v) + "," + std::to_string(u * 10 + 9) + "\n";
        }
    write_csv_file(path, columnar::RecordBatch::from_columns({{"s", columnar::make_int64_array(wide)},
                                                             {"u", columnar::make_uint64_array(wide_unsigned)}}));
    EXPECT_EQ(slurp(path), expected);

    // Every four-digit group in each group's place: the digits are split four at a time.
    wide.clear();
    wide_unsigned.clear();
    expected = "s,u\n";
    for (std::uint64_t q = 0; q < 10000; ++q) {
        const std::uint64_t u = 10000000000000000u + q * 1000100010001u;
        const auto v = -static_cast<std::int64_t>(q * 100010001u);
        wide.push_back(v);
        wide_unsigned.push_back(u);
        expected += std::to_string(v) + "," + std::to_string(u) + "\n";
    }
    write_csv_file(path, columnar::RecordBatch::from_columns({{"s", columnar::make_int64_array(wide)},
                                                             {"u", columnar::make_uint64_array(wide_unsigned)}}));
    EXPECT_EQ(slurp(path), expected);
}

TEST(WriteCsv, SameBytesAndSameTableBackOnAnyNumberOfThreads) {
    TempDir dir;
    // Several write blocks of rows with quotes, line breaks, nulls, edge numbers and doubles of random
    // bits; every float must read back to the same double and be printed as the number printer does.
    const int rows = 20000;
    std::mt19937_64 rng(7);
    const double edges[] = {0.0, -0.0, 1e-5, 9.999999999999999e-6, 1e16, 9999999999999998.0, 5e-324,
                            0.1 + 0.2, 0.3, 999999999999999.9, 99999999999999.98, 123456789012345.0,
                            1e15, 1e15 - 0.125, 0.00012345678901234, 1.0000000000000002, 0.9999999999999999,
                            9.99999999999999e-5, 4503599627370497.0, 100.0, 2.5e-5,
                            -1.7976931348623157e308, 2.2250738585072014e-308, 0.1, 123456.789, -1e21,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::vector<double> x(rows);
    std::vector<bool> x_valid(rows);
    std::vector<std::optional<std::string>> note(rows);
    std::vector<std::int64_t> id(rows);
    std::vector<std::uint64_t> count(rows);
    std::vector<float> f(rows);
    for (int i = 0; i < rows; ++i) {
        double v;
        do {
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        const double survey = std::round(std::uniform_real_distribution<double>(-1e6, 1e6)(rng) * 100) / 100;
        x[i] = i % 5 == 0 ? edges[(i / 5) % std::size(edges)] : i % 5 == 1 ? v : survey;
        x_valid[i] = i % 9 != 4;
        note[i] = i % 6 == 0   ? std::nullopt
                  : i % 6 == 1 ? std::optional<std::string>("say \"hi\", then\r\nleave")
                  : i % 6 == 2 ? std::optional<std::string>("")
                               : std::optional<std::string>("DH-" + std::to_string(i));
        id[i] = i % 4 == 0 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(rng());
        count[i] = i % 4 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng();
        f[i] = static_cast<float>(x[i] / 3);
    }
    const auto table = columnar::RecordBatch::from_columns({
        {"x", columnar::make_float64_array(x, &x_valid)},
        {"note", columnar::make_utf8_optional_array(note)},
        {"id", columnar::make_int64_array(id)},
        {"count", columnar::make_uint64_array(count)},
        {"f", columnar::make_float32_array(f)},
    });
    const auto one = dir.file("one.csv"), many = dir.file("many.csv");
    tbb::task_arena(1).execute([&] { write_csv_file(one, table); });
    tbb::task_arena(8).execute([&] { write_csv_file(many, table); });
    const std::string text = slurp(one);
    ASSERT_EQ(text, slurp(many));
    // The same rows handed over in batches (empty ones, and cuts inside validity bytes and write
    // blocks among them) give the same bytes.
    std::vector<columnar::RecordBatch> batches;
    for (auto [start, end] : {std::pair{0, 0}, {0, 3}, {3, 4099}, {4099, 4099}, {4099, 13000}, {13000, rows}})
        batches.push_back(table.slice(start, end - start));
    tbb::task_arena(1).execute([&] { write_csv_file(one, *table.schema(), batches); });
    tbb::task_arena(8).execute([&] { write_csv_file(many, *table.schema(), batches); });
    EXPECT_EQ(slurp(one), text);
    EXPECT_EQ(slurp(many), text);

    // The float cells as the general number printer lays them out.
    std::string expected_x;
    for (int i = 0; i < rows; ++i) {
        if (!x_valid[i]) continue;
        const double a = std::fabs(x[i]);
        const bool plain = !std::isfinite(x[i]) || a == 0.0 || (a >= 1e-5 && a < 1e16);
        expected_x += format_number(x[i], plain ? NumberForm::Record : NumberForm::Decimal) + "\n";
    }
    std::string written_x;
    std::size_t at = text.find('\n') + 1;
    for (int i = 0; i < rows; ++i) {
        const std::size_t comma = text.find(',', at);
        if (x_valid[i]) written_x += text.substr(at, comma - at) + "\n";
        // Skip the rest of the record, quoted line breaks included.
        bool quoted = false;
        for (at = comma; at < text.size() && (quoted || text[at] != '\n'); ++at)
            if (text[at] == '"') quoted = !quoted;
        ++at;
    }
    EXPECT_EQ(written_x, expected_x);

    columnar::RecordBatch back_one, back_many;
    tbb::task_arena(1).execute([&] { back_one = read_csv_file(one, MissingValues{}); });
    tbb::task_arena(8).execute([&] { back_many = read_csv_file(one, MissingValues{}); });
    EXPECT_TRUE(columnar::batches_equal(back_one, back_many));
    ASSERT_EQ(back_many.num_rows(), rows);
    const auto& bx = *back_many.column_by_name("x");
    const auto& bnote = *back_many.column_by_name("note");
    const auto& bid = *back_many.column_by_name("id");
    for (int i = 0; i < rows; ++i) {
        ASSERT_EQ(bx.is_valid(i), bool(x_valid[i])) << i;
        if (x_valid[i]) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(bx.values<double>()[i]), std::bit_cast<std::uint64_t>(x[i])) << i;
        }
        // An empty text cell reads back as a null.
        ASSERT_EQ(bnote.is_valid(i), note[i].has_value() && !note[i]->empty()) << i;
        if (bnote.is_valid(i)) {
            ASSERT_EQ(bnote.bytes_value(i), *note[i]);
        }
        ASSERT_EQ(bid.values<double>()[i], static_cast<double>(id[i]));
    }
}

TEST(WriteCsv, TextCellsLongerThanABlockKeepEveryRowInOrder) {
    // Blocks end by the length of their text, so runs of cells far past a block's size (quoted, so
    // that they grow as written), mid-sized ones and nulls put block ends at every kind of row; each
    // row must come out once, in order, on any number of threads and across batch cuts.
    const int rows = 3000;
    std::vector<std::int64_t> id(rows);
    std::vector<std::optional<std::string>> note(rows);
    std::string expected = "id,note\n";
    for (int i = 0; i < rows; ++i) {
        id[i] = i;
        const std::size_t length = i % 400 < 3 ? 150000 + i : i % 7 == 0 ? 30000 + 11 * i : i % 50;
        if (i % 13 == 5) {
            expected += std::to_string(i) + ",\n";
            continue;
        }
        std::string t(length, static_cast<char>('a' + i % 26));
        if (length > 100) t[length / 2] = '"';
        note[i] = t;
        if (length > 100) {
            t.insert(length / 2, 1, '"');
            t = '"' + t + '"';
        }
        expected += std::to_string(i) + "," + t + "\n";
    }
    const auto utf8 = columnar::make_utf8_optional_array(note);
    TempDir dir;
    const auto path = dir.file("t.csv");
    // Each text layout: lengths come from offsets or from views.
    for (const auto& text : {utf8, columnar::cast(utf8, columnar::large_utf8()), columnar::cast(utf8, columnar::utf8_view())}) {
        const auto table = columnar::RecordBatch::from_columns({{"id", columnar::make_int64_array(id)}, {"note", text}});
        std::vector<columnar::RecordBatch> batches;
        for (auto [start, end] : {std::pair{0, 1}, {1, 401}, {401, 402}, {402, 2000}, {2000, rows}})
            batches.push_back(table.slice(start, end - start));
        for (int threads : {1, 8}) {
            tbb::task_arena(threads).execute([&] { write_csv_file(path, table); });
            EXPECT_TRUE(slurp(path) == expected) << text->type.to_string() << ", " << threads << " threads";
            tbb::task_arena(threads).execute([&] { write_csv_file(path, *table.schema(), batches); });
            EXPECT_TRUE(slurp(path) == expected) << text->type.to_string() << ", " << threads << " threads, in batches";
        }
    }
}

TEST(WriteCsv, FloatsPrintedAsTheNumberPrinterDoes) {
    // A million doubles of the classes where a short decimal form may or may not exist: decimals of 1
    // to 17 significant digits over the plain range and past it, their neighbours, random bits.
    std::mt19937_64 rng(5);
    std::vector<double> x = {0.1 + 0.2, 1e23, 9007199254740993.0, 5e-324, -0.0, 1e-5, 1e15, 1e16,
                             std::nextafter(1e15, 0.0), std::nextafter(1e-5, 0.0), 2.2250738585072014e-308,
                             999999999999999.9, 0.000123456789012345, 123456789012345.6,
                             // Where 15 digits stop being enough, or the plain form ends.
                             1e14, 123456789012345.0, 99999999999999.98, 999999999999999.0, 1e15 - 0.125,
                             0.00001000000000001, 1.5e-5, 9.99999999999999e-6, 0.1 + 0.7, 5e-324 * 3};
    // Runs of full-precision values between short ones, so that each column form is taken in turn.
    for (int i = 0; i < 3000; ++i) x.push_back(i % 1000 < 300 ? std::sqrt(2.0 + i) : 1e-3 * i);
    for (int i = 0; i < 1000000; ++i) {
        double v;
        if (i % 4 == 0) {
            do v = std::bit_cast<double>(rng());
            while (!std::isfinite(v));
        } else {
            const int digits = 1 + static_cast<int>(rng() % 17);
            const std::string s = std::to_string(rng() % static_cast<std::uint64_t>(std::pow(10.0, digits))) + "e" +
                                  std::to_string(static_cast<int>(rng() % 26) - 7 - digits);
            v = std::strtod(s.c_str(), nullptr);
            if (i % 4 == 3) v = std::nextafter(v, rng() % 2 ? 1e300 : -1e300);
            if (rng() % 2) v = -v;
        }
        x.push_back(v);
    }
    TempDir dir;
    const auto path = dir.file("x.csv");
    write_csv_file(path, columnar::RecordBatch::from_columns({{"x", columnar::make_float64_array(x)}}));
    std::string expected = "x\n";
    for (double v : x) {
        const double a = std::fabs(v);
        const bool plain = a == 0.0 || (a >= 1e-5 && a < 1e16);
        expected += format_number(v, plain ? NumberForm::Record : NumberForm::Decimal) + "\n";
    }
    const std::string text = slurp(path);
    if (text != expected) {
        std::size_t at = 0;
        while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
        const std::size_t line = expected.rfind('\n', at) + 1;
        FAIL() << "first difference: " << text.substr(line, 30) << " against " << expected.substr(line, 30);
    }
}

TEST(WriteCsv, OneColumnNullRowsStayRecords) {
    TempDir dir;
    const std::vector<bool> valid = {true, false, true};
    const auto t = columnar::RecordBatch::from_columns({{"v", columnar::make_float64_array({1, 0, 2}, &valid)}});
    const auto path = dir.file("one.csv");
    write_csv_file(path, t);
    EXPECT_EQ(slurp(path), "v\n1.0\n\"\"\n2.0\n");
    const auto back = read_csv_file(path, default_missing_values());
    EXPECT_EQ(back.num_rows(), 3);
    EXPECT_TRUE(back.column(0)->is_null(1));

    const auto three = columnar::RecordBatch::from_columns({{"a", columnar::make_null_array(columnar::float64(), 1)},
                                                            {"b", columnar::make_null_array(columnar::utf8(), 1)},
                                                            {"c", columnar::make_null_array(columnar::float64(), 1)}});
    write_csv_file(path, three);
    EXPECT_EQ(slurp(path), "a,b,c\n,,\n");
    write_csv_file(path, three.slice(0, 0));
    EXPECT_EQ(slurp(path), "a,b,c\n");
    const auto e = error_of([&] { write_csv_file(dir.file("no/such/dir.csv"), three); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
}

TEST(WriteCsv, BinaryColumnsAreRefusedBeforeTheFileIsCreated) {
    TempDir dir;
    const auto path = dir.file("never.csv");
    // Binary shares the text layout: the same buffers under the other type.
    auto raw = std::make_shared<columnar::Array>(*columnar::make_utf8_array({std::string("a\0b", 3)}));
    raw->type = columnar::binary();
    const auto t = columnar::RecordBatch::from_columns({{"x", columnar::make_float64_array({1})}, {"raw", raw}});
    const auto e = error_of([&] { write_csv_file(path, t); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Arrow);
    EXPECT_NE(std::string(e.what()).find("column `raw` holds binary values"), std::string::npos) << e.what();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriteCsv, DiskFullIsAnIoError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<double> many(100000, 1.25);
    const auto t = columnar::RecordBatch::from_columns({{"v", columnar::make_float64_array(many)}});
    const auto e = error_of([&] { write_csv_file("/dev/full", t); });
    EXPECT_EQ(e.kind(), FileFormatError::Kind::Io);
}

}  // namespace
}  // namespace orvanta::io
