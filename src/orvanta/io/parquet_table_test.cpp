/*
 * Checks the Parquet table writer and reader through real files in the temporary directory. The
 * first tests write batches, read them back and compare rows, nulls, raw values or the file's very
 * bytes, under different worker counts and memory limits. The last two take a good file apart,
 * rebuild it with a false footer or page header, and expect the read to end in a given error
 * message. File names carry the process id so that test processes running at once do not overwrite
 * each other's files, and each test removes its files at the end.
 */
#include "orvanta/io/parquet_table.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/io/error.hpp"
#include "orvanta/io/file.hpp"
#include "orvanta/io/parquet/format.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;

TEST(ParquetTable, BatchesOfOneSchemaAndARefusedMismatch) {
    const auto path = (std::filesystem::temp_directory_path() / ("orvanta_pt_" + std::to_string(::getpid()))).string();
    const auto first = RecordBatch::from_columns({{"a", make_float64_array({1.0, 2.0})}});
    const auto second = RecordBatch::from_columns({{"a", make_float64_array({3.0})}});
    // Two batches become two row groups, so the value 3.0 at row 2 shows that the reader joins
    // groups in order.
    write_parquet_batches(path, first.schema(), {first, second});
    const auto back = read_parquet_table(path);
    EXPECT_EQ(back.num_rows(), 3);
    EXPECT_EQ(back.column(0)->values<double>()[2], 3.0);

    // The column has the same name but another type. The first batch passes and the second is
    // refused, which shows that the check is made for each batch.
    const auto ints = RecordBatch::from_columns({{"a", make_int64_array({4})}});
    EXPECT_EQ(core::testing::error_of([&] { write_parquet_batches(path, first.schema(), {first, ints}); }),
              "Parquet error: column a has type Int64, the file holds Float64");
    const auto required = make_schema({Field("a", float64(), false)});
    // The second entry is false, so the batch holds one null. Its type matches the required field,
    // which leaves the null check as the only one that can refuse it.
    const std::vector<bool> valid{true, false};
    const auto with_null = RecordBatch::from_columns({{"a", make_float64_array({5.0, 6.0}, &valid)}});
    EXPECT_EQ(core::testing::error_of([&] { write_parquet_batches(path, required, {with_null}); }),
              "Parquet error: column a holds nulls, the file's column does not take them");
    std::filesystem::remove(path);
}

// Row groups are encoded a wave at a time, as many as there are workers: the file must not show it.
TEST(ParquetTable, ManyRowGroupsGiveTheSameBytesOnOneAndEightWorkers) {
    // With groups of 100 rows these make 25 groups of 3 columns, 75 chunks in all, far more than 8
    // workers hold at once, so chunks can finish encoding out of order.
    std::vector<double> x(2500);
    std::vector<std::int64_t> k(2500);
    std::vector<std::string> t(2500);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The three columns take different paths: x is stored as ByteStreamSplit, while k and t
        // ask for a dictionary, t with only 13 distinct texts.
        x[i] = std::sin(static_cast<double>(i)) * 100.0;
        k[i] = static_cast<std::int64_t>(i * i % 977);
        t[i] = "r" + std::to_string(i % 13);
    }
    const auto batch = RecordBatch::from_columns(
        {{"x", make_float64_array(x)}, {"k", make_int64_array(k)}, {"t", make_utf8_array(t)}});
    const auto base = (std::filesystem::temp_directory_path() / ("orvanta_pt_waves_" + std::to_string(::getpid()))).string();
    std::vector<std::string> bytes;
    for (int workers : {1, 8}) {
        const auto path = base + "_" + std::to_string(workers);
        // The writer reads its number of chunks in flight from the current arena, so running
        // inside this one sets it to at most 1 or 8.
        tbb::task_arena(workers).execute([&] {
            auto w = ParquetTableWriter::create(OutputFile::create(path), batch.schema(), 100);
            w.write_batch(batch);
            w.close();
        });
        std::ifstream in(path, std::ios::binary);
        bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto back = read_parquet_table(path);
        EXPECT_EQ(back.num_rows(), 2500);
        // Row 2499 is the last row of the last group, and row 1234 below lies inside group 12: a
        // lost or swapped group would show in one of them.
        EXPECT_EQ(back.column(0)->values<double>()[2499], x[2499]);
        EXPECT_EQ(back.column(1)->values<std::int64_t>()[1234], k[1234]);
        std::filesystem::remove(path);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
    // Two files that were both empty would also be equal, so the size is checked as well.
    EXPECT_GT(bytes[0].size(), 1000u);
}

// The whole-file read decodes flat fixed-width columns in place, spreading values around nulls: it
// must give what the row groups give one by one, with nulls in some groups only and groups whose
// rows do not fill whole bitmap bytes.
TEST(ParquetTable, WholeFileReadMatchesTheRowGroupsReadOneByOne) {
    // In groups of 125 rows this gives 9 groups, the last of 3 rows. Since 125 = 15 * 8 + 5, the
    // second group's validity bits start at bit 5 of a byte, and joining them needs shifts.
    const std::int64_t n = 1003;
    std::vector<double> x(n);
    std::vector<std::int32_t> k(n);
    std::vector<float> f(n);
    std::vector<std::string> t(n);
    std::vector<bool> x_valid(n, true), k_valid(n, true);
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = std::cos(static_cast<double>(i)) * 10.0;
        k[i] = static_cast<std::int32_t>(i * 7 % 101);
        f[i] = static_cast<float>(i) / 3.0f;
        t[i] = "s" + std::to_string(i % 5);
        // Rows 300 to 699 fall in groups 2 to 5, so group 1 and groups 6 to 8 have no nulls in x.
        if (i >= 300 && i < 700 && i % 3 == 0) x_valid[i] = false;  // nulls in the middle groups only
        // The last row, 1002, is not a multiple of 11 (1002 = 91 * 11 + 1), so it is made null by
        // name to put a null at the very end of the column.
        if (i % 11 == 0 || i == n - 1) k_valid[i] = false;
    }
    // Row 0 held cos(0) * 10 = 10. Made null, it lets the check on raw values further down tell a
    // cleared slot from one that kept its number.
    x_valid[0] = false;
    PrimitiveBuilder<float> fb(float32());
    for (float v : f) fb.append(v);
    // Texts with nulls in some groups only, joined across the groups at once.
    StringBuilder ub;
    // The first null is row 504, in group 4, so groups 0 to 3 have none. The accented letter takes
    // more than one byte in UTF-8, so byte offsets and character counts differ.
    for (std::int64_t i = 0; i < n; ++i) (i > 500 && i % 4 == 0) ? ub.append_null() : ub.append("é" + std::to_string(i));
    // ASCII texts of a small dictionary with nulls, some groups without any, a short value before a long one.
    StringBuilder vb;
    // Groups 2 and 3 (rows 250 to 499) have no nulls. Every third row takes the long text and the
    // others one of v0 to v3, so five distinct values with very different lengths alternate.
    for (std::int64_t i = 0; i < n; ++i)
        (i % 7 == 2 && (i < 250 || i > 600)) ? vb.append_null() : vb.append(i % 3 ? "v" + std::to_string(i % 4) : "a long value of the dictionary");
    PrimitiveBuilder<std::int32_t> kb(int32());
    for (std::int64_t i = 0; i < n; ++i) k_valid[i] ? kb.append(k[i]) : kb.append_null();
    const auto batch = RecordBatch::from_columns({{"x", make_float64_array(x, &x_valid)},
                                                  {"k", kb.finish()},
                                                  {"f", fb.finish()},
                                                  {"t", make_utf8_array(t)},
                                                  {"u", ub.finish()},
                                                  {"v", vb.finish()}});
    const auto path = (std::filesystem::temp_directory_path() / ("orvanta_pt_whole_" + std::to_string(::getpid()))).string();
    // The group size is given here directly, because with kRowGroupRows all 1003 rows would fall
    // into one group.
    auto w = ParquetTableWriter::create(OutputFile::create(path), batch.schema(), 125);
    w.write_batch(batch);
    w.close();
    // Without memory for whole columns, every column is assembled group by group and joined.
    for (auto [workers, memory] : {std::pair{1, UINT64_MAX}, std::pair{8, UINT64_MAX}, std::pair{8, std::uint64_t{0}}}) {
        tbb::task_arena(workers).execute([&, &memory = memory] {
            const auto back = read_parquet_table(path, memory);
            // A failed ASSERT returns from this lambda only, which is enough to keep the value
            // reads below from indexing a column of the wrong length.
            ASSERT_EQ(back.num_rows(), n);
            for (std::size_t c = 0; c < batch.num_columns(); ++c) {
                EXPECT_TRUE(arrays_equal(*back.column(c), *batch.column(c))) << c;
                EXPECT_EQ(back.column(c)->null_count, batch.column(c)->null_count) << c;
            }
            // Zeros lie under the nulls, as the group-by-group read leaves them.
            EXPECT_EQ(back.column(0)->values<double>()[0], 0.0);
            EXPECT_EQ(back.column(1)->values<std::int32_t>()[n - 1], 0);
        });
    }
    std::filesystem::remove(path);
}

// Footer counts are only claims: rows the pages do not hold are refused as damage (never a buffer
// sized from the claim, never unset values), and a row group of no rows reads as nothing.
TEST(ParquetTable, FooterRowCountsThePagesDoNotBackAreRefused) {
    const auto path = (std::filesystem::temp_directory_path() / ("orvanta_pt_claims_" + std::to_string(::getpid()))).string();
    // Groups of 100 rows make three, so row_groups[1] used below is truly a middle one with
    // neighbours on both sides. Column x has no nulls and k has one in every seven rows, so both
    // kinds of chunk are tried.
    const std::int64_t n = 300;
    std::vector<double> x(n);
    std::vector<bool> valid(n);
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = 0.5 * static_cast<double>(i);
        valid[i] = i % 7 != 3;
    }
    PrimitiveBuilder<std::int32_t> kb(int32());
    for (std::int64_t i = 0; i < n; ++i) valid[i] ? kb.append(static_cast<std::int32_t>(i)) : kb.append_null();
    const auto batch = RecordBatch::from_columns({{"x", make_float64_array(x)}, {"k", kb.finish()}});
    auto w = ParquetTableWriter::create(OutputFile::create(path), batch.schema(), 100);
    w.write_batch(batch);
    w.close();
    std::string file;
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::uint32_t len;
    // A Parquet file ends with the footer, its length in 4 little-endian bytes and the 4 bytes
    // PAR1. The length therefore starts 8 bytes before the end, and copying it straight into an
    // integer needs a little-endian host.
    std::memcpy(&len, file.data() + file.size() - 8, 4);
    // Everything before the footer is kept byte for byte, so the page offsets recorded in the
    // metadata stay right when another footer is put behind it.
    const std::string body = file.substr(0, file.size() - 8 - len);
    const auto meta = parquet::read_file_metadata(reinterpret_cast<const std::uint8_t*>(file.data()) + body.size(), len);
    // Rewrites the file as the old pages plus a footer made from `m`, with its new length and the
    // closing mark. Each call truncates the file, so cases do not build on one another.
    auto write_with = [&](const parquet::FileMetaData& m) {
        std::vector<std::uint8_t> footer;
        parquet::write_file_metadata(m, footer);
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(body.data(), static_cast<std::streamsize>(body.size()));
        o.write(reinterpret_cast<const char*>(footer.data()), static_cast<std::streamsize>(footer.size()));
        const auto flen = static_cast<std::uint32_t>(footer.size());
        o.write(reinterpret_cast<const char*>(&flen), 4);
        o.write("PAR1", 4);
    };
    // The middle group and its chunks claim `extra` more rows than their pages hold.
    for (const auto& [extra, message] : {std::pair<std::int64_t, std::string>{5, "column chunk holds fewer values than declared"},
                                         {std::int64_t{1} << 40, "column chunk declares an implausible value count"}}) {
        // Works on a copy, so that the next case starts from the true counts again.
        auto m = meta;
        m.num_rows += extra;
        // File, group and chunk counts are raised together and agree with each other; only the
        // pages contradict them. For extra = 5 the group claims 105 rows where its pages hold 100.
        m.row_groups[1].num_rows += extra;
        for (auto& c : m.row_groups[1].columns) c.meta.num_values += extra;
        write_with(m);
        // Whole-column and group-by-group reads, with one worker or eight, must all end in the
        // same message.
        for (auto [workers, memory] : {std::pair{1, UINT64_MAX}, std::pair{8, UINT64_MAX}, std::pair{8, std::uint64_t{0}}})
            tbb::task_arena(workers).execute([&, &memory = memory, &message = message, &extra = extra, &workers = workers] {
                EXPECT_EQ(core::testing::error_of([&] { read_parquet_table(path, memory); }), "Parquet error: " + message)
                    << extra << " " << workers;
            });
    }
    // A group of no rows between the others, at the first and at the end.
    for (std::size_t at : {0, 1, 3}) {
        auto m = meta;
        // The copy keeps the first group's page offsets, which lead to 100 real rows. With its
        // counts at zero the reader must take none of them, or the 300 rows would come out longer.
        // The file's own total needs no change.
        parquet::RowGroup empty = m.row_groups[0];
        empty.num_rows = 0;
        for (auto& c : empty.columns) c.meta.num_values = 0;
        m.row_groups.insert(m.row_groups.begin() + static_cast<std::ptrdiff_t>(at), empty);
        write_with(m);
        for (auto [workers, memory] : {std::pair{1, UINT64_MAX}, std::pair{8, UINT64_MAX}, std::pair{8, std::uint64_t{0}}})
            tbb::task_arena(workers).execute([&, &memory = memory, &workers = workers] {
                const auto back = read_parquet_table(path, memory);
                ASSERT_EQ(back.num_rows(), n);
                for (std::size_t c = 0; c < batch.num_columns(); ++c)
                    EXPECT_TRUE(arrays_equal(*back.column(c), *batch.column(c))) << at << " " << workers << " " << c;
            });
    }
    std::filesystem::remove(path);
}

// A page whose compressed frame declares 2 GiB: no 2 GiB buffer is made for a few bytes of data.
TEST(ParquetTable, PageDeclaringMoreThanItsBytesCanHoldIsRefused) {
    const auto path = (std::filesystem::temp_directory_path() / ("orvanta_pt_bomb_" + std::to_string(::getpid()))).string();
    // A required column: its v2 page is the compressed values alone.
    write_parquet_batches(path, make_schema({Field("a", float64(), false)}),
                          {RecordBatch::from_columns({{"a", make_float64_array({1, 2, 3, 4})}})});
    std::string file;
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::uint32_t len;
    std::memcpy(&len, file.data() + file.size() - 8, 4);
    auto meta = parquet::read_file_metadata(reinterpret_cast<const std::uint8_t*>(file.data()) + file.size() - 8 - len, len);
    auto& chunk = meta.row_groups.at(0).columns.at(0);
    auto [header, used] = parquet::read_page_header(
        reinterpret_cast<const std::uint8_t*>(file.data()) + chunk.meta.data_page_offset, file.size());
    // A frame declaring 2^31 - 1 bytes of content, holding one block that repeats one byte.
    const std::uint32_t content = 0x7FFFFFFF;
    std::vector<std::uint8_t> frame{0x28, 0xB5, 0x2F, 0xFD, 0xA0};
    // Appends the size low byte first: FF FF FF 7F.
    for (int k = 0; k < 4; ++k) frame.push_back(static_cast<std::uint8_t>(content >> (8 * k)));
    // 1 | 2 | 256 = 259, or 0x103, written below low byte first as 03 01 00 and followed by the
    // byte to repeat. The whole frame comes to 5 + 4 + 4 = 13 bytes.
    const std::uint32_t block = 1 | (1 << 1) | (32 << 3);
    frame.insert(frame.end(), {static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(block >> 8), 0, 0x41});
    // The header claims the same size as the frame, so the two agree and the refusal cannot come
    // from a difference between them.
    header.uncompressed_page_size = static_cast<std::int32_t>(content);
    // The compressed size is the true one, so the page can be read in full and only the declared
    // content is out of proportion.
    header.compressed_page_size = static_cast<std::int32_t>(frame.size());
    std::vector<std::uint8_t> out{'P', 'A', 'R', '1'};
    parquet::write_page_header(header, out);
    out.insert(out.end(), frame.begin(), frame.end());
    // The new file holds nothing but the opening mark before its one page, so the page header
    // starts at byte 4.
    chunk.meta.data_page_offset = 4;
    chunk.file_offset = 4;
    // An offset into the old file would mean nothing in the rebuilt one.
    chunk.meta.dictionary_page_offset.reset();
    // Taken before the footer is appended, so it counts the page header and the frame, less the 4
    // bytes of the opening mark.
    chunk.meta.total_compressed_size = static_cast<std::int64_t>(out.size() - 4);
    std::vector<std::uint8_t> footer;
    parquet::write_file_metadata(meta, footer);
    out.insert(out.end(), footer.begin(), footer.end());
    const auto flen = static_cast<std::uint32_t>(footer.size());
    // Writes the footer's length low byte first, whatever the byte order of the host.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(flen >> (8 * k)));
    out.insert(out.end(), {'P', 'A', 'R', '1'});
    {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    }
    EXPECT_EQ(core::testing::error_of([&] { read_parquet_table(path); }),
              "Parquet error: page declares an implausible uncompressed size");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvanta::io
