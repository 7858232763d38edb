/*
 * Checks the candidate costs against hand-computed sums, the screened costs against the direct
 * ones, the weights of the cost terms, and the choice between the two roads. setup_for and
 * random_term build images and partly known patches from fixed seeds, so failures repeat. The
 * setups are filled in by hand without build_patch_catalogue, which means that each test sets just
 * the fields the cost code reads.
 */
#include "orvanta/simulation/quilting_costs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/base/random.hpp"

namespace orvanta::simulation {
namespace {

constexpr float kNaN = NAN;

// A setup over a training image of `dims` cells, patch `patch`, with every position valid.
QuiltingSetup setup_for(const Size3& dims, const Size3& patch, bool categorical, std::uint64_t seed) {
    QuiltingSetup s;
    s.ti_dims = dims;
    s.geometry.patch = patch;
    s.categorical = categorical;
    random::Rng rng(seed);
    const std::uint64_t cells = dims[0] * dims[1] * dims[2];
    for (std::uint64_t c = 0; c < cells; ++c)
        s.ti_values.push_back(categorical ? static_cast<float>(rng.below(3))
                                          : static_cast<float>(rng.unit53() * 4 - 1));
    // A categorical setup leaves inv_range at 0 because mismatches of codes do not use it.
    s.n_codes = categorical ? 3 : 0;
    s.inv_range = categorical ? 0 : 0.2;
    const Size3 c = s.position_counts();
    s.valid_positions.assign(c[0] * c[1] * c[2], 1);
    return s;
}

// A term with a random part of the patch filled from `source`, the rest NaN.
CostTerm random_term(const QuiltingSetup& s, std::uint32_t array, bool categorical, double inv_range,
                     std::uint64_t seed) {
    const Size3& p = s.geometry.patch;
    random::Rng rng(seed);
    CostTerm t{array, {}, {}, inv_range, categorical};
    // Unknown cells get both a NaN value and weight 0, and draw nothing further from the
    // generator, so the later draws depend on which cells are known.
    for (std::uint64_t i = 0; i < p[0] * p[1] * p[2]; ++i) {
        const bool known = rng.unit53() < 0.4;
        t.values.push_back(known ? (categorical ? static_cast<float>(rng.below(3))
                                                : static_cast<float>(rng.unit53() * 5 - 1))
                                 : kNaN);
        t.weights.push_back(known ? 0.1 + rng.unit53() : 0.0);
    }
    return t;
}

// At position 0 the continuous term gives 0.5 * 0.25 + 2 = 2.125 and the code matches. At position
// 1 it gives 0.5 + 2 * 1 = 2.5 and the missing code adds 3, so 5.5. The second cell of cat is NaN
// and adds nothing despite its weight of 3. These numbers are exact in binary, which allows
// EXPECT_EQ.
TEST(QuiltingCosts, DirectCostIsTheWeightedMismatchSum) {
    QuiltingSetup s;
    s.ti_dims = {3, 1, 1};
    s.ti_values = {1, kNaN, 3};
    s.geometry.patch = {2, 1, 1};
    s.valid_positions = {1, 1};
    const CostTerm cont{0, {2, 5}, {0.5, 2}, 0.5, false};
    const CostTerm cat{0, {1, kNaN}, {3, 3}, 0, true};
    // Position 0 meets (1, NaN), position 1 (NaN, 3); NaN counts 1.
    const std::vector<CostTerm> terms{cont, cat};
    const std::vector<double> got = direct_patch_costs(s, terms);
    const double p0 = 0.5 * 0.25 * 1 + 2 * 1 + 3 * 0;
    const double p1 = 0.5 * 1 + 2 * 0.25 * 4 + 3 * 1;
    EXPECT_EQ(got, (std::vector<double>{p0, p1}));
}

TEST(QuiltingCosts, ScreenedCostsEqualDirectOnEverySurvivor) {
    std::size_t dropped = 0;
    for (bool categorical : {false, true})
        for (const Size3& dims : {Size3{30, 24, 1}, Size3{12, 10, 8}}) {
            // Leaves 24 * 19 = 456 positions on the flat image and 9 * 8 * 6 = 432 on the deep
            // one, far more than the largest n_best.
            const Size3 patch = dims[2] == 1 ? Size3{7, 6, 1} : Size3{4, 3, 3};
            QuiltingSetup s = setup_for(dims, patch, categorical, 5);
            QuiltingSecondary sec;
            random::Rng rng(9);
            for (std::size_t c = 0; c < s.ti_values.size(); ++c)
                sec.ti_values.push_back(rng.unit53() < 0.1 ? kNaN
                                                           : static_cast<float>(100 + 50 * rng.unit53()));
            sec.inv_range = 1.0 / 50;
            // Must be set before the first screened call, since the Fourier cache is built once
            // and then reused for each n_best.
            s.secondary = sec;
            for (std::uint64_t n_best : {1u, 5u, 40u}) {
                const std::vector<CostTerm> terms{random_term(s, 0, categorical, s.inv_range, n_best),
                                                  random_term(s, 1, false, 1.0 / 50, n_best + 1)};
                // Shift the secondary term into the secondary image's range.
                std::vector<CostTerm> t2 = terms;
                for (float& v : t2[1].values) v = std::isnan(v) ? v : 100 + 10 * v;
                const std::vector<double> direct = direct_patch_costs(s, t2);
                const std::vector<double> screened = screened_patch_costs(s, t2, n_best);
                ASSERT_EQ(direct.size(), screened.size());
                std::vector<std::size_t> order(direct.size());
                std::iota(order.begin(), order.end(), 0);
                // Ties fall in position order, but the check does not hang on it: a position tied
                // with the last of the cheapest lies within the screening margin too.
                std::stable_sort(order.begin(), order.end(),
                                 [&](auto a, auto b) { return direct[a] < direct[b]; });
                for (std::size_t r = 0; r < std::min<std::size_t>(n_best, order.size()); ++r)
                    EXPECT_TRUE(std::isfinite(screened[order[r]])) << "one of the cheapest was dropped";
                // Survivors must match to the last bit, which holds only while exact_cost and
                // direct_costs add in the same order.
                for (std::size_t q = 0; q < direct.size(); ++q) {
                    if (std::isfinite(screened[q]))
                        EXPECT_EQ(screened[q], direct[q]);
                    else
                        ++dropped;
                }
            }
        }
    EXPECT_GT(dropped, 0u);  // the screening does drop positions
}

// One overlap cell gives weight 1 / 1 and two hard data give 4 / 2 = 2 each, including the one
// whose value is NaN. Two cells have known probabilities, so each soft weight is p * 2 / 2 = p.
// Without a secondary image the four terms are the overlap and three codes.
TEST(QuiltingCosts, TermsWeighOverlapHardDataSoftAndSecondary) {
    QuiltingSetup s = setup_for({6, 6, 1}, {2, 2, 1}, true, 1);
    s.data_weight = 4;
    s.soft_weight = 2;
    s.soft.emplace();
    const std::vector<float> w{1, 2, kNaN, kNaN};
    const std::vector<std::uint8_t> st{1, 2, 2, 0};
    // Code 0 known at cells 0 and 2, code 1 known at cells 0 and 2 too (rows sum to 1).
    std::vector<std::vector<float>> soft{
        {0.25f, kNaN, 1.0f, kNaN}, {0.75f, kNaN, 0.0f, kNaN}, {0, kNaN, 0, kNaN}};
    const PatchWindows win{w, st, {}, soft, 1, 2};
    const std::vector<CostTerm> t = build_cost_terms(s, win);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].weights, (std::vector<double>{1.0, 2.0, 2.0, 0.0}));
    EXPECT_EQ(t[1].weights, (std::vector<double>{0.25, 0.0, 1.0, 0.0}));
    EXPECT_EQ(t[1].values[0], 0.0f);
    EXPECT_EQ(t[2].weights, (std::vector<double>{0.75, 0.0, 0.0, 0.0}));
    // A known probability of 0 still sets the code as value; only its weight is 0.
    EXPECT_EQ(t[2].values[2], 1.0f);
    s.data_weight = 0;  // hard data leave the overlap term
    EXPECT_EQ(build_cost_terms(s, win)[0].weights, (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
}

TEST(QuiltingCosts, RoadByOperationCounts) {
    // Nothing known: no direct work, the direct road.
    QuiltingSetup flat = setup_for({60, 60, 1}, {20, 20, 1}, false, 2);
    // The weights are positive on purpose: the NaN values alone must take the cells out of the
    // count.
    CostTerm none{0, std::vector<float>(400, kNaN), std::vector<double>(400, 1.0), 0.2, false};
    EXPECT_EQ(choose_cost_road(std::vector<CostTerm>{none}, flat, flat.geometry.patch), CostRoad::Direct);
    // Every patch cell known: 400 cells x 1681 positions outweigh the transforms on a flat image...
    CostTerm full{0, std::vector<float>(400, 1.0f), std::vector<double>(400, 1.0), 0.2, false};
    // The direct count is 400 * 1681 = 672400, and a single continuous array needs three channels.
    EXPECT_EQ(choose_cost_road(std::vector<CostTerm>{full}, flat, flat.geometry.patch), CostRoad::Screened);
    // ...but not with the factor of a three-dimensional image of the same size.
    QuiltingSetup deep = setup_for({60, 30, 2}, {20, 20, 1}, false, 2);
    // Here there are 41 * 11 * 2 = 902 positions, so the direct count falls to 360800 while the
    // transform factor rises from 0.5 to 20.
    EXPECT_EQ(choose_cost_road(std::vector<CostTerm>{full}, deep, deep.geometry.patch), CostRoad::Direct);
}

}  // namespace
}  // namespace orvanta::simulation
