/*
 * Exercises how block model attributes move from one set of blocks to another. Regularize cases
 * build a small source and a target grid, resample the source onto the target, and compare the
 * resulting columns with values worked out by hand or by a slower rule written in the test. Float
 * columns become volume-weighted averages, other columns are decided by a vote, and a fraction
 * column reports how much of each target block is covered. Larger cases repeat one computation
 * with different worker counts and chunk sizes and demand equal results. The rest covers
 * conversion to a regular layout, filtering by mask, taking rows and converting units. Expected
 * error texts are compared word for word, so rewording a message means editing it here too.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/test_util.hpp"

namespace orvanta::core {
namespace {

using namespace columnar;
using testing::error_of;
using testing::rows_only;

// The cell count comes first because it alone has no default, while BlockGrid takes origin, size,
// count, rotation in that order. Left alone, the defaults give unrotated cells of 10 x 10 x 10
// starting at zero.
BlockGrid regularize_grid_of(std::array<std::uint64_t, 3> count, Vec3 size = {10, 10, 10},
                             Vec3 origin = {0, 0, 0}, Vec3 rotation = {0, 0, 0}) {
    return BlockGrid{origin, size, count, rotation};
}

KeyValueMetadata unit(const std::string& u) {
    KeyValueMetadata m;
    m.set("unit", u);
    return m;
}

// The array must be float64, since elements are read as double without looking at its type. Nulls
// become nullopt, so one vector comparison checks values and validity together.
std::vector<std::optional<double>> floats(const Array& a) {
    std::vector<std::optional<double>> out;
    for (std::int64_t i = 0; i < a.length; ++i)
        out.push_back(a.is_valid(i) ? std::optional<double>(a.values<double>()[i]) : std::nullopt);
    return out;
}

// The lookup result is dereferenced unchecked, so the name must exist. The reference points into
// the model's own batch and must not outlive it.
const Array& column(const BlockModel& m, const std::string& name) { return *m.attributes().column_by_name(name); }

TEST(Regularize, SameModelCarriesEverythingWithFractionOne) {
    auto schema = make_schema({Field("g", float32(), true, unit("g/t")), Field("rock", utf8()), Field("n", int64())});
    const auto attrs = RecordBatch::make(schema, {make_float32_array({1.5f, 2.5f}), make_utf8_array({"a", "b"}),
                                                  make_int64_array({7, 9})});
    auto src = BlockModel::new_regular(regularize_grid_of({2, 1, 1}), attrs);
    // Only the source carries a length unit here. A unit missing on one side is accepted; two
    // different ones are refused, as the Errors test shows.
    src.length_unit = "m";
    const auto out = BlockModel::regularize(
        src, BlockModel::new_regular(regularize_grid_of({2, 1, 1}), rows_only(2)), 0.0);
    const auto& t = out.attributes();
    ASSERT_EQ(t.num_columns(), 4u);
    EXPECT_EQ(t.field(0).type, float64());
    EXPECT_EQ(t.field(0).metadata.get("unit"), "g/t");
    // The float32 input comes back as float64. 1.5 and 2.5 are exact in both types, which is why
    // plain equality works.
    EXPECT_EQ(floats(*t.column(0)), (std::vector<std::optional<double>>{1.5, 2.5}));
    EXPECT_EQ(t.column(1)->bytes_value(1), "b");
    EXPECT_EQ(t.column(2)->values<std::int64_t>()[0], 7);
    EXPECT_EQ(t.field(3).name, "fraction");
    EXPECT_EQ(t.field(3).metadata.get("unit"), "ratio");
    EXPECT_EQ(floats(*t.column(3)), (std::vector<std::optional<double>>{1.0, 1.0}));
}

TEST(Regularize, CoarserTargetAveragesAndPartialCover) {
    std::vector<double> v(16);
    // Each cell's value is its own row index, with x running fastest, so every expected average
    // can be read off the grid.
    for (int i = 0; i < 16; ++i) v[i] = i;
    const auto src =
        BlockModel::new_regular(regularize_grid_of({4, 4, 1}), testing::one_float_column("g", v));
    const auto out = BlockModel::regularize(
        src, BlockModel::new_regular(regularize_grid_of({2, 2, 1}, {20, 20, 10}), rows_only(4)), 0.0);
    // The first target block covers cells 0, 1, 4 and 5, whose mean is 10 / 4 = 2.5. The next
    // covers 2, 3, 6 and 7, giving 18 / 4 = 4.5.
    EXPECT_EQ(floats(column(out, "g")), (std::vector<std::optional<double>>{2.5, 4.5, 10.5, 12.5}));
    EXPECT_EQ(floats(column(out, "fraction")), (std::vector<std::optional<double>>{1, 1, 1, 1}));

    // A target half over the source, one outside.
    const auto half =
        BlockModel::new_regular(regularize_grid_of({2, 1, 1}, {20, 10, 10}, {30, 0, 0}), rows_only(2));
    auto o = BlockModel::regularize(src, half, 0.0);
    // The source ends at x = 40. The first target block spans x 30 to 50 and meets only cell 3, so
    // half of it is covered and its value is 3. The second spans 50 to 70 and meets nothing, which
    // gives a null even with a minimum fraction of 0.
    EXPECT_EQ(floats(column(o, "fraction")), (std::vector<std::optional<double>>{0.5, 0.0}));
    EXPECT_EQ(floats(column(o, "g")), (std::vector<std::optional<double>>{3.0, std::nullopt}));
    // A coverage of 0.5 is below the minimum of 0.6, so the value turns null, yet the fraction
    // column still reports the true 0.5.
    o = BlockModel::regularize(src, half, 0.6);
    EXPECT_EQ(floats(column(o, "g")), (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(floats(column(o, "fraction"))[0], 0.5);
}

TEST(Regularize, NullsVotesAndReplacedColumns) {
    const auto attrs = RecordBatch::from_columns(
        {{"g", make_float64_optional_array({1.0, std::nullopt, std::nullopt, std::nullopt})},
         {"rock", make_utf8_optional_array({"B", "A", std::nullopt, "A"})},
         {"n", make_int64_array({2, 1, 5, 5})}});
    const auto src = BlockModel::new_regular(regularize_grid_of({4, 1, 1}), attrs);
    // Both target columns share a name with something the result writes, and both have a different
    // type from it: n is text here but int64 in the source, and fraction is int64 but comes out as
    // float64. The checks below show that the position comes from the target and the type from the
    // new data.
    auto target_attrs = RecordBatch::from_columns({{"n", make_utf8_array({"x", "y"})}, {"fraction", make_int64_array({0, 0})}});
    const auto target = BlockModel::new_regular(regularize_grid_of({2, 1, 1}, {20, 10, 10}), target_attrs);
    const auto out = BlockModel::regularize(src, target, 0.0);
    const auto& t = out.attributes();
    // Target columns first (replaced in place), then the other source columns.
    ASSERT_EQ(t.num_columns(), 4u);
    EXPECT_EQ(t.field(0).name, "n");
    EXPECT_EQ(t.field(0).type, int64());
    EXPECT_EQ(t.column(0)->values<std::int64_t>()[0], 1);  // 1 and 2 tie: the smaller wins
    EXPECT_EQ(t.column(0)->values<std::int64_t>()[1], 5);
    EXPECT_EQ(t.field(1).name, "fraction");
    EXPECT_EQ(t.field(1).type, float64());
    EXPECT_EQ(t.field(2).name, "g");
    // Nulls do not weigh but still count in the fraction.
    EXPECT_EQ(floats(*t.column(2)), (std::vector<std::optional<double>>{1.0, std::nullopt}));
    EXPECT_EQ(floats(*t.column(1)), (std::vector<std::optional<double>>{1.0, 1.0}));
    EXPECT_EQ(t.column(3)->bytes_value(0), "A");  // A and B each fill half: A is smaller
    EXPECT_EQ(t.column(3)->bytes_value(1), "A");  // the null does not vote
}

TEST(Regularize, Errors) {
    const auto src = BlockModel::new_regular(regularize_grid_of({1, 1, 1}), rows_only(1));
    const auto turned = BlockModel::new_regular(
        regularize_grid_of({1, 1, 1}, {10, 10, 10}, {0, 0, 0}, {1e-12, 0, 0}), rows_only(1));
    // Copies of one valid model, each differing from it in a single tag, so that each mismatch is
    // tested alone.
    auto crs_a = src, crs_b = src, ft = src, m = src;
    crs_a.crs = "EPSG:4326";
    crs_b.crs = "EPSG:4674";
    ft.length_unit = "ft";
    m.length_unit = "m";
    // The table holds raw pointers to the locals above, which must stay alive until the loop has
    // run. The first row has both a bad fraction and a different rotation, and so fixes that the
    // fraction is checked first. NAN needs its own row because it compares false with both ends of
    // the range. A rotation differing by only 1e-12 is already a mismatch, and the last row
    // expects no error when just one side has a unit.
    const struct {
        const BlockModel* s;
        const BlockModel* t;
        double min_fraction;
        const char* message;
    } cases[] = {
        {&src, &turned, -0.1, "invalid geometry: min_fraction must be in [0, 1]"},
        {&src, &src, 1.5, "invalid geometry: min_fraction must be in [0, 1]"},
        {&src, &src, NAN, "invalid geometry: min_fraction must be in [0, 1]"},
        {&src, &turned, 0, "invalid geometry: models must share the rotation"},
        {&crs_a, &crs_b, 0, "source blocks are in CRS EPSG:4326 and target blocks in EPSG:4674; give them one CRS"},
        {&ft, &m, 0, "source blocks are in ft and target blocks in m; convert one with to_length_unit('ft')"},
        {&m, &src, 0, "<no error>"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { BlockModel::regularize(*c.s, *c.t, c.min_fraction); }), c.message);
    // A target whose one block spans more cells than can be visited is refused up front.
    const auto fine = BlockModel::new_masked(
        regularize_grid_of({1ull << 20, 1ull << 20, 1ull << 10}, {1, 1, 1}), {0}, rows_only(1));
    // This single block spans all 2^20 x 2^20 x 2^10 = 2^50 cells of the fine grid. The fine model
    // itself is cheap to build, as a masked layout lists only the one cell it keeps.
    const auto huge =
        BlockModel::new_regular(regularize_grid_of({1, 1, 1}, {1 << 20, 1 << 20, 1 << 10}), rows_only(1));
    EXPECT_EQ(error_of([&] { BlockModel::regularize(fine, huge, 0.0); }), "invalid geometry: too many cells");
    // So is a target of more rows than the memory holds, though its rows lie beyond the source.
    const auto beyond = BlockModel::new_regular(
        regularize_grid_of({1ull << 20, 1ull << 20, 1ull << 10}, {1, 1, 1}, {1e9, 0, 0}), rows_only(std::int64_t{1} << 50));
    // The target has 2^50 rows but no columns. It starts at x = 1e9 while the source ends at 10,
    // so the refusal has to come from the row count and not from any overlap.
    EXPECT_EQ(error_of([&] { BlockModel::regularize(src, beyond, 0.0); }), "invalid geometry: too many cells");
}

// Non-overlapping source blocks wholly inside target blocks: sum(volume * fraction * value) is kept.
TEST(Regularize, ConservesVolumeWeightedSums) {
    // The fixed seed makes the values, and so the rounding error compared below, the same on every
    // run.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> val(0, 10);
    const Vec3 rot{23, 11, -7};
    const BlockGrid sg{{100, 200, 50}, {5, 4, 2}, {12, 9, 6}, rot};
    // Each source cell split in two along x at a quarter, except every fifth cell, which is left out.
    std::vector<std::uint64_t> parent;
    std::vector<Extent> extents;
    std::vector<double> v;
    for (std::uint64_t c = 0; c < sg.cell_count(); ++c) {
        if (c % 5 == 0) continue;
        // An extent lists the lower corner and then the upper one, as fractions of the parent
        // cell. The two pieces meet at x = 0.25 and do not overlap, which the conservation rule
        // relies on.
        for (const Extent& e : {Extent{0, 0, 0, 0.25, 1, 1}, Extent{0.25, 0, 0, 1, 1, 1}}) {
            parent.push_back(c);
            extents.push_back(e);
            v.push_back(val(rng));
        }
    }
    const auto src = BlockModel::new_subblocked(sg, parent, extents, std::nullopt, testing::one_float_column("g", v));
    // Target blocks of 3 x 3 x 2 source cells, starting 3 cells along the first axis.
    const Mat3 r = sg.rotation_matrix();
    // 15 is three cells of width 5, measured along the grid's own first axis. The origin is in
    // world coordinates, so the shift is turned first: r is stored by rows, and r[0], r[3], r[6]
    // form the column for that axis. Adding 15 to the world x instead would put the target faces
    // through source blocks.
    const Vec3 shift{15, 0, 0};
    const BlockGrid tg{{100 + r[0] * shift[0], 200 + r[3] * shift[0], 50 + r[6] * shift[0]}, {15, 12, 4}, {3, 3, 3}, rot};
    const auto target = BlockModel::new_regular(tg, rows_only(27));
    // The copy of src only provides an object for the lambda to assign to; its content is
    // replaced.
    BlockModel out = src;
    tbb::task_arena(1).execute([&] { out = BlockModel::regularize(src, target, 0.0); });
    const auto tv = target.volumes(), sv = src.volumes();
    const auto g = floats(column(out, "g")), f = floats(column(out, "fraction"));
    double want = 0, got = 0;
    const auto centres = src.centroids();
    // Target faces coincide with source cell faces, so a source block lies wholly inside one
    // target block or wholly outside them all. Testing its centre is therefore enough to decide
    // whether its full volume counts.
    for (std::size_t i = 0; i < v.size(); ++i)
        if (target.row_at(centres[i])) want += sv[i] * v[i];
    // Volume times fraction is the covered volume, and g is the average over it. A target block
    // has volume 15 * 12 * 4 = 720 and spans 18 cells of 40; with 4 of them left out its fraction
    // is 14 / 18 and the covered volume 560.
    for (std::size_t t = 0; t < tv.size(); ++t)
        if (g[t]) got += tv[t] * *f[t] * *g[t];
    // Without a positive total the relative bound on the next line would be zero and prove little.
    EXPECT_GT(want, 0);
    EXPECT_LE(std::abs(got - want), 1e-12 * want);
    BlockModel eight = src;
    tbb::task_arena(8).execute([&] { eight = BlockModel::regularize(src, target, 0.0); });
    // Eight workers must reproduce the single-worker result, so the averages may not depend on how
    // the rows were divided.
    EXPECT_TRUE(batches_equal(eight.attributes(), out.attributes()));
}

// Neighbouring target rows are carried by different workers: none may lose its value to another's
// write, whatever the split. An odd row count puts the split points inside words.
TEST(Regularize, EveryCarriedValueSurvivesManyWorkers) {
    const std::uint64_t n = 200'003;
    std::vector<double> v(n);
    // Neighbouring rows hold different values, so one carried from the row next door would show up
    // as well as a lost one.
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 97);
    const auto src = BlockModel::new_regular(regularize_grid_of({n, 1, 1}), testing::one_float_column("g", v));
    const auto target = BlockModel::new_regular(regularize_grid_of({n, 1, 1}), rows_only(n));
    BlockModel one = src;
    tbb::task_arena(1).execute([&] { one = BlockModel::regularize(src, target, 0.0); });
    // The one-worker result is the reference for every run below, so it must itself be free of
    // nulls before anything is compared with it.
    ASSERT_EQ(column(one, "g").null_count, 0);
    tbb::task_arena many(8);
    // Scheduling differs from run to run, and a lost write may appear in only a few of them, hence
    // the repetition.
    for (int run = 0; run < 40; ++run) {
        BlockModel out = src;
        many.execute([&] { out = BlockModel::regularize(src, target, 0.0); });
        ASSERT_EQ(column(out, "g").null_count, 0) << "run " << run;
        ASSERT_TRUE(batches_equal(out.attributes(), one.attributes())) << "run " << run;
    }
}

// The bits of a float64 column, nulls as a marker of their own.
std::vector<std::uint64_t> float_bits(const Array& a) {
    std::vector<std::uint64_t> out;
    // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 differ, and a last-digit
    // rounding change is caught. The null marker is a NaN pattern, so no finite average can equal
    // it.
    for (std::int64_t i = 0; i < a.length; ++i)
        out.push_back(a.is_valid(i) ? std::bit_cast<std::uint64_t>(a.values<double>()[i]) : 0x7ff4dead00000000ull);
    return out;
}

// Overlaps worked out a few target rows at a time give the bits of one pass over every row, for each
// layout of the source, onto a coarser and a finer target that cut source cells off their faces, with
// the grids rotated alike.
TEST(Regularize, ChunksGiveTheBitsOfOnePass) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> val(0, 10);
    const Vec3 rot{23, 11, -7};
    const BlockGrid sg{{100, 200, 50}, {5, 4, 2}, {9, 7, 5}, rot};
    const std::uint64_t cells = sg.cell_count();
    const char* rocks[] = {"ox", "fr", "tr"};
    // Columns for n rows: a float64 with nulls, a text and an int32 (voted) with nulls.
    auto attributes = [&](std::uint64_t n) {
        std::vector<double> g;
        std::vector<bool> g_valid, r_valid;
        std::vector<std::string> rock;
        std::vector<std::int32_t> k;
        for (std::uint64_t i = 0; i < n; ++i) {
            g.push_back(val(rng));
            g_valid.push_back(i % 7 != 3);
            // The i / 3 term shifts the cycle every three rows: rows 0 to 2 give ox, tr, fr and
            // rows 3 to 5 give fr, ox, tr. The text therefore does not simply repeat along the x
            // axis.
            rock.push_back(rocks[(i * 5 + i / 3) % 3]);
            r_valid.push_back(i % 11 != 4);
            k.push_back(static_cast<std::int32_t>(i % 4));
        }
        return RecordBatch::make(make_schema({Field("g", float64(), true), Field("rock", utf8(), true),
                                              Field("k", int32())}),
                                 {make_float64_array(g, &g_valid), make_utf8_array(rock, &r_valid), make_int32_array(k)},
                                 static_cast<std::int64_t>(n));
    };
    std::vector<std::uint64_t> kept, parent;
    std::vector<Extent> extents;
    for (std::uint64_t c = 0; c < cells; ++c) {
        // The masked list must be filled before the skip below, because the two layouts leave out
        // different cells. Of 315 cells the mask keeps 210, while the sub-blocked model splits 252
        // into 756 rows.
        if (c % 3 != 1) kept.push_back(c);
        if (c % 5 == 0) continue;
        // The three pieces fill the cell exactly: 0.25 + 0.75 * 0.5 + 0.75 * 0.5 = 1.
        for (const Extent& e : {Extent{0, 0, 0, 0.25, 1, 1}, Extent{0.25, 0, 0, 1, 0.5, 1}, Extent{0.25, 0.5, 0, 1, 1, 1}}) {
            parent.push_back(c);
            extents.push_back(e);
        }
    }
    const BlockModel sources[] = {
        BlockModel::new_regular(sg, attributes(cells)),
        BlockModel::new_masked(sg, kept, attributes(kept.size())),
        BlockModel::new_subblocked(sg, parent, extents, std::nullopt, attributes(parent.size())),
    };
    const Mat3 r = sg.rotation_matrix();
    // Turns an offset along the grid's own axes into a world origin by multiplying it with the
    // rotation matrix, row by row, and adding the source origin. The targets stay parallel to the
    // source while their faces miss its cell faces.
    auto shifted = [&](const Vec3& s) {
        return Vec3{100 + r[0] * s[0] + r[1] * s[1] + r[2] * s[2], 200 + r[3] * s[0] + r[4] * s[1] + r[5] * s[2],
                    50 + r[6] * s[0] + r[7] * s[1] + r[8] * s[2]};
    };
    // The row counts must match the grids: 7 * 5 * 4 = 140 for blocks larger than a source cell,
    // and 30 * 23 * 13 = 8970 for smaller ones.
    const BlockModel targets[] = {
        BlockModel::new_regular(BlockGrid{shifted({-3.3, 1.7, 0.6}), {7, 6.5, 3}, {7, 5, 4}, rot}, rows_only(140)),
        BlockModel::new_regular(BlockGrid{shifted({1.1, -0.9, 0.3}), {1.5, 1.25, 0.75}, {30, 23, 13}, rot},
                                rows_only(30 * 23 * 13)),
    };
    for (const BlockModel& src : sources)
        for (const BlockModel& target : targets) {
            const std::uint64_t nt = target.row_count();
            BlockOverlaps whole;
            // A chunk as long as the whole target, run on one worker, is the single pass that the
            // others are measured against.
            tbb::task_arena(1).execute([&] { whole = block_overlaps(src, target, 0.3, nt); });
            // If nothing overlapped, every comparison below would pass on empty results.
            ASSERT_GT(std::count_if(whole.fractions.begin(), whole.fractions.end(), [](double f) { return f > 0; }), 0);
            // A chunk of 1 splits between all rows, and 7 leaves a short last chunk on the finer
            // target: 1281 full chunks and 3 rows.
            for (const std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{64}, kOverlapChunk}) {
                BlockOverlaps part;
                tbb::task_arena(8).execute([&] { part = block_overlaps(src, target, 0.3, chunk); });
                SCOPED_TRACE(std::string(src.layout_name()) + " onto " + std::to_string(nt) + " rows, chunk " +
                             std::to_string(chunk));
                std::vector<std::uint64_t> a, b;
                for (std::size_t t = 0; t < nt; ++t) {
                    a.push_back(std::bit_cast<std::uint64_t>(whole.fractions[t]));
                    b.push_back(std::bit_cast<std::uint64_t>(part.fractions[t]));
                }
                EXPECT_EQ(a, b);
                // This has to stop the test on failure, as the next lines index all three columns.
                ASSERT_EQ(part.columns.size(), 3u);
                // Column 0 is the average, where a different order of summation would change the
                // last bits. The other two are voted and need only equal values.
                EXPECT_EQ(float_bits(*part.columns[0].second), float_bits(*whole.columns[0].second));
                for (int c = 1; c < 3; ++c) EXPECT_TRUE(arrays_equal(*part.columns[c].second, *whole.columns[c].second));
            }
        }
}

// Eight equal source blocks in each target block: the vote is the most frequent non-null value,
// ties to the smaller, carried from the lowest-indexed source row holding it. Each column type is
// checked against that rule worked out here over the whole source, with ties on every few targets.
TEST(Regularize, VotesEveryTypeAsTheModeOfEqualBlocks) {
    const std::uint64_t nx = 8, ny = 8, nz = 4, n = nx * ny * nz;
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> pick3(0, 2), pick9(0, 8);
    std::vector<bool> valid(n);
    std::vector<std::int8_t> i8(n);
    std::vector<std::uint64_t> u64(n);
    std::vector<std::int32_t> day(n), index(n);
    std::vector<bool> flag(n);
    std::vector<std::string> text(n);
    // The upper two values have the top bit set. Ordered as signed numbers they would fall below
    // 0, and ties would go to the wrong one.
    const std::uint64_t big[] = {0, 1ull << 63, ~0ull};
    for (std::uint64_t r = 0; r < n; ++r) {
        valid[r] = pick9(rng) != 0;
        // Gives -100, 0 or 100. The outer two lie 200 apart, more than an int8 can hold, so a
        // comparison by 8-bit subtraction would get their order wrong.
        i8[r] = static_cast<std::int8_t>(pick3(rng) * 100 - 100);
        u64[r] = big[pick3(rng)];
        day[r] = 19000 + pick3(rng);
        flag[r] = pick3(rng) == 0;
        // Gives b, ab or aab, whose byte order is the reverse of their order by length: aab is the
        // smallest.
        text[r] = std::string(static_cast<std::size_t>(pick3(rng)), 'a') + "b";
        index[r] = pick3(rng);
    }
    // Entries 0 and 2 of the first dictionary are equal values; the second holds a null entry.
    auto dict = [&](ArrayPtr words) {
        return make_array(dictionary(int32(), utf8()), static_cast<std::int64_t>(n),
                          {make_validity(valid), Buffer::from_values(index)}, {}, std::move(words));
    };
    const auto attrs = RecordBatch::from_columns({
        {"i8", make_fixed_width_array(int8(), i8, &valid)},
        {"u64", make_uint64_array(u64)},
        {"day", make_fixed_width_array(date32(), day, &valid)},
        {"flag", make_bool_array(flag, &valid)},
        {"text", make_utf8_array(text, &valid)},
        {"dict", dict(make_utf8_array({"ox", "fr", "ox"}))},
        {"distinct dict", dict(make_utf8_optional_array({"tr", std::nullopt, "fr"}))},
    });
    const auto src = BlockModel::new_regular(regularize_grid_of({nx, ny, nz}, {5, 5, 5}), attrs);
    // Each target block holds exactly 2 x 2 x 2 source cells of equal volume, so counting rows
    // gives the same winner as weighing volumes.
    const auto target = BlockModel::new_regular(regularize_grid_of({nx / 2, ny / 2, nz / 2}), rows_only(n / 8));
    BlockModel out = src;
    tbb::task_arena(4).execute([&] { out = BlockModel::regularize(src, target, 0.0); });
    for (std::size_t c = 0; c < attrs.num_columns(); ++c) {
        const Array& values = *attrs.column(c);
        auto cmp = [&](std::int64_t a, std::int64_t b) { return compare_elements(values, a, values, b); };
        std::vector<std::int64_t> expected;
        for (std::uint64_t k = 0; k < nz / 2; ++k)
            for (std::uint64_t j = 0; j < ny / 2; ++j)
                for (std::uint64_t i = 0; i < nx / 2; ++i) {
                    std::vector<std::int64_t> rows;
                    for (std::uint64_t dk = 0; dk < 2; ++dk)
                        for (std::uint64_t dj = 0; dj < 2; ++dj)
                            for (std::uint64_t di = 0; di < 2; ++di) {
                                // Rows run fastest along x, then y, then z. For i = 1, j = 0, k =
                                // 1 with di = 1, dj = 1, dk = 0 this is 3 + 8 * (1 + 8 * 2) = 139.
                                const auto r = static_cast<std::int64_t>(2 * i + di + nx * (2 * j + dj + ny * (2 * k + dk)));
                                if (values.is_valid(r)) rows.push_back(r);
                            }
                    // A row always counts itself, so the first one beats a count of 0 and cmp is
                    // not called with -1. If no row is valid, best stays -1.
                    std::int64_t best = -1, best_count = 0;
                    for (const std::int64_t r : rows) {
                        const auto count = std::count_if(rows.begin(), rows.end(), [&](std::int64_t q) { return cmp(q, r) == 0; });
                        if (count > best_count || (count == best_count && cmp(r, best) < 0)) {
                            best = r;
                            best_count = count;
                        }
                    }
                    // Swaps the winner for the first row of the whole source with an equal value,
                    // which may lie outside this target block. For the dictionary with two equal
                    // entries, this settles which index is carried.
                    if (best >= 0)
                        for (std::int64_t r = 0; r < static_cast<std::int64_t>(n); ++r)
                            if (values.is_valid(r) && cmp(r, best) == 0) {
                                best = r;
                                break;
                            }
                    expected.push_back(best);
                }
        SCOPED_TRACE(attrs.field(c).name);
        const auto want = take(values, expected);
        const Array& got = column(out, attrs.field(c).name);
        // Voted columns keep their type, integers included, unlike the averaged floats, which
        // become float64.
        EXPECT_EQ(got.type, values.type);
        EXPECT_TRUE(arrays_equal(got, *want));
    }
}

TEST(ToRegular, MaskedAndSubBlocked) {
    auto attrs = RecordBatch::make(make_schema({Field("g", float32(), false, unit("g/t")), Field("s", utf8(), false)}),
                                   {make_float32_array({1.0f, 2.0f}), make_utf8_array({"a", "b"})});
    auto masked = BlockModel::new_masked(regularize_grid_of({3, 1, 1}), {0, 2}, attrs);
    masked.crs = "EPSG:32719";
    // Cells 0 and 2 are kept, so row 1 of the result has no source. Both fields were declared
    // non-nullable and must become nullable to hold that gap. Values are moved and not averaged,
    // so float32 stays float32.
    const auto reg = masked.to_regular();
    EXPECT_STREQ(reg.layout_name(), "regular");
    EXPECT_EQ(reg.crs, "EPSG:32719");
    const auto& t = reg.attributes();
    EXPECT_EQ(t.field(0).type, float32());
    EXPECT_TRUE(t.field(0).nullable);
    EXPECT_EQ(t.field(0).metadata.get("unit"), "g/t");
    EXPECT_TRUE(t.column(0)->is_null(1));
    EXPECT_EQ(t.column(0)->values<float>()[2], 2.0f);
    EXPECT_EQ(t.column(1)->bytes_value(0), "a");
    EXPECT_TRUE(t.column(1)->is_null(1));

    const auto regular =
        BlockModel::new_regular(regularize_grid_of({2, 1, 1}), testing::one_float_column("g", {1, 2}));
    EXPECT_TRUE(batches_equal(regular.to_regular().attributes(), regular.attributes()));

    auto sattrs = RecordBatch::make(make_schema({Field("g", float32(), true, unit("g/t")), Field("rock", utf8())}),
                                    {make_float32_array({1.0f, 4.0f, 9.0f}), make_utf8_array({"ore", "waste", "ore"})});
    auto sb = BlockModel::new_subblocked(regularize_grid_of({3, 1, 1}), {0, 0, 2},
                                         {{0, 0, 0, 0.5, 1, 1}, {0.5, 0, 0, 0.75, 1, 1}, {0, 0, 0, 1, 1, 1}},
                                         std::nullopt, sattrs);
    sb.crs = "EPSG:32719";
    sb.length_unit = "m";
    const auto merged = sb.to_regular();
    EXPECT_EQ(merged.crs, "EPSG:32719");
    EXPECT_EQ(merged.length_unit, "m");
    const auto& m = merged.attributes();
    // Unlike regularize, merging sub-blocks adds no fraction column.
    ASSERT_EQ(m.num_columns(), 2u);
    EXPECT_EQ(m.field(0).type, float64());
    EXPECT_EQ(m.field(0).metadata.get("unit"), "g/t");
    // Cell 0 has 1.0 over half its volume and 4.0 over a quarter: (0.5 * 1 + 0.25 * 4) / 0.75 =
    // 2.0. The empty quarter carries no weight. Cell 1 has no sub-blocks and is null.
    EXPECT_EQ(floats(*m.column(0)), (std::vector<std::optional<double>>{2.0, std::nullopt, 9.0}));
    // In cell 0 ore fills 0.5 and waste 0.25, so ore wins the vote by volume.
    EXPECT_EQ(m.column(1)->bytes_value(0), "ore");
    EXPECT_TRUE(m.column(1)->is_null(1));

    // A huge masked grid is refused before one row per cell is allocated.
    const auto huge =
        BlockModel::new_masked(regularize_grid_of({1ull << 20, 1ull << 20, 1ull << 10}), {0}, rows_only(1));
    EXPECT_EQ(error_of([&] { huge.to_regular(); }), "invalid geometry: too many cells");
}

TEST(Filter, LayoutsAndErrors) {
    const auto regular =
        BlockModel::new_regular(regularize_grid_of({3, 1, 1}), testing::one_float_column("g", {1, 2, 3}));
    const auto mask = make_bool_optional_array({true, std::nullopt, true});
    const auto f = regular.filter(*mask);
    // A null in the mask drops its row just as false does. Cells 0 and 2 remain, which a regular
    // layout cannot express, so the result is masked.
    EXPECT_EQ(std::get<MaskedLayout>(f.layout()).index, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(floats(column(f, "g")), (std::vector<std::optional<double>>{1, 3}));
    EXPECT_EQ(error_of([&] { regular.filter(*make_bool_array({true, false})); }), "expected 3 rows, found 2");
    const auto sb = BlockModel::new_subblocked(regularize_grid_of({2, 1, 1}), {0, 1},
                                               {{0, 0, 0, 0.5, 1, 1}, {0, 0, 0, 1, 1, 1}},
                                               std::array<std::uint32_t, 3>{2, 1, 1}, rows_only(2));
    const auto fs = sb.filter(*make_bool_array({false, true}));
    EXPECT_EQ(fs.row_count(), 1u);
    EXPECT_EQ(std::get<SubblockedLayout>(fs.layout()).parent, (std::vector<std::uint64_t>{1}));
    // The subgrid survives filtering, though only one block is left.
    EXPECT_EQ(std::get<SubblockedLayout>(fs.layout()).subgrid, (std::array<std::uint32_t, 3>{2, 1, 1}));
    // A mask that is not Boolean gets the kernel's text whether or not the model has columns.
    const auto ints = make_int64_array({1, 0});
    EXPECT_EQ(error_of([&] { sb.filter(*ints); }), "Invalid argument error: filter mask must be Boolean, not Int64");
    EXPECT_EQ(error_of([&] { sb.with_column("g", make_float64_array({1, 2})).filter(*ints); }),
              "Invalid argument error: filter mask must be Boolean, not Int64");
}

TEST(TakeRows, RepeatsRowsAndKeepsUnits) {
    // A batch without columns has nothing to read, so index 5 is accepted for 2 rows and the
    // result simply has as many rows as there are indices.
    const auto none = take_rows(rows_only(2), std::vector<std::uint32_t>{5, 5, 5});
    EXPECT_EQ(none.num_rows(), 3);
    EXPECT_EQ(none.num_columns(), 0u);
    const auto t = RecordBatch::make(make_schema({Field("g", float64(), true, unit("g/t"))}), {make_float64_array({1, 2})});
    const auto taken = take_rows(t, std::vector<std::uint32_t>{1, 1, 0});
    EXPECT_EQ(floats(*taken.column(0)), (std::vector<std::optional<double>>{2, 2, 1}));
    EXPECT_EQ(taken.field(0).metadata.get("unit"), "g/t");
    // With a real column, index 2 is past the last of its 2 rows and is refused.
    EXPECT_TRUE(error_of([&] { take_rows(t, std::vector<std::uint32_t>{2}); }).starts_with("invalid geometry: "));
}

TEST(ColumnConversion, ConvertAndReadValues) {
    const auto t = RecordBatch::make(
        make_schema({Field("au", int64(), true, unit("g/t")), Field("s", utf8(), true, unit("g/t")), Field("x", float64())}),
        {make_int64_array({10000, 20000}), make_utf8_array({"a", "b"}), make_float64_optional_array({1.5, std::nullopt})});
    // One percent is 10000 g/t, so 10000 and 20000 become 1 and 2. The integer column turns into
    // float64, since converted values need not be whole.
    const auto pct = convert_column_to_unit(t, "au", "%");
    EXPECT_EQ(pct.field(0).type, float64());
    EXPECT_EQ(pct.field(0).metadata.get("unit"), "%");
    EXPECT_EQ(floats(*pct.column(0)), (std::vector<std::optional<double>>{1, 2}));
    // The text column does have a unit, so its type alone causes this error.
    EXPECT_EQ(error_of([&] { convert_column_to_unit(t, "s", "%"); }), "column `s` is not numeric");
    EXPECT_EQ(error_of([&] { convert_column_to_unit(t, "au", "m"); }), "cannot convert grade (g/t) to length (m)");
    EXPECT_EQ(error_of([&] { convert_column_to_unit(t, "x", "m"); }), "column `x` has no unit");
    EXPECT_EQ(error_of([&] { convert_column_to_unit(t, "zz", "m"); }), "column `zz` not found");
    EXPECT_EQ(error_of([&] { convert_column_to_unit(batch_with_column_unit(t, "x", std::string("Kg")), "x", "m"); }),
              "the unit `Kg` of column `x` is not understood");

    EXPECT_EQ(column_values_as_f64(t, "x"), (std::vector<std::optional<double>>{1.5, std::nullopt}));
    EXPECT_EQ(column_values_as_f64(t, "au"), (std::vector<std::optional<double>>{10000, 20000}));
    EXPECT_EQ(error_of([&] { column_values_as_f64(t, "s"); }), "column s is not numeric");
    EXPECT_EQ(error_of([&] { column_values_as_f64(t, "q"); }), "column `q` not found");

    const auto tonnes = RecordBatch::make(make_schema({Field("tonnage", float64())}),
                                          {make_float64_array({500, 2000, 3000})});
    // One unit is chosen for the whole column, so 500 t becomes 0.5 kt beside 2 and 3. In Mt the
    // largest value would be only 0.003.
    const auto kt = convert_grade_tonnage_columns(tonnes, "tonnage", "t", {"t", "kt", "Mt"});
    EXPECT_EQ(kt.field(0).metadata.get("unit"), "kt");
    EXPECT_EQ(floats(*kt.column(0)), (std::vector<std::optional<double>>{0.5, 2, 3}));
    // A missing column leaves the batch unchanged here, whereas convert_column_to_unit reports an
    // error for one.
    EXPECT_TRUE(batches_equal(convert_grade_tonnage_columns(tonnes, "metal", "t", {"t", "kt", "Mt"}), tonnes));
}

}  // namespace
}  // namespace orvanta::core
