/*
 * Checks the localisation of realizations to selective blocks, both through the whole call and for
 * a single panel worked by hand. Random input is used for properties that hold whatever the values
 * are, small fixed input for exact results. The last test pins the texts of the errors and the
 * order in which the checks run.
 */
#include "orvanta/simulation/panels.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/base/random.hpp"
#include "orvanta/core/test_util.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using core::BlockModel;
using testing::error_of;

// Builds an unrotated model with one row per block, so block indices and row indices agree.
BlockModel regular(core::Vec3 origin, core::Vec3 size, std::array<std::uint64_t, 3> count) {
    core::BlockGrid g;
    g.origin = origin, g.size = size, g.count = count, g.rotation = {0, 0, 0};
    return BlockModel::new_regular(
        g, core::testing::rows_only(static_cast<std::int64_t>(count[0] * count[1] * count[2])));
}

TEST(PanelLocalisation, BandsByRankAverageToThePooledMean) {
    // Two panels of four selective blocks each.
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {2, 1, 1});
    const BlockModel smus = regular({0, 0, 0}, {10, 10, 10}, {4, 2, 1});
    random::Rng rng(3);
    std::vector<std::vector<double>> real(5, std::vector<double>(8));
    for (auto& r : real)
        for (auto& v : r) v = rng.standard_normal() * 2 + 1;
    const std::vector<std::optional<double>> rank{4.0, 1.0, 3.0, 7.0, 2.0, 2.0, 0.5, 9.0};
    const auto out = localize_realizations(panels, smus, rank, real);
    // With x running fastest in a 4 x 2 layout, blocks 0 to 3 form the first line along x and 4 to
    // 7 the second. A panel is two blocks wide, so the first takes 0, 1, 4 and 5.
    const std::vector<std::vector<std::uint64_t>> members{{0, 1, 4, 5}, {2, 3, 6, 7}};
    for (const auto& blocks : members) {
        double pooled = 0, local = 0;
        for (const auto& r : real)
            for (auto b : blocks) pooled += r[b];
        for (auto b : blocks) local += *out[b];
        // Each panel pools 5 realizations of 4 blocks, 20 values. Bands of equal size keep the
        // pooled mean, so the tolerance only has to absorb rounding from a different order of
        // summation.
        EXPECT_NEAR(local / 4, pooled / 20, 1e-12);
    }
    // Panel 0 ranks: block 1 (1.0) < block 4 (2.0) = block 5 (2.0, later row) < block 0 (4.0).
    EXPECT_LT(*out[1], *out[4]);
    // The comparison can be strict even for tied ranks, because the bands are cut from sorted,
    // distinct random values.
    EXPECT_LT(*out[4], *out[5]);
    EXPECT_LT(*out[5], *out[0]);
}

TEST(PanelLocalisation, PanelStepByHand) {
    // Values 1 and 3 at both blocks: pooled 1, 1, 3, 3 in bands of two give 1 and 3, not 2 and 2.
    const std::vector<std::vector<double>> real{{1.0, 1.0, 0.0}, {3.0, 3.0, 0.0}};
    const std::vector<std::optional<double>> ranks{5.0, 2.0, std::nullopt};
    const std::uint64_t blocks[] = {0, 1};
    const auto g = localize_panel({real, ranks}, blocks);
    // Block 1 has the lower rank, 2 against 5, so it takes the lower band, and it also comes
    // first: the pairs follow rank, not block number.
    EXPECT_EQ(g, (transforms::BlockGrades{{1, 1.0}, {0, 3.0}}));
    const std::uint64_t one[] = {2};
    // Block 2 has no rank. `localize_panel` throws the transforms' own error, so the rethrow
    // copies what `localize_realizations` does and the text carries both prefixes.
    EXPECT_EQ(error_of([&] {
                  try {
                      localize_panel({real, ranks}, one);
                  } catch (const Error& e) {
                      throw SimulationError::transform(e.what());
                  }
              }),
              "transform error: invalid parameters: a null rank in an estimated panel");
}

TEST(PanelLocalisation, ErrorsInOrder) {
    const BlockModel panels = regular({0, 0, 0}, {20, 20, 10}, {1, 1, 1});
    const BlockModel smus = regular({0, 0, 0}, {10, 10, 10}, {2, 2, 1});
    // Two blocks 7 wide span 14 of the panel's 20, so they do not nest. There are still four of
    // them, which lets the realization below pass the length check first.
    const BlockModel misfit = regular({0, 0, 0}, {7, 10, 10}, {2, 2, 1});
    const std::vector<std::optional<double>> rank{1.0, 2.0, 3.0, 4.0};
    const std::vector<std::optional<double>> short_rank{1.0};
    const std::vector<std::vector<double>> ok{{1, 2, 3, 4}};
    const std::vector<std::vector<double>> nan{{1, 2, 3, NAN}};
    const std::vector<std::vector<double>> wrong{{1, 2, 3}};
    EXPECT_EQ(error_of([&] { localize_realizations(panels, smus, rank, {}); }),
              "invalid parameters: need at least one realization");
    EXPECT_EQ(error_of([&] { localize_realizations(panels, smus, rank, wrong); }),
              "invalid parameters: every realization needs one value per selective block");
    EXPECT_EQ(error_of([&] { localize_realizations(panels, smus, rank, nan); }),
              "invalid parameters: realizations must be finite");
    // Nesting is checked before the ranking count.
    EXPECT_EQ(error_of([&] {
                  // The search is anchored at position 0, so a result of 0 means the message
                  // starts with this text; what follows is left open.
                  localize_realizations(panels, misfit, short_rank, {{{1, 2, 3, 4}}});
              }).rfind("transform error: invalid parameters: selective blocks must nest", 0),
              0u);
    EXPECT_EQ(error_of([&] { localize_realizations(panels, smus, short_rank, ok); }),
              "transform error: invalid parameters: ranking needs one value per selective block");
}

}  // namespace
}  // namespace orvanta::simulation
