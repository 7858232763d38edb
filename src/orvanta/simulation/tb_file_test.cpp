/*
 * Checks the chunked file run against the same simulation done in memory, and checks what is left
 * on disk when a run fails. The fixture writes a small masked model to a temporary directory and
 * hands out run settings that borrow its sample data, so it has to outlive each run. Tests adjust
 * those settings, run them, then read the output back or compare error messages and directory
 * listings. The write failure is tested in a child process, because the file-size limit it sets
 * would also hit later tests.
 */
#include "orvanta/simulation/tb_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"
#include "orvanta/core/table.hpp"
#include "orvanta/io/block_file.hpp"
#include "orvanta/io/parquet_contents.hpp"
#include "orvanta/io/test_files.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/tb_summary.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using core::BlockModel;
using variogram::Point3;

// Sorted because directory iteration has no specified order, so that listings can be compared with
// a fixed list.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A masked model of 56 of the 60 cells of a 6 x 5 x 2 grid, so that a truncated stream of chunks
// would still make a file that reads back.
BlockModel fixture_model() {
    core::BlockGrid g;
    g.origin = {0, 0, 0};
    g.size = {10, 10, 5};
    g.count = {6, 5, 2};
    std::vector<std::uint64_t> cells;
    for (std::uint64_t c = 0; c < 60; ++c)
        if (c % 15 != 7) cells.push_back(c);
    // Taken before `cells` is moved into the model below.
    const std::size_t n = cells.size();
    // The old mean of -1 differs from the grades, so a stale column left in the output would show.
    std::vector<double> grade(n), old_mean(n, -1.0), trend(n);
    std::vector<std::uint64_t> code(n);
    std::vector<bool> valid(n, true);
    // Row 50 falls in the eighth and last chunk when chunks have 7 rows (49 to 55), so the null is
    // met only after seven chunks have been simulated.
    valid[50] = false;  // in the last chunks only
    for (std::size_t i = 0; i < n; ++i) {
        grade[i] = 0.1 * static_cast<double>(i);
        trend[i] = 1.0 + 0.01 * static_cast<double>(i);
        code[i] = i;
    }
    auto table = columnar::RecordBatch::from_columns({{"grade", columnar::make_float64_array(grade)},
                                                      {"mean", columnar::make_float64_array(old_mean)},
                                                      {"tr", columnar::make_float64_array(trend)},
                                                      {"code", columnar::make_uint64_array(code)},
                                                      {"tr_null", columnar::make_float64_array(trend, &valid)}});
    BlockModel m = BlockModel::new_masked(g, std::move(cells), std::move(table));
    m.crs = "EPSG:32633";
    m.length_unit = "m";
    return m;
}

// Holds the input file, the model it was written from and the conditioning samples. Block domains
// and sample domains split at the same x, so samples condition the blocks of their own side.
struct TbFileFixture {
    // Declared first because the paths below are built from it during member initialization.
    io::testing::TempDir dir;
    BlockModel model = fixture_model();
    std::string input = dir.file("in.parquet");
    std::string out = dir.file("out.parquet");
    std::vector<Point3> coords;
    std::vector<double> grades, sample_trend;
    std::vector<std::uint32_t> sample_domains;
    variogram::Variogram v = testing::unit_spherical(25);
    // Blocks west of x = 30 lie in domain 0.
    std::vector<std::uint32_t> block_domains;

    TbFileFixture() {
        io::write_block_model_file(input, model);
        // 48 samples, 24 per domain (enough for two trend classes), whose grades follow their trend.
        for (int i = 0; i < 48; ++i) {
            // The sample trend runs from 1 to 1.564 and so covers the blocks' trend, which runs
            // from 1 to 1.55.
            const double x = 1.0 + 1.2 * i, y = 2.0 + (i * 17) % 47, t = 1.0 + 0.012 * i;
            coords.push_back({x, y, 1.0 + i % 8});
            sample_domains.push_back(x < 30 ? 0 : 1);  // as the blocks
            sample_trend.push_back(t);
            // The square ties the grade to the trend, and the second term adds a scatter of 0 to
            // 1.2 that repeats every five samples.
            grades.push_back(t * t + 0.3 * ((i * 7) % 5));
        }
        // Centroids lie at x = 5, 15, ..., 55, so three columns of cells fall in each domain and
        // none on the boundary.
        for (const auto& c : model.centroids()) block_domains.push_back(c[0] < 30 ? 0 : 1);
    }

    // Basic settings without domains or trend. The fitted data are spans and a pointer into this
    // fixture, not copies.
    TurningBandsFileRun run(std::uint64_t n) const {
        TurningBandsFileRun r;
        r.path = input;
        r.out = out;
        r.fitted.coords = coords;
        r.fitted.grades = grades;
        r.fitted.variogram = &v;
        r.fitted.params.n_bands = 40;
        r.fitted.params.seed = 11;
        r.fitted.params.search.radius = 40;
        r.fitted.params.search.max_samples = 4;
        r.n = n;
        return r;
    }
    // Samples and blocks both need their domains and trend here: `fitted` describes the samples,
    // while `domain_codes` and `trend_column` describe the blocks of the file.
    TurningBandsFileRun run_with_domains_and_trend(std::uint64_t n) const {
        TurningBandsFileRun r = run(n);
        r.fitted.domains = sample_domains;
        r.fitted.trend = sample_trend;
        r.fitted.classes = 2;
        r.domain_codes = block_domains;
        r.trend_column = "tr";
        return r;
    }
};

// Reads a column as doubles, so it suits Float64 columns only. A missing one fails the test and
// gives an empty vector, which avoids a null dereference.
std::vector<double> column(const BlockModel& m, const std::string& name) {
    const auto c = m.attributes().column_by_name(name);
    EXPECT_TRUE(c) << name;
    if (!c) return {};
    return {c->values<double>(), c->values<double>() + c->length};
}

void expect_near(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
    // A fatal assertion leaves only this helper, which is enough to keep the loop from reading
    // past the shorter vector.
    ASSERT_EQ(a.size(), b.size()) << what;
    // The tolerance allows for rounding, since chunked and whole runs add their numbers in a
    // different order.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << what << " at " << i;
}

TEST(TurningBandsFile, ChunksGiveTheSummaryOfTheWholeModel) {
    const TbFileFixture f;
    TurningBandsFileRun r = f.run_with_domains_and_trend(5);
    // Quantiles could lower this figure, but for 5 realizations the cap is 2^30 / 40 rows, far
    // above 7.
    r.rows = 7;  // 8 chunks of the 56 blocks
    r.summary.cutoffs = {0.5, 1.0};
    r.summary.quantiles = {0.1, 0.9};
    // Listed out of order on purpose: the columns come out as realization_1, then realization_3.
    r.summary.keep = {KeepSelection::Kind::Indices, {3, 1}};
    // The last pair names a column this run does not write, which must be passed over without an
    // error.
    r.extra_metadata = {{"mean", "g/t"}, {"variance", "(g/t)^2"}, {"p_above_1", "ratio"}, {"realization_0", "g/t"}};
    const RealizationTotals totals = turning_bands_to_parquet(r);

    // The same run over the whole model in memory.
    const auto nodes_v = f.model.centroids();
    const std::vector<Point3> nodes(nodes_v.begin(), nodes_v.end());
    // Prepared with the same seed, classes and realization count, and with a box around all the
    // centroids, which is what the first pass should find from its chunks.
    const PreparedTurningBands whole =
        prepare_turning_bands(f.coords, f.grades, std::nullopt, std::nullopt, f.sample_domains, f.sample_trend, 2,
                              bounding_box_of_points(nodes), f.v, r.fitted.params, 5);
    const std::vector<std::vector<std::uint32_t>> domains{f.block_domains};
    const auto trend = column(f.model, "tr");
    const TurningBandsSummaryInput in{&whole, nodes, domains, std::span<const double>(trend)};
    // The empty last argument means that each node is its own block, as at a discretization of (1,
    // 1, 1).
    const ContinuousSummaryData ref = turning_bands_simulate_summary(5, r.summary, 2, in, {});

    const auto out = std::get<BlockModel>(io::read_parquet_file(f.out));
    std::vector<std::string> names;
    for (const auto& field : out.attributes().schema()->fields) names.push_back(field.name);
    // An input column named like a summary column is replaced where it stands.
    EXPECT_EQ(names, (std::vector<std::string>{"grade", "mean", "tr", "code", "tr_null", "variance", "p_above_0.5",
                                               "mean_above_0.5", "p_above_1", "mean_above_1", "q0.1", "q0.9",
                                               "realization_1", "realization_3"}));
    EXPECT_EQ(out.layout(), f.model.layout());
    EXPECT_EQ(out.crs, "EPSG:32633");
    EXPECT_EQ(out.length_unit, "m");
    EXPECT_EQ(core::column_unit(out.attributes(), "mean"), "g/t");
    EXPECT_EQ(core::column_unit(out.attributes(), "variance"), "(g/t)^2");
    EXPECT_EQ(core::column_unit(out.attributes(), "p_above_1"), "ratio");
    EXPECT_EQ(core::column_unit(out.attributes(), "grade"), std::nullopt);
    EXPECT_EQ(column(out, "grade"), column(f.model, "grade"));

    expect_near(column(out, "mean"), ref.mean, "mean");
    expect_near(column(out, "variance"), ref.variance, "variance");
    expect_near(column(out, "p_above_1"), ref.probability_above[1], "p_above_1");
    expect_near(column(out, "mean_above_0.5"), ref.mean_above[0], "mean_above_0.5");
    expect_near(column(out, "q0.9"), ref.quantile_values[1], "q0.9");
    // Index 1 is the second kept realization in ascending order, number 3.
    expect_near(column(out, "realization_3"), ref.realizations[1], "realization_3");
    expect_near(totals.realization_mean, ref.realization_mean, "realization_mean");
    ASSERT_EQ(totals.realization_above.size(), 2u);
    expect_near(totals.realization_above[0], ref.realization_above[0], "realization_above");
    // The fixture is sensitive to the blocks' domains and trend: other ones give other values.
    const std::vector<std::vector<std::uint32_t>> one_domain{std::vector<std::uint32_t>(nodes.size(), 0)};
    // Despite its name this is the block trend reversed, falling from 1.55 to 1, so nearly every
    // block gets another value.
    const std::vector<double> flat(trend.rbegin(), trend.rend());
    EXPECT_NE(turning_bands_simulate_summary(5, r.summary, 2, {&whole, nodes, one_domain, trend}, {}).mean, ref.mean);
    EXPECT_NE(turning_bands_simulate_summary(5, r.summary, 2, {&whole, nodes, domains, flat}, {}).mean, ref.mean);
}

TEST(TurningBandsFile, DiscretizedBlocksAverageTheirNodes) {
    const TbFileFixture f;
    TurningBandsFileRun r = f.run(2);
    // Seven chunks: six of 9 blocks and a last one of 2, so the parent rows restart in each chunk
    // and the last chunk is short.
    r.rows = 9;
    r.discretization = {2, 2, 2};
    r.summary.keep = {KeepSelection::Kind::Indices, {0}};
    turning_bands_to_parquet(r);

    const BlockModel fine = f.model.discretize({2, 2, 2});
    const auto fine_v = fine.centroids();
    const std::vector<Point3> nodes(fine_v.begin(), fine_v.end());
    // The box surrounds the finer nodes, not the block centroids, and the 10 classes repeat the
    // default that the run uses.
    const PreparedTurningBands whole = prepare_turning_bands(f.coords, f.grades, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, 10,
                                                             bounding_box_of_points(nodes), f.v, r.fitted.params, 2);
    const auto values = turning_bands_one_realization(whole, 0, nodes, std::nullopt, std::nullopt);
    const auto block = fine.attributes().column_by_name("block");
    std::vector<double> expected(f.model.row_count(), 0.0);
    // Each block has 2 * 2 * 2 = 8 nodes of equal volume, so its value is their plain mean. The
    // parent row here counts over the whole model.
    for (std::size_t i = 0; i < nodes.size(); ++i) expected[block->values<std::uint64_t>()[i]] += values[i] / 8;

    const auto out = std::get<BlockModel>(io::read_parquet_file(f.out));
    EXPECT_EQ(out.row_count(), f.model.row_count());
    expect_near(column(out, "realization_0"), expected, "realization_0");
}

TEST(TurningBandsFile, FailuresLeaveTheOldOutputAndNoOtherFile) {
    const TbFileFixture f;
    using Case = std::pair<std::function<void(TurningBandsFileRun&)>, std::string>;
    const std::string nulls =
        "invalid parameters: trend column tr_null has nulls; fill them first (a kernel trend is null beyond four "
        "bandwidths of its data)";
    // The cases fail at different stages: the short domain list and the unknown column before any
    // block is read, zero rows in the file layer, and the wrong type and the nulls in the second
    // pass, with the writer already running.
    const std::vector<Case> cases{
        {[](auto& r) { r.domain_codes->pop_back(); }, "invalid parameters: one domain per block"},
        {[](auto& r) { r.trend_column = "nope"; }, "invalid parameters: no trend column nope"},
        {[](auto& r) { r.trend_column = "code"; }, "invalid parameters: trend column code must be float"},
        {[](auto& r) { r.trend_column = "tr_null"; }, nulls},
        {[](auto& r) { r.rows = 0; }, "invalid orvanta metadata: chunks need at least one row"},
        {[](auto& r) { r.n = 0; }, "invalid parameters: need at least one realization"},
        {[](auto& r) { r.summary.keep = {KeepSelection::Kind::Indices, {2, 5}}; },
         "invalid parameters: keep lists realization 5, but there are 3; indices start at 0"},
        {[&](auto& r) { r.out = f.input; }, "invalid parameters: out must not be the input file"},
        {[](auto& r) { r.summary.quantiles = {1.5}; }, "invalid parameters: quantiles must be in [0, 1]"},
    };
    // Kept for the case whose output is the input itself, where the old file in the case's
    // directory would show nothing.
    const std::string input_bytes = io::testing::slurp(f.input);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& [change, message] = cases[k];
        // A directory per case, so that a stray file can be traced to the run that left it.
        const std::string dir = f.dir.file("case" + std::to_string(k));
        std::filesystem::create_directories(dir);
        const std::string old = dir + "/out.parquet";
        std::ofstream(old) << "old contents";
        TurningBandsFileRun r = f.run_with_domains_and_trend(3);
        r.out = old;
        r.rows = 7;
        // Applied last, so that a case can override the output path and the chunk size set above.
        change(r);
        EXPECT_EQ(testing::error_of([&] { turning_bands_to_parquet(r); }), message);
        EXPECT_EQ(io::testing::slurp(old), "old contents") << message;
        // The listing would also reveal a partly written file under another name.
        EXPECT_EQ(files_in(dir), std::vector<std::string>{"out.parquet"}) << message;
    }
    EXPECT_EQ(io::testing::slurp(f.input), input_bytes);

    // An output that cannot be created is an operating-system error.
    TurningBandsFileRun r = f.run(2);
    // The parent directory does not exist, so creating the writer fails after the first pass has
    // succeeded.
    r.out = f.dir.file("missing/out.parquet");
    try {
        turning_bands_to_parquet(r);
        ADD_FAILURE() << "no error";
    } catch (const SimulationError& e) {
        EXPECT_EQ(e.kind(), SimulationError::Kind::File);
        EXPECT_EQ(e.error_class(), ErrorClass::FileError);
    }
}

// The domain codes are read from the file whose footer the caller took: the blocks must come from that
// same file, not from another put in its place since.
TEST(TurningBandsFile, AnInputReplacedAfterItsFooterWasTakenFails) {
    const TbFileFixture f;
    TurningBandsFileRun r = f.run_with_domains_and_trend(2);
    r.meta = io::BlockFileMeta::read(f.input);
    // The contents are the same model, so the failure comes from the file having been replaced and
    // not from different data.
    io::write_block_model_file(f.input, f.model.clone());
    EXPECT_EQ(testing::error_of([&] { turning_bands_to_parquet(r); }), "the file changed while it was read");
    EXPECT_FALSE(std::filesystem::exists(f.out));
    // Without the old footer the run reads the new one and succeeds; an empty message stands for
    // no error.
    r.meta.reset();
    EXPECT_EQ(testing::error_of([&] { turning_bands_to_parquet(r); }), "");
}

TEST(TurningBandsFileDeathTest, WriteFailureLeavesNoOutput) {
    // This style runs the test afresh in a new process instead of continuing a fork, which matters
    // because the run starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Built before the limit is set, so that writing the input does not fail itself.
    const TbFileFixture f;
    const std::string dir = f.dir.file("");
    // The file-size limit makes every write past 256 bytes fail.
    auto run_limited = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit in bytes. With SIGXFSZ ignored, a write past it returns an error
        // instead of killing the process.
        const rlimit limit{256, 256};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        TurningBandsFileRun r = f.run(3);
        r.rows = 4;
        r.summary.keep = {KeepSelection::Kind::All, {}};
        // Exit codes: 0 for a file error with nothing left behind, 1 for no error, 2 for another
        // kind of error, 3 for stray or missing files.
        int code = 1;
        try {
            turning_bands_to_parquet(r);
        } catch (const SimulationError& e) {
            code = e.kind() == SimulationError::Kind::File ? 0 : 2;
        }
        if (files_in(dir) != std::vector<std::string>{"in.parquet"}) code = 3;
        // Ends the child at once with the code, without returning into the test framework.
        std::_Exit(code);
    };
    EXPECT_EXIT(run_limited(), ::testing::ExitedWithCode(0), "");
}

TEST(TurningBandsFile, ChunkRowsAndTrendValues) {
    // One case of the row cap: rows asked for, realizations, number of quantiles and the rows
    // expected.
    struct Row {
        std::uint64_t rows, n;
        std::size_t quantiles;
        std::uint64_t expected;
    };
    // In turn: no quantiles leave the rows alone; 2^30 / 8000 gives 134217; 100 is already below
    // the cap; zero realizations count as one, giving 2^27; and 2^40 realizations exceed the
    // budget but still get one row.
    for (const Row& c : std::vector<Row>{{1'000'000, 1000, 0, 1'000'000},
                                         {1'000'000, 1000, 2, 134'217},
                                         {100, 1000, 1, 100},
                                         {1'000'000'000, 0, 1, 134'217'728},
                                         {1'000'000, std::uint64_t{1} << 40, 1, 1}})
        EXPECT_EQ(chunk_rows_for_quantiles(c.rows, c.n, c.quantiles), c.expected) << c.rows << " " << c.n;

    core::BlockGrid g;
    g.size = {1, 1, 1};
    g.count = {2, 1, 1};
    const auto m = BlockModel::new_regular(
        g, columnar::RecordBatch::from_columns({{"t", columnar::make_float32_array({0.1f, 2.5f})}}));
    // 0.1f widened to double is not the double 0.1, so the expected value takes the same route
    // through float.
    EXPECT_EQ(block_trend_column(m, "t"), (std::vector<double>{static_cast<double>(0.1f), 2.5}));
}

}  // namespace
}  // namespace orvanta::simulation
