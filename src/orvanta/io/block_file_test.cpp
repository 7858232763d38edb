/*
 * Checks block-model and point Parquet files by writing real files to the temp directory and
 * reading them back, whole and in chunks. The helpers build small grids whose grade values are
 * derived from the cell index, so a value read back shows which cell it came from, however the
 * rows were split. Refusals are compared by message text, which makes the wording part of what is
 * pinned here. A regular file must take its cells in index order and be complete at `finish`;
 * masked and sub-blocked files have looser ordering rules. The thread test drives the same writer
 * through a channel, where an orderly close and a dropped sender end differently.
 */
#include "orvanta/io/block_file.hpp"

#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/io/parquet/reader.hpp"
#include "orvanta/io/parquet_contents.hpp"
#include "orvanta/io/parquet_table.hpp"
#include "orvanta/json/value.hpp"

namespace orvanta::io {
namespace {

using namespace orvanta::columnar;
using core::BlockGrid;
using core::BlockModel;

// The process id keeps concurrent test processes apart. Within one process the name alone decides
// the path, so tests that share a name would overwrite each other's file.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("orvanta_io_" + std::to_string(::getpid()) + "_" + name)).string();
}

BlockGrid grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    BlockGrid g;
    g.origin = {100.0, 200.0, 0.0};
    g.size = {10.0, 10.0, 5.0};
    g.count = {nx, ny, nz};
    return g;
}

// Row k holds half of its cell index, (first + k) * 0.5, so a piece carries the same values as the
// matching part of a whole model. Cell 5999 gets 2999.5. Halves are exact in a double, which lets
// the tests compare with EXPECT_EQ.
RecordBatch grades(std::uint64_t first, std::uint64_t n) {
    std::vector<double> v(n);
    for (std::uint64_t k = 0; k < n; ++k) v[k] = static_cast<double>(first + k) * 0.5;
    return core::batch_with_column_unit(RecordBatch::from_columns({{"au", make_float64_array(std::move(v))}}), "au", "g/t");
}

// Covers the consecutive cells first to first + n - 1 with their matching grades. The range is not
// checked against the grid here, so callers keep it inside.
BlockModel masked_piece(const BlockGrid& g, std::uint64_t first, std::uint64_t n) {
    std::vector<std::uint64_t> cells(n);
    for (std::uint64_t k = 0; k < n; ++k) cells[k] = first + k;
    return BlockModel::new_masked(g, std::move(cells), grades(first, n));
}

// The layout `{}` means Regular, the default kind. Such a file accepts masked chunks as long as
// together they run through the grid's cells in order.
TEST(BlockFile, RegularModelWrittenInMaskedPiecesReadsBackWholeAndInChunks) {
    const auto g = grid(20, 30, 10);
    const auto path = temp_path("pieces.parquet");
    auto w = BlockFileWriter::create(path, g, {}, "EPSG:32633");
    w.set_length_unit("m");
    // Six pieces starting at 0, 1000, ... 5000 cover exactly the 20 * 30 * 10 = 6000 cells, which
    // `finish` requires.
    for (std::uint64_t first = 0; first < 6000; first += 1000) w.write_chunk(masked_piece(g, first, 1000));
    w.write_chunk(BlockModel::new_masked(g, {}, grades(0, 0)));  // an empty piece adds nothing
    w.finish();

    const auto meta = BlockFileMeta::read(path);
    EXPECT_EQ(meta.rows, 6000u);
    EXPECT_EQ(meta.columns, std::vector<std::string>{"au"});
    EXPECT_EQ(meta.crs, "EPSG:32633");
    EXPECT_EQ(meta.length_unit, "m");
    EXPECT_EQ(meta.grid, g);
    // The raw text is compared, so key order and number style are fixed too: counts are written as
    // integers, while origin, rotation and size keep a decimal point. A count such as 20.0 would
    // not read back, because `read_file_grid` refuses decimal counts.
    const auto entry = parquet::FileReader::open(path)->schema()->metadata.get("orvanta");
    EXPECT_EQ(*entry,
              "{\"count\":[20,30,10],\"crs\":\"EPSG:32633\",\"kind\":\"block_model\",\"layout\":\"regular\","
              "\"length_unit\":\"m\",\"origin\":[100.0,200.0,0.0],\"rotation\":[0.0,0.0,0.0],\"size\":[10.0,10.0,5.0]}");

    // Although only masked pieces were written, a full read gives a regular layout, since the
    // file's own layout decides and not that of its chunks.
    const auto whole = std::get<BlockModel>(read_parquet_file(path));
    EXPECT_TRUE(std::holds_alternative<core::RegularLayout>(whole.layout()));
    EXPECT_EQ(whole.length_unit, "m");
    EXPECT_EQ(core::column_unit(whole.attributes(), "au"), "g/t");
    EXPECT_EQ(whole.attributes().column(0)->values<double>()[5999], 2999.5);

    // 2500 is deliberately no multiple of the 1000-row pieces, so chunks must cross the written
    // boundaries: 6000 rows come back as 2500, 2500 and 1000.
    auto reader = BlockChunkReader::open(meta, 2500, std::nullopt);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    while (auto c = reader.next_chunk()) {
        // A part of a regular file comes back masked, with its cells' positions in the full grid.
        // `std::get` throws if a chunk has another layout.
        const auto& cells = std::get<core::MaskedLayout>(c->layout()).index;
        spans.emplace_back(cells.front(), cells.back());
        EXPECT_EQ(c->crs, "EPSG:32633");
        EXPECT_EQ(c->length_unit, "m");
    }
    EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2499}, {2500, 4999}, {5000, 5999}}));
    std::filesystem::remove(path);
}

// Each case starts a new writer on the same path, because a writer that has refused a chunk is not
// reused. None of them reaches a successful `finish`.
TEST(BlockFile, WriterRefusals) {
    const auto g = grid(20, 30, 10);
    const auto path = temp_path("refuse.parquet");
    // Gives a writer that has taken cells 0 to 999, so the one acceptable next cell is 1000.
    auto regular = [&] {
        auto w = BlockFileWriter::create(path, g, {}, std::nullopt);
        w.write_chunk(masked_piece(g, 0, 1000));
        return w;
    };
    const std::string order = "invalid orvanta metadata: a regular file takes every cell once, in index order";
    // The three starts around cell 1000 are a gap (1001 skips cell 1000), an overlap (999 is
    // already written) and a restart at 0. They share one message.
    EXPECT_EQ(core::testing::error_of([&] { regular().write_chunk(masked_piece(g, 1001, 10)); }), order);
    EXPECT_EQ(core::testing::error_of([&] { regular().write_chunk(masked_piece(g, 999, 10)); }), order);
    EXPECT_EQ(core::testing::error_of([&] { regular().write_chunk(masked_piece(g, 0, 10)); }), order);
    // A whole regular model begins at cell 0, so it is refused once any cells have been written,
    // even though its geometry matches.
    EXPECT_EQ(
        core::testing::error_of([&] { regular().write_chunk(BlockModel::new_regular(g, grades(0, 6000))); }),
        order);
    // The loop adds cells 1000 to 3999 to the first 1000. Each chunk is valid by itself; the
    // shortfall of 4000 against 6000 can only be seen at `finish`.
    EXPECT_EQ(core::testing::error_of([&] {
                  auto w = regular();
                  for (std::uint64_t f = 1000; f < 4000; f += 1000) w.write_chunk(masked_piece(g, f, 1000));
                  w.finish();
              }),
              "invalid orvanta metadata: a regular file needs all 6000 cells, got 4000");
    EXPECT_EQ(core::testing::error_of([&] { BlockFileWriter::create(path, g, {}, std::nullopt).finish(); }),
              "invalid orvanta metadata: a regular file needs all 6000 cells, got 0");
    // A masked file has no fixed number of cells to reach, so the check at `finish` is that there
    // is at least one block.
    EXPECT_EQ(
        core::testing::error_of([&] {
            BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Masked, {}}, std::nullopt).finish();
        }),
        "invalid orvanta metadata: no blocks were written");

    // Moves the origin by the smallest step a double allows, which shows that geometry is compared
    // exactly, without a tolerance. The chunk starts at the expected cell 1000, so order cannot be
    // the cause of the refusal.
    auto shifted = g;
    shifted.origin[0] = std::nextafter(shifted.origin[0], 1e9);
    EXPECT_EQ(core::testing::error_of([&] { regular().write_chunk(masked_piece(shifted, 1000, 1)); }),
              "invalid orvanta metadata: chunk geometry differs from the file's");

    // Two sub-blocks share parent 3 and split it in half along the first axis. Extents are given
    // as u0, v0, w0, u1, v1, w1, the order of `kExtentColumns`.
    const auto sub = BlockModel::new_subblocked(g, {3, 3}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}}, std::nullopt, grades(0, 2));
    EXPECT_EQ(core::testing::error_of([&] {
                  BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Masked, {}}, {}).write_chunk(sub);
              }),
              "invalid orvanta metadata: sub-blocks cannot go to a masked file");
    // The reverse mismatch: masked cells have no extents to fill the columns a sub-blocked file
    // needs.
    EXPECT_EQ(core::testing::error_of([&] {
                  BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Subblocked, {}}, {}).write_chunk(masked_piece(g, 0, 3));
              }),
              "invalid orvanta metadata: a sub-blocked file takes sub-blocked chunks");

    // Files that would not read back are refused before anything is written.
    auto masked = [&] {
        // This writer's last cell is 109. Gaps are allowed in a masked file, so starting at 100 is
        // fine.
        auto w = BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Masked, {}}, std::nullopt);
        w.write_chunk(masked_piece(g, 100, 10));
        return w;
    };
    // Cells 105 to 114 overlap the 100 to 109 already written. The chunk is in order internally,
    // so the check has to carry the last cell over from one chunk to the next.
    EXPECT_EQ(core::testing::error_of([&] { masked().write_chunk(masked_piece(g, 105, 10)); }),
              "invalid orvanta metadata: masked cells must increase across chunks");
    // The first chunk ends at parent 3 and the second starts at parent 2. Unlike masked cells,
    // parents may repeat, because one parent can hold several sub-blocks.
    EXPECT_EQ(core::testing::error_of([&] {
                  auto w = BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Subblocked, {}}, std::nullopt);
                  w.write_chunk(sub);
                  w.write_chunk(BlockModel::new_subblocked(g, {2}, {{0, 0, 0, 1, 1, 1}}, std::nullopt, grades(0, 1)));
              }),
              "invalid orvanta metadata: sub-block parents must not decrease across chunks");
    // An attribute of this name would collide with the index column that the file itself stores.
    EXPECT_EQ(core::testing::error_of([&] {
                  auto t = RecordBatch::from_columns({{"__orvanta_index", make_uint64_array({7})}});
                  BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Masked, {}}, {})
                      .write_chunk(BlockModel::new_masked(g, {1}, t));
              }),
              "invalid orvanta metadata: column __orvanta_index is reserved for the file's own use");
    // Cell 200 comes after 109, so the order is valid and only the column name `cu`, where the
    // first chunk had `au`, causes the refusal.
    EXPECT_EQ(core::testing::error_of([&] {
                  auto t = RecordBatch::from_columns({{"cu", make_float64_array({1.0})}});
                  masked().write_chunk(BlockModel::new_masked(g, {200}, t));
              }),
              "invalid orvanta metadata: chunk columns differ from the file's");
    // `remove` returns false for a path that does not exist, so this works whether or not an
    // abandoned writer left something behind.
    std::filesystem::remove(path);
}

TEST(BlockFile, SubblockedFileWithProjectionAndUnits) {
    const auto g = grid(4, 4, 2);
    const auto path = temp_path("sub.parquet");
    auto table = RecordBatch::from_columns({{"au", make_float64_array({1, 2, 3})}, {"rock", make_utf8_array({"a", "b", "c"})}});
    // Parent 1 appears twice, for its two halves. The extents fit the sub-grid {2, 1, 4}: 0.5 is
    // one of 2 steps along the first axis and 0.25 one of 4 along the third.
    const auto model = BlockModel::new_subblocked(g, {1, 1, 9}, {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 0.25}},
                                                  std::array<std::uint32_t, 3>{2, 1, 4}, table);
    auto w = BlockFileWriter::create(path, g, BlockFileLayout::of(model), std::nullopt);
    // Passing no unit is still a setting: the writer holds an optional inside an optional, so it
    // can tell "set to none" from "not set". The unit for `zz`, which is no column of the table,
    // does not make the write fail.
    w.set_length_unit(std::nullopt).set_extra_metadata({{"au", "ppm"}, {"zz", "m"}});
    w.write_chunk(model);
    w.finish();

    const auto meta = BlockFileMeta::read(path);
    EXPECT_EQ(meta.layout, (BlockFileLayout{BlockFileLayout::Kind::Subblocked, std::array<std::uint32_t, 3>{2, 1, 4}}));
    EXPECT_FALSE(meta.crs);
    // The projection names attributes only. The index and extent columns are read regardless,
    // which is why the layout below still equals the model's.
    auto reader = BlockChunkReader::open(meta, 10, std::vector<std::string>{"rock"});
    const auto chunk = reader.next_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->layout(), model.layout());
    EXPECT_EQ(chunk->attributes().num_columns(), 1u);
    EXPECT_EQ(chunk->attributes().field(0).name, "rock");
    // The three rows fit in the first chunk of up to 10, so the second call finds the file
    // exhausted.
    EXPECT_FALSE(reader.next_chunk());
    const auto whole = std::get<BlockModel>(read_parquet_file(path));
    // The table had no unit on `au`; this one comes from `set_extra_metadata`.
    EXPECT_EQ(core::column_unit(whole.attributes(), "au"), "ppm");
    // An unknown column is refused by `open`, before any chunk is asked for.
    EXPECT_EQ(
        core::testing::error_of([&] { BlockChunkReader::open(meta, 10, std::vector<std::string>{"cu"}); }),
        "invalid orvanta metadata: no column cu");
    EXPECT_EQ(core::testing::error_of([&] { BlockChunkReader::open(meta, 0, std::nullopt); }),
              "invalid orvanta metadata: chunks need at least one row");
    std::filesystem::remove(path);
}

// With no attribute columns, nothing else in the file would carry the row count. The 3 * 2 * 2 =
// 12 cells are therefore stored as indices 0 to 11.
TEST(BlockFile, RegularModelWithoutAttributesKeepsItsRowsInTheIndexColumn) {
    const auto g = grid(3, 2, 2);
    const auto path = temp_path("bare.parquet");
    write_block_model_file(path, BlockModel::new_regular(g, core::testing::rows_only(12)));
    const auto table = read_parquet_table(path);
    ASSERT_EQ(table.num_columns(), 1u);
    EXPECT_EQ(table.field(0).name, "__orvanta_index");
    // The writer declares the index column non-nullable, in line with the reader, which refuses an
    // index that holds nulls.
    EXPECT_FALSE(table.field(0).nullable);
    EXPECT_EQ(table.column(0)->values<std::uint64_t>()[11], 11u);
    const auto whole = std::get<BlockModel>(read_parquet_file(path));
    EXPECT_EQ(whole.attributes().num_columns(), 0u);
    EXPECT_EQ(whole.row_count(), 12u);
    // Reserved columns are left out of the user's column list, so it is empty although the file
    // has one column.
    EXPECT_EQ(BlockFileMeta::read(path).columns, std::vector<std::string>{});
    std::filesystem::remove(path);
}

// Reserved columns of files from elsewhere: absent or of another type, they are refused, never misread.
TEST(BlockFile, ReservedColumnsMissingOrOfAnotherType) {
    const auto path = temp_path("foreign.parquet");
    // The entry leaves out `crs` and `length_unit`, and the sub-blocked one has a null `grid`.
    // Reading gets past these to the column checks, so they count as unset rather than as errors.
    const std::string entry = R"({"count":[4,1,1],"kind":"block_model","layout":"masked","origin":[0,0,0],"rotation":[0,0,0],"size":[1,1,1]})";
    const std::string sub = R"({"count":[4,1,1],"grid":null,"kind":"block_model","layout":"subblocked","origin":[0,0,0],"rotation":[0,0,0],"size":[1,1,1]})";
    // A validity mask: the first value is present, the second is null.
    const std::vector<bool> one_null{true, false};
    struct Case {
        std::string entry;
        RecordBatch table;
        const char* error;
    };
    // Each table is right except for one fault, so the message can name only that fault. The Int64
    // indices 0 and 2 would fit UInt64, yet they are refused: the type is checked, not the values.
    const Case cases[] = {
        {entry, RecordBatch::from_columns({{"au", make_float64_array({1.0, 2.0})}}),
         "invalid orvanta metadata: missing column __orvanta_index"},
        {entry, RecordBatch::from_columns({{"au", make_float64_array({1.0, 2.0})}, {"__orvanta_index", make_int64_array({0, 2})}}),
         "invalid orvanta metadata: column __orvanta_index must be UInt64"},
        {entry, RecordBatch::from_columns({{"__orvanta_index", make_uint64_array({0, 2}, &one_null)}}),
         "invalid orvanta metadata: column __orvanta_index holds nulls"},
        {sub, RecordBatch::from_columns({{"__orvanta_index", make_uint64_array({0, 2})}}),
         "invalid orvanta metadata: missing column __orvanta_u0"},
        {sub, RecordBatch::from_columns({{"__orvanta_index", make_uint64_array({0})}, {"__orvanta_u0", make_float32_array({0.0f})}}),
         "invalid orvanta metadata: column __orvanta_u0 must be Float64"},
    };
    // Whole-file and chunked reading must report the same error, so that callers see no difference
    // between the two paths.
    for (const auto& c : cases) {
        write_parquet_with_metadata(path, c.table, c.entry);
        EXPECT_EQ(core::testing::error_of([&] { read_parquet_file(path); }), c.error);
        // Opening and reading sit in one lambda, so the test leaves open which of the steps
        // throws.
        EXPECT_EQ(core::testing::error_of([&] {
                      BlockChunkReader::open(BlockFileMeta::read(path), 10, std::nullopt).next_chunk();
                  }),
                  c.error);
    }
    std::filesystem::remove(path);
}

TEST(BlockFile, MetadataMembers) {
    struct Case {
        const char* json;
        const char* error;  // empty: reads
    };
    // A wrong number of values, a null and a decimal count share one message. Integers are
    // accepted for origin, size and rotation, but decimals are not accepted for `count`.
    const Case cases[] = {
        {R"({"origin":[0,0,0],"size":[1,1,1],"count":[2,2,2],"rotation":[0,0,0]})", ""},
        {R"({"origin":[0,0,0],"size":[1,1,1],"count":[10.0,10.0,10.0],"rotation":[0,0,0]})",
         "invalid orvanta metadata: `count` must hold 3 values"},
        {R"({"origin":[0,0],"size":[1,1,1],"count":[2,2,2],"rotation":[0,0,0]})",
         "invalid orvanta metadata: `origin` must hold 3 values"},
        {R"({"origin":[0,0,0],"size":[1,1,1],"count":[2,2,2],"rotation":null})",
         "invalid orvanta metadata: `rotation` must hold 3 values"},
    };
    // `error_of` gives "<no error>" when nothing is thrown, so an empty expectation is mapped to
    // that text.
    for (const auto& c : cases)
        EXPECT_EQ(core::testing::error_of([&] { read_file_grid(json::parse(c.json)); }),
                  c.error[0] ? c.error : "<no error>");
    using K = BlockFileLayout::Kind;
    // Layout names are matched exactly, including case and hyphen. A near miss is not an error: it
    // reads as Regular, and so would a misspelt sub-blocked file.
    EXPECT_EQ(read_file_layout(json::parse(R"({"layout":"Masked"})")).kind, K::Regular);
    EXPECT_EQ(read_file_layout(json::parse(R"({"layout":"sub-blocked"})")).kind, K::Regular);
    // A missing `grid` means sub-blocks without a regular sub-grid, whereas one with two counts
    // instead of three is refused below.
    EXPECT_EQ(read_file_layout(json::parse(R"({"layout":"subblocked"})")), (BlockFileLayout{K::Subblocked, std::nullopt}));
    EXPECT_EQ(core::testing::error_of(
                  [&] { read_file_layout(json::parse(R"({"layout":"subblocked","grid":[1,2]})")); }),
              "invalid orvanta metadata: sub-grid must hold 3 counts");
}

// The 250 * 100 * 100 cells are written in five pieces of 500000. Chunks of 1000000 each span two
// pieces, and the last holds the remaining 500000.
TEST(BlockFile, TwoAndAHalfMillionBlocksInChunks) {
    const auto g = grid(250, 100, 100);
    const auto path = temp_path("big.parquet");
    auto w = BlockFileWriter::create(path, g, {}, std::nullopt);
    for (std::uint64_t first = 0; first < 2500000; first += 500000) w.write_chunk(masked_piece(g, first, 500000));
    w.finish();
    auto reader = BlockChunkReader::open(BlockFileMeta::read(path), 1000000, std::nullopt);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    while (auto c = reader.next_chunk()) {
        const auto& cells = std::get<core::MaskedLayout>(c->layout()).index;
        spans.emplace_back(cells.front(), cells.back());
    }
    EXPECT_EQ(spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, 999999}, {1000000, 1999999}, {2000000, 2499999}}));
    const auto whole = std::get<BlockModel>(read_parquet_file(path));
    EXPECT_TRUE(std::holds_alternative<core::RegularLayout>(whole.layout()));
    EXPECT_EQ(whole.row_count(), 2500000u);
    EXPECT_EQ(whole.attributes().column(0)->values<double>()[2499999], 2499999 * 0.5);
    std::filesystem::remove(path);
}

// Blocks share one path and run in order: the last one relies on the complete 100-row file left by
// the second. Reordering them would break its final check.
TEST(BlockFileThread, WritesUntilTheChannelEndsAndStopsAtTheFirstError) {
    const auto g = grid(10, 10, 1);
    const auto path = temp_path("thread.parquet");
    for (std::size_t capacity : {1u, 4u}) {
        // Closed before any chunk: finish reports it.
        {
            auto [tx, rx] = make_channel<BlockModel>(capacity);
            auto w = BlockFileWriter::create(path, g, {BlockFileLayout::Kind::Masked, {}}, std::nullopt);
            // The writer and the receiving end move into the thread, so the test keeps only the
            // sender. `result.get()` waits for the thread and returns its first error, if there
            // was one.
            auto result = std::async(std::launch::async, write_block_chunk_from_thread, std::move(w), std::move(rx));
            tx.close();
            const auto err = result.get();
            ASSERT_TRUE(err);
            EXPECT_STREQ(err->what(), "invalid orvanta metadata: no blocks were written");
        }
        // A whole stream.
        {
            auto [tx, rx] = make_channel<BlockModel>(capacity);
            auto w = BlockFileWriter::create(path, g, {}, std::nullopt);
            auto result = std::async(std::launch::async, write_block_chunk_from_thread, std::move(w), std::move(rx));
            // Ten chunks of 10 cells fill the 10 * 10 * 1 grid. They outnumber either channel
            // capacity, so the thread has to receive while the test is still sending.
            for (std::uint64_t f = 0; f < 100; f += 10) EXPECT_TRUE(tx.send(masked_piece(g, f, 10)));
            tx.close();
            // This wait must come before the footer is read, because the file is finished on the
            // other thread.
            EXPECT_FALSE(result.get());
            EXPECT_EQ(BlockFileMeta::read(path).rows, 100u);
        }
        // A refused chunk ends the thread and later sends fail.
        {
            auto [tx, rx] = make_channel<BlockModel>(capacity);
            auto w = BlockFileWriter::create(path, g, {}, std::nullopt);
            auto result = std::async(std::launch::async, write_block_chunk_from_thread, std::move(w), std::move(rx));
            // The send succeeds because the channel only passes the chunk on; the 5 by 5 grid is
            // refused later, in the writer thread.
            EXPECT_TRUE(tx.send(masked_piece(grid(5, 5, 1), 0, 1)));
            // Waiting here makes the next send predictable: the thread has ended and its receiver
            // is gone. That chunk would itself be valid, so its failure comes from the closed
            // channel.
            const auto err = result.get();
            ASSERT_TRUE(err);
            EXPECT_STREQ(err->what(), "invalid orvanta metadata: chunk geometry differs from the file's");
            EXPECT_FALSE(tx.send(masked_piece(g, 0, 1)));
        }
        // A producer that fails after some chunks leaves the file the whole stream wrote, not its 50 rows.
        {
            auto [tx, rx] = make_channel<BlockModel>(capacity);
            auto w = BlockFileWriter::create(path, g, {}, std::nullopt);
            auto result = std::async(std::launch::async, write_block_chunk_from_thread, std::move(w), std::move(rx));
            try {
                // The sender is moved into the `try` scope so that the exception destroys it
                // without `close`, which ends the stream as aborted. Left in `tx`, it would
                // outlive the `catch`, and `result.get()` would wait for a stream that never ends.
                auto sender = std::move(tx);
                sender.send(masked_piece(g, 0, 50));
                throw std::runtime_error("producer failed");
            } catch (const std::runtime_error&) {
            }
            EXPECT_TRUE(result.get());
            // The 100 rows are those of the earlier complete stream. Creating a writer and sending
            // it 50 rows has not replaced the file at this path.
            EXPECT_EQ(BlockFileMeta::read(path).rows, 100u);
        }
    }
    std::filesystem::remove(path);
}

TEST(ParquetContents, PointsTablesAndKinds) {
    const auto path = temp_path("points.parquet");
    auto attrs = RecordBatch::from_columns({{"au", make_float64_array({1.5, 2.5})}, {"rock", make_utf8_array({"a", "b"})}},
                                           KeyValueMetadata(std::vector<std::pair<std::string, std::string>>{{"project", "p"}}));
    auto points = core::PointSet::make({{1, 2, 3}, {4, 5, 6}}, attrs);
    write_parquet_points(path, points);
    const auto back = std::get<core::PointSet>(read_parquet_file(path));
    EXPECT_EQ(back.coords(), points.coords());
    EXPECT_FALSE(back.crs);
    // The fields equal those passed in, so the coordinate columns are taken out of the attributes
    // again, and the file's own metadata entry does not leak into them either.
    EXPECT_EQ(back.attributes().schema()->fields, attrs.schema()->fields);
    EXPECT_FALSE(back.attributes().schema()->metadata.contains("orvanta"));
    // For points, an unset `crs` or `length_unit` is written as an explicit null.
    EXPECT_EQ(*parquet::FileReader::open(path)->schema()->metadata.get("orvanta"),
              R"({"crs":null,"kind":"points","length_unit":null})");

    // Has x and y but no z: complete as a plain table, incomplete as a point set. The entry text
    // alone decides which way it is read.
    const auto table = RecordBatch::from_columns({{"x", make_float64_array({1.0})}, {"y", make_float64_array({2.0})}});
    auto write_entry = [&](const std::string& text) { write_parquet_with_metadata(path, table, text); };
    write_entry(R"({"kind":"POINTS"})");
    EXPECT_EQ(core::testing::error_of([&] { read_parquet_file(path); }),
              R"(invalid orvanta metadata: unknown kind "POINTS")");
    // The numeric `crs` is not what stops the read; the error reported is the missing coordinate
    // column.
    write_entry(R"({"kind":"points","crs":4326})");
    EXPECT_EQ(core::testing::error_of([&] { read_parquet_file(path); }), "column `z` not found");
    // An entry without `kind` is no error, and the file reads as a plain table.
    write_entry(R"({"state":1})");
    EXPECT_TRUE(std::holds_alternative<RecordBatch>(read_parquet_file(path)));
    // Only the prefix is compared, since the rest of the message depends on the JSON parser.
    // `rfind` with position 0 matches solely at the start of the text.
    write_entry("{oops");
    EXPECT_EQ(
        core::testing::error_of([&] { read_parquet_file(path); }).rfind("invalid orvanta metadata: ", 0), 0u);
    EXPECT_EQ(
        core::testing::error_of([&] { BlockFileMeta::read(path); }).rfind("invalid orvanta metadata: ", 0),
        0u);
    // With no metadata entry the file is still a valid table, but `BlockFileMeta::read` refuses
    // it.
    write_parquet_table(path, table);
    EXPECT_EQ(core::testing::error_of([&] { BlockFileMeta::read(path); }),
              "invalid orvanta metadata: not a block model file");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvanta::io
