#include "orvanta/simulation/sgs_summary.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

// A 10 x 8 x 1 lattice of unit cells with a few data; the same nodes as points for the random path.
struct SgsSummaryFixture {
    TargetLattice lat;
    std::vector<Point3> coords{{2.5, 2.5, 0.5}, {7.2, 6.1, 0.5}, {0.4, 7.3, 0.5}, {9.1, 1.2, 0.5}};
    std::vector<double> grades{5.0, 1.0, 2.0, 3.5};
    std::vector<Point3> nodes;
    std::vector<estimation::Search> passes;
    variogram::Variogram v = testing::unit_spherical(6);

    SgsSummaryFixture() {
        lat.grid.count = {10, 8, 1};
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 10; ++i) nodes.push_back({i + 0.5, j + 0.5, 0.5});
        estimation::Search s;
        s.radius = 5;
        s.max_samples = 8;
        passes.push_back(s);
    }

    SgsRunInputs inputs() const {
        SgsRunInputs in;
        in.coords = coords;
        in.grades = grades;
        in.variogram = &v;
        in.passes = passes;
        in.nodes = nodes;
        in.lattice = &lat;
        in.seed = 11;
        return in;
    }
};

SummaryOptions with_quantiles() {
    SummaryOptions o;
    o.cutoffs = {2.0};
    o.quantiles = {0.1, 0.5, 0.9};
    o.keep.kind = KeepSelection::Kind::All;
    return o;
}

TEST(SgsSharedBatches, BatchSizeNeverChangesTheSummary) {
    const SgsSummaryFixture r;
    const ContinuousSummaryData whole = run_sgs_shared_batches(r.inputs(), 10, 10, with_quantiles());
    for (std::uint64_t batch : {0u, 1u, 3u, 7u, 1000u}) {
        const ContinuousSummaryData d = run_sgs_shared_batches(r.inputs(), 10, batch, with_quantiles());
        EXPECT_EQ(d.mean, whole.mean) << batch;
        EXPECT_EQ(d.variance, whole.variance) << batch;
        EXPECT_EQ(d.quantile_values, whole.quantile_values) << batch;
        EXPECT_EQ(d.realizations, whole.realizations) << batch;
    }
    // The data honoured on their node; realizations differ elsewhere.
    ASSERT_EQ(whole.realizations.size(), 10u);
    EXPECT_EQ(whole.realizations[0][2 * 10 + 2], 5.0);
    EXPECT_NE(whole.realizations[0], whole.realizations[1]);
}

TEST(SgsRuns, OneThreadOrManyGiveTheSameSummary) {
    const SgsSummaryFixture r;
    ContinuousSummaryData shared, random;
    {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        shared = run_sgs_shared_batches(r.inputs(), 6, 4, with_quantiles());
        random = run_sgs_random_path(r.inputs(), 6, with_quantiles());
    }
    EXPECT_EQ(run_sgs_shared_batches(r.inputs(), 6, 4, with_quantiles()).realizations, shared.realizations);
    EXPECT_EQ(run_sgs_random_path(r.inputs(), 6, with_quantiles()).realizations, random.realizations);
    // The two paths visit the nodes in different orders.
    EXPECT_NE(shared.realizations[0], random.realizations[0]);
}

TEST(SgsRuns, RowsAveragedAndNoRealizationRefused) {
    const SgsSummaryFixture r;
    SgsRunInputs in = r.inputs();
    SummaryRowPlan plan;
    // Two groups: the left and the right half of the lattice.
    std::vector<std::optional<std::uint64_t>> rows;
    for (const Point3& p : r.nodes) rows.push_back(p[0] < 5 ? 0u : 1u);
    plan.groups = group_summary_rows(rows, std::nullopt);
    in.rows = &plan;
    SummaryOptions keep_all;
    keep_all.keep.kind = KeepSelection::Kind::All;
    const ContinuousSummaryData d = run_sgs_random_path(in, 3, keep_all);
    const ContinuousSummaryData nodes = run_sgs_random_path(r.inputs(), 3, keep_all);
    ASSERT_EQ(d.mean.size(), 2u);
    double left = 0;
    for (std::size_t i = 0; i < r.nodes.size(); ++i)
        if (r.nodes[i][0] < 5) left += nodes.realizations[1][i];
    EXPECT_NEAR(d.realizations[1][0], left / 40, 1e-12);
    for (auto run : {+[](const SgsRunInputs& x) { run_sgs_random_path(x, 0, {}); },
                     +[](const SgsRunInputs& x) { run_sgs_shared_batches(x, 0, 1, {}); }})
        EXPECT_EQ(error_of([&] { run(r.inputs()); }), "invalid parameters: need at least one realization");
}

// Paths side by side hold memory the system no longer reports as available: the run checks what they
// hold together once, before any starts, and a realization checks nothing when it starts.
TEST(SgsRuns, TheRealizationsOfARunAreCheckedTogetherOnceBeforeAnyStarts) {
    SgsSummaryFixture r;
    // 270,000 nodes: even one path holds more than the least need that is ever checked.
    r.nodes.clear();
    for (int i = 0; i < 270000; ++i) r.nodes.push_back({i % 600 + 0.25, i / 600 + 0.25, 0.5});
    static int reads;
    static std::uint64_t room;
    // The first answer is `room`; every later one 1 MB, as if the siblings held the rest.
    const core::testing::AvailableMemoryStandIn stand_in([] {
        return std::optional<std::uint64_t>(++reads == 1 ? room : std::uint64_t{1} << 20);
    });
    for (const std::uint64_t given : {std::uint64_t{1} << 30, std::uint64_t{10} << 20}) {
        SCOPED_TRACE(given);
        reads = 0;
        room = given;
        std::string error;
        ContinuousSummaryData out;
        tbb::task_arena(2).execute(
            [&] { error = error_of([&] { out = run_sgs_random_path(r.inputs(), 2, {}); }); });
        EXPECT_EQ(reads, 1);
        if (given > (std::uint64_t{100} << 20)) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(out.mean.size(), r.nodes.size());
        } else {
            EXPECT_TRUE(error.starts_with("invalid parameters: a random path of 270000 nodes in each of 2 "
                                          "realizations at once needs about "))
                << error;
        }
    }
}

// What the run or any of its realizations would refuse of their inputs is refused as such before the
// memory of the paths side by side is checked: a run too large for the memory left is told first what
// is wrong with what it was given.
TEST(SgsRuns, TheRunsRefusalsComeBeforeItsMemoryCheck) {
    const core::testing::AvailableMemoryStandIn stand_in(
        [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 20); });
    SgsSummaryFixture r;
    r.nodes.clear();
    for (int i = 0; i < 270000; ++i) r.nodes.push_back({i % 600 + 0.25, i / 600 + 0.25, 0.5});
    const auto run = [&](const SgsRunInputs& in, SummaryOptions options) {
        return error_of([&] {
            tbb::task_arena(2).execute([&] { run_sgs_random_path(in, 2, std::move(options)); });
        });
    };
    ASSERT_TRUE(run(r.inputs(), {}).starts_with("invalid parameters: a random path of 270000 nodes"));
    SummaryOptions quantile;
    quantile.quantiles = {2.0};
    EXPECT_EQ(run(r.inputs(), quantile), "invalid parameters: quantiles must be in [0, 1]");
    SummaryOptions keep;
    keep.keep = {KeepSelection::Kind::Indices, {5}};
    EXPECT_EQ(run(r.inputs(), keep), "invalid parameters: keep lists realization 5, but there are 2; indices start at 0");
    const std::vector<double> unknown{5.0, 1.0, std::nan(""), 3.5};
    SgsRunInputs in = r.inputs();
    in.grades = unknown;
    EXPECT_EQ(run(in, {}), "invalid parameters: data value NaN is not finite");
}

}  // namespace
}  // namespace orvanta::simulation
