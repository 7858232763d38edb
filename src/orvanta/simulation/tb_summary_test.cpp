/*
 * Checks the batched turning-bands summaries against realizations simulated directly and against
 * sizes worked out by hand. A shared setup prepares nine realizations from five samples over a 50
 * by 50 node grid, and the first two tests run summaries on it with different batch sizes, options
 * and blocks. The last test needs no bands, as it exercises the memory arithmetic alone. Refusals
 * are compared by their text through `error_of`, which gives an empty string when nothing is
 * thrown.
 */
#include "orvanta/simulation/tb_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;
using variogram::Point3;

struct SumSetup {
    std::vector<Point3> coords{{0, 0, 0}, {30, 0, 0}, {0, 40, 0}, {44, 39, 0}, {20, 20, 0}};
    std::vector<double> grades{1.0, 2.5, 0.7, 4.0, 1.8};
    std::vector<Point3> nodes;
    variogram::Variogram v = testing::unit_spherical(25);
    TurningBandsParams params;
    PreparedTurningBands run;
    SumSetup() {
        for (int j = 0; j < 50; ++j)
            for (int i = 0; i < 50; ++i) nodes.push_back({i * 1.0, j * 1.0, 0});  // 2500 nodes: 3 groups
        params.n_bands = 60;
        params.seed = 3;
        params.search.radius = 30;
        params.search.max_samples = 5;
        // The nodes must be filled by now, since the bounding box is computed from them. The
        // closing 9 is the number of realizations prepared, on which the tests below depend.
        run = prepare_turning_bands(coords, grades, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    10, bounding_box_of_points(nodes), v, params, 9);
    }
    // The result points into this setup without owning anything, so the setup must outlive it.
    TurningBandsSummaryInput input() const { return {&run, nodes, {}, std::nullopt}; }
};

TEST(TurningBandsSummary, BatchSizesDoNotChangeTheSummary) {
    const SumSetup s;
    SummaryOptions o;
    o.cutoffs = {1.5};
    o.quantiles = {0.5};
    // Realization 4 is alone in its batch at size 1 and in the middle of the first batch at size
    // 7, so both positions are tried.
    o.keep = {KeepSelection::Kind::Indices, {4}};
    const ContinuousSummaryData a = turning_bands_simulate_summary(9, o, 1, s.input(), {});
    const ContinuousSummaryData b = turning_bands_simulate_summary(9, o, 7, s.input(), {});
    // A batch size of 0 is taken as 1, so this run must match `a`.
    const ContinuousSummaryData c = turning_bands_simulate_summary(9, o, 0, s.input(), {});
    // Exact equality of doubles can be asked for because realizations are accumulated in index
    // order at each batch size.
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_EQ(a.variance, c.variance);
    EXPECT_EQ(a.quantile_values, b.quantile_values);
    ASSERT_EQ(a.realizations.size(), 1u);
    // The kept realization is realization 4 at every node, in node order across the three groups.
    EXPECT_EQ(a.realizations[0],
              turning_bands_one_realization(s.run, 4, s.nodes, std::nullopt, std::nullopt));
    EXPECT_EQ(a.mean.size(), 2500u);

    EXPECT_EQ(error_of([&] { turning_bands_simulate_summary(0, o, 1, s.input(), {}); }),
              "invalid parameters: need at least one realization");
    // The first batch, 0 to 4, passes. The second would end at 10 with 9 prepared, and the message
    // gives that batch's half-open range.
    EXPECT_EQ(error_of([&] { turning_bands_simulate_summary(12, SummaryOptions{}, 5, s.input(), {}); }),
              "invalid parameters: no realizations 5..10 among 9");
}

TEST(TurningBandsSummary, BlocksAndSizes) {
    const SumSetup s;
    // Two rows: the left and the right half of the nodes.
    std::vector<std::optional<std::uint64_t>> rows;
    // x runs from 0 to 49, so each half has 25 columns of 50 nodes, 1250 in all.
    for (const auto& p : s.nodes) rows.push_back(p[0] < 25 ? 0 : 1);
    const SummaryRows blocks =
        assemble_summary_rows(rows, std::vector<double>(s.nodes.size(), 1.0), 2, false);
    // Three realizations in batches of 2 leave a last batch of one.
    const ContinuousSummaryData d = turning_bands_chunk_summary(3, SummaryOptions{}, 2, s.input(), blocks);
    ASSERT_EQ(d.mean.size(), 2u);
    const auto r0 = turning_bands_one_realization(s.run, 0, s.nodes, std::nullopt, std::nullopt);
    // The summary receives rows and not nodes, so a realization's mean is the mean of its two row
    // values.
    EXPECT_EQ(d.realization_mean[0],
              (average_to_summary_rows(blocks, r0)[0] + average_to_summary_rows(blocks, r0)[1]) / 2);

    // 8 x 2505 = 20,040 bytes would fit 53,579 times in 2^30, so the 9 prepared realizations set
    // the limit.
    EXPECT_EQ(realization_batch_size(s.run, 2500), 9u);
    // One realization takes about 1.6 GB, more than 2^30 bytes, and the batch falls back to 1.
    EXPECT_EQ(realization_batch_size(s.run, 200'000'000), 1u);
    EXPECT_EQ(realization_batch_size(s.run, 50'000'000), 2u);  // 2^30 / (8 x 50,000,005) bytes
    EXPECT_EQ(make_precision_column_names(std::vector<double>{0.1, 2.0}),
              (std::vector<std::string>{"precision_0.1", "precision_2"}));
    EXPECT_EQ(make_realization_column_names(std::vector<std::uint64_t>{0, 12}),
              (std::vector<std::string>{"realization_0", "realization_12"}));
}

// A run takes as many realizations at a time as its budget holds beside its bands, and is refused,
// naming its nodes, when one at a time does not fit.
TEST(TurningBandsSummary, RealizationsAtATimeFitTheBudget) {
    // 10^6 nodes, no cutoffs: 16 MB a realization at a time and 16 MB of sums.
    EXPECT_EQ(turning_bands_run_bytes(1'000'000, 0, 1), 32'000'000u);
    // Three realizations take 48 MB, and the three pairs of summary rows (mean and spread, then
    // count and sum for two cutoffs) another 48 MB.
    EXPECT_EQ(turning_bands_run_bytes(1'000'000, 2, 3), 96'000'000u);
    EXPECT_EQ(turning_bands_run_bytes(UINT64_MAX, 0, 2), UINT64_MAX);
    struct Case {
        std::uint64_t budget, batch, held, want;
    };
    // With 20 MB held, one realization needs 52 MB, and the 18 MB left of 70 pay for one more,
    // giving 2. The last case needs 32,000 bytes for all four, over its budget of 7,000 but small
    // enough to go unchecked.
    for (const Case c : {Case{700'000'000, 8, 0, 8}, Case{70'000'000, 8, 0, 3}, Case{70'000'000, 8, 20'000'000, 2},
                         Case{35'000'000, 1, 0, 1}, Case{7'000, 4, 0, 4}}) {
        SCOPED_TRACE(c.budget);
        // 10^6 nodes, unless the budget is tiny: 400 nodes need less than asking costs.
        const std::uint64_t nodes = c.budget < 1'000'000 ? 400 : 1'000'000;
        EXPECT_EQ(turning_bands_batch_in_memory(nodes, {}, c.batch, c.held, c.budget), c.want);
    }
    EXPECT_EQ(error_of([] { turning_bands_batch_in_memory(1'000'000, {}, 2, 0, 28'000'000); }),
              "invalid parameters: a turning-bands run of 1000000 nodes needs about 32.0 MB, above the 28.0 MB "
              "budget");
    // Held bytes at the maximum make the need saturate where a wrapped sum would look affordable.
    // Only the start of the message is compared, leaving out the printed size.
    EXPECT_EQ(error_of([] { turning_bands_batch_in_memory(1'000'000, {}, 1, UINT64_MAX, 28'000'000); })
                  .rfind("invalid parameters: a turning-bands run of 1000000 nodes needs about ", 0),
              0u);
    // Values kept to the end count too, and a bad option is refused first.
    SummaryOptions quantiles;
    quantiles.quantiles = {0.5};
    // Twenty values of 8 bytes at 10^6 nodes add 160 MB to the 32 MB of a single-realization run.
    EXPECT_EQ(turning_bands_run_bytes(1'000'000, 0, 1, 20), 192'000'000u);
    EXPECT_EQ(error_of([&] { turning_bands_batch_in_memory(1'000'000, quantiles, 20, 0, 140'000'000); }),
              "invalid parameters: a turning-bands run of 1000000 nodes needs about 192.0 MB, above the 140.0 MB "
              "budget");
    quantiles.quantiles = {2.0};
    // This run would also exceed its 140 MB, so getting the quantile message proves that options
    // are checked before memory.
    EXPECT_EQ(error_of([&] { turning_bands_batch_in_memory(1'000'000, quantiles, 20, 0, 140'000'000); }),
              "invalid parameters: quantiles must be in [0, 1]");
}

}  // namespace
}  // namespace orvanta::simulation
