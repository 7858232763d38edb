#include "orvanta/simulation/sis_run.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <tbb/task_arena.h>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/simulation/draws.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using estimation::Search;
using testing::error_of;
using variogram::Point3;
using variogram::Variogram;

// inputs() hands out views of the vectors and a pointer to the search, so a setup must outlive its
// inputs, and its vectors must not be resized between taking the inputs and using them.
struct RunSetup {
    std::vector<Point3> coords{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {3, 3, 0}};
    std::vector<std::uint64_t> cats{0, 1, 1, 0};
    std::vector<Point3> nodes{{1, 1, 0}, {1.5, 1, 0}, {2, 2, 0}, {5, 5, 0}};
    std::vector<Variogram> vs{testing::unit_spherical(5), testing::unit_spherical(5)};
    Search search;
    RunSetup() {
        search.radius = 10;
        search.max_samples = 8;
    }
    SisInputs inputs() const {
        SisInputs in;
        in.coords = coords;
        in.categories = cats;
        in.nodes = nodes;
        in.k = 2;
        in.variograms = vs;
        in.search = &search;
        in.seed = 7;
        return in;
    }
};

TEST(SisRun, KeptRealizationsAreTheSeededDrawsWhateverTheWorkers) {
    RunSetup s;
    const KeepSelection all{KeepSelection::Kind::All, {}};
    const CategoricalSummaryData many = run_categorical_simulation_sis(s.inputs(), nullptr, 5, all);
    CategoricalSummaryData one;
    // One worker here against the default arena above: seeds depend on the run's seed and the
    // realization number alone, so scheduling must not change a result.
    tbb::task_arena(1).execute([&] { one = run_categorical_simulation_sis(s.inputs(), nullptr, 5, all); });
    EXPECT_EQ(many.realizations, one.realizations);
    EXPECT_EQ(many.probabilities, one.probabilities);
    ASSERT_EQ(many.realizations.size(), 5u);
    for (std::uint64_t r = 0; r < 5; ++r) {
        SisInputs in = s.inputs();
        in.seed = realization_seed(7, r);
        EXPECT_EQ(many.realizations[r], simulate_sis(in));
    }
}

TEST(SisRun, RowsTakeTheCategoryOfTheLargestVolume) {
    RunSetup s;
    // Nodes 0 and 1 form row 0, where node 1 weighs more; nodes 2 and 3 form row 1.
    const SummaryRows rows = assemble_summary_rows({0, 0, 1, 1}, {1.0, 3.0, 1.0, 1.0}, 2, false);
    const KeepSelection all{KeepSelection::Kind::All, {}};
    const CategoricalSummaryData out = run_categorical_simulation_sis(s.inputs(), &rows, 4, all);
    for (std::uint64_t r = 0; r < 4; ++r) {
        SisInputs in = s.inputs();
        in.seed = realization_seed(7, r);
        const auto codes = simulate_sis(in);
        ASSERT_EQ(out.realizations[r].size(), 2u);
        EXPECT_EQ(out.realizations[r][0], codes[1]);
        // Nodes 2 and 3 weigh the same, so if their categories differ the tie goes to the smaller
        // code.
        EXPECT_EQ(out.realizations[r][1], std::min(codes[2], codes[3]));
    }
}

TEST(SisRun, NoCategoryComesBeforeTheKeepAndCountChecks) {
    RunSetup s;
    SisInputs in = s.inputs();
    // Three faults at once: no category, a kept index 9 out of range, and no realization. The run
    // skips its own checks when k or n is zero, which leaves these refusals and their order to the
    // summary.
    in.k = 0;
    const KeepSelection bad{KeepSelection::Kind::Indices, {9}};
    EXPECT_EQ(error_of([&] { run_categorical_simulation_sis(in, nullptr, 0, bad); }),
              "invalid parameters: need at least one category");
    EXPECT_EQ(error_of([&] { run_categorical_simulation_sis(s.inputs(), nullptr, 0, {}); }),
              "invalid parameters: need at least one realization");
}

// Realizations side by side hold memory the system no longer reports as available: the run checks what
// they hold together once, before any starts, and a realization checks nothing when it starts.
TEST(SisRun, TheRealizationsOfARunAreCheckedTogetherOnceBeforeAnyStarts) {
    RunSetup s;
    // 60,000 nodes: two realizations at once hold more than the least need that is ever checked.
    s.nodes.clear();
    // 300 columns by 200 rows, 0.05 apart; i / 300 is an integer division that gives the row.
    for (int i = 0; i < 60000; ++i) s.nodes.push_back({(i % 300) * 0.05, (i / 300) * 0.05, 0});
    static int reads;
    static std::uint64_t room;
    // The first answer is `room`; every later one 1 MB, as if the siblings held the rest.
    const core::testing::AvailableMemoryStandIn stand_in([] {
        return std::optional<std::uint64_t>(++reads == 1 ? room : std::uint64_t{1} << 20);
    });
    const KeepSelection none{};
    // At roughly 148 bytes a node, two realizations need some 17.8 MB: 1 GiB holds them and 10 MiB
    // does not.
    for (const std::uint64_t given : {std::uint64_t{1} << 30, std::uint64_t{10} << 20}) {
        SCOPED_TRACE(given);
        reads = 0;
        room = given;
        std::string error;
        CategoricalSummaryData out;
        tbb::task_arena(2).execute([&] {
            error = error_of([&] { out = run_categorical_simulation_sis(s.inputs(), nullptr, 4, none); });
        });
        // A second read would mean that a realization had checked again for itself, and with only
        // 1 MB reported it would refuse.
        EXPECT_EQ(reads, 1);
        if (given > (std::uint64_t{100} << 20)) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(out.proportions.size(), 4u);
        } else {
            EXPECT_TRUE(error.starts_with("invalid parameters: a random path of 60000 nodes in each of 2 "
                                          "realizations at once needs about "))
                << error;
        }
    }
}

// Inputs every realization would refuse are refused as such, before the run's memory is checked: a
// run too large for the memory left is told what is wrong with its inputs first, as one realization is.
TEST(SisRun, InputsAnyRealizationRefusesComeBeforeTheMemoryCheck) {
    const core::testing::AvailableMemoryStandIn stand_in(
        [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 20); });
    RunSetup s;
    s.nodes.clear();
    for (int i = 0; i < 60000; ++i) s.nodes.push_back({(i % 300) * 0.05, (i / 300) * 0.05, 0});
    const KeepSelection none{};
    const auto run = [&](const SisInputs& in) {
        return error_of([&] {
            tbb::task_arena(2).execute([&] { run_categorical_simulation_sis(in, nullptr, 4, none); });
        });
    };
    // The unspoiled inputs do fail on memory, so a different message below shows that the input
    // check came first.
    ASSERT_TRUE(run(s.inputs()).starts_with("invalid parameters: a random path of 60000 nodes"));
    estimation::Search clamped = s.search;
    clamped.high_grade = estimation::HighGrade{};
    clamped.high_grade->mode = estimation::HighGradeMode::Clamp;
    const std::vector<std::uint64_t> beyond{0, 1, 2, 0};
    const std::vector<std::vector<double>> one_row{{0.5, 0.5}};
    // spoil changes a fresh set of inputs for its case; the views it installs refer to locals
    // declared outside the loop, so they stay valid during the run.
    struct Case {
        const char* name;
        std::function<void(SisInputs&)> spoil;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"clamped high grades", [&](SisInputs& in) { in.search = &clamped; },
         "invalid parameters: categories cannot be clamped at a high-grade threshold"},
        {"a category beyond k", [&](SisInputs& in) { in.categories = beyond; },
         "invalid parameters: category 2 ≥ n_categories 2"},
        {"a variogram short", [&](SisInputs& in) { in.variograms = std::span(s.vs).first(1); },
         "invalid parameters: need one variogram per category"},
        {"proportions for one node", [&](SisInputs& in) {
             // One row for four data and 60,000 nodes: both sets are present, so it is the counts
             // that are refused.
             in.data_proportions = std::span(one_row);
             in.node_proportions = std::span(one_row);
         },
         "invalid parameters: one row of proportions per datum and per node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SisInputs in = s.inputs();
        c.spoil(in);
        EXPECT_EQ(run(in), c.error);
    }
}

}  // namespace
}  // namespace orvanta::simulation
