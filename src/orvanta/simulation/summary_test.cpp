/*
 * Tests SummaryAccumulator by feeding it realizations one at a time and comparing the finished
 * summary with plain statistics or hand-worked numbers. The order is fixed: construct with the
 * realization count and options, add that many realizations of equal length, then finish, which
 * consumes the accumulator. Options are refused at construction, while anything that depends on
 * the number of targets can only be refused when a realization arrives. The remaining cases cover
 * NaN ordering, kept realizations and tonnage per group.
 */
#include "orvanta/simulation/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvanta/base/random.hpp"
#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

ContinuousSummaryData run(std::uint64_t n, const SummaryOptions& o,
                          const std::vector<std::vector<double>>& reals) {
    // The count passed as n must equal reals.size(), since finishing after fewer realizations
    // throws InternalFault.
    SummaryAccumulator acc(n, o);
    for (const auto& r : reals) acc.add_realization(r);
    // finish is called on an rvalue, so the accumulator must not be used afterwards.
    return std::move(acc).finish();
}

TEST(SummaryAccumulator, MatchesPlainComputation) {
    // 37 realizations of 11 rows of lognormal values; plain two-pass statistics to compare.
    const std::size_t n = 37, t = 11;
    random::Rng g(4);
    std::vector<std::vector<double>> reals(n, std::vector<double>(t));
    for (auto& r : reals)
        for (double& v : r) v = std::exp(g.standard_normal() + 1);
    SummaryOptions o;
    // The cutoff 1e9 lies far above values of exp(z + 1) for standard normal z, so it exercises
    // the branch where no value counts and the mean above is NaN.
    o.cutoffs = {2.0, 5.0, 1e9};
    o.quantiles = {0.0, 0.1, 0.5, 0.9, 1.0};
    o.tolerances = {0.1, 0.5};
    const ContinuousSummaryData s = run(n, o, reals);
    for (std::size_t i = 0; i < t; ++i) {
        std::vector<double> col;
        for (const auto& r : reals) col.push_back(r[i]);
        double mean = 0;
        for (double v : col) mean += v;
        mean /= n;
        double var = 0;
        for (double v : col) var += (v - mean) * (v - mean);
        // The variance divides by n, not n - 1, which is also why a single realization gives 0
        // rather than NaN.
        var /= n;
        EXPECT_NEAR(s.mean[i], mean, 1e-12 * std::fabs(mean));
        EXPECT_NEAR(s.variance[i], var, 1e-12 * var);
        for (std::size_t c = 0; c < o.cutoffs.size(); ++c) {
            double k = 0, sum = 0;
            for (double v : col)
                if (v >= o.cutoffs[c]) ++k, sum += v;
            // Exact equality holds because both sides divide the same whole count by 37.
            EXPECT_EQ(s.probability_above[c][i], k / n);
            if (k == 0)
                EXPECT_TRUE(std::isnan(s.mean_above[c][i]));
            else
                EXPECT_NEAR(s.mean_above[c][i], sum / k, 1e-12 * sum / k);
        }
        std::sort(col.begin(), col.end());
        // Order statistics: level 0.5 of 37 values is the 19th; 0.1 lies 0.6 of the way from the 4th to the
        // 5th.
        EXPECT_EQ(s.quantile_values[0][i], col.front());
        // A level p sits at position p * (n - 1) of the sorted values: 0.1 * 36 = 3.6, hence 0.6
        // of the way from index 3 to index 4. At 0.5 the position is exactly 18 and nothing is
        // interpolated.
        EXPECT_NEAR(s.quantile_values[1][i], col[3] + 0.6 * (col[4] - col[3]), 1e-12 * col[4]);
        EXPECT_EQ(s.quantile_values[2][i], col[18]);
        EXPECT_EQ(s.quantile_values[4][i], col.back());
        for (std::size_t k = 0; k < 2; ++k) {
            double within = 0;
            // The tolerance is relative to the absolute mean and the bound is inclusive.
            for (double v : col)
                if (std::fabs(v - mean) <= std::fabs(mean) * o.tolerances[k]) ++within;
            EXPECT_EQ(s.precision[k][i], within / n);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        double sum = 0;
        double above = 0;
        // The comparison adds 1 or 0, so above counts the targets of this realization at or over
        // the first cutoff.
        for (double v : reals[k]) sum += v, above += v >= 2.0;
        EXPECT_NEAR(s.realization_mean[k], sum / t, 1e-12 * sum / t);
        EXPECT_EQ(s.realization_above[0][k], above / t);
    }
    EXPECT_EQ(s.n, n);
    EXPECT_TRUE(s.kept.empty() && s.realizations.empty());
}

TEST(SummaryAccumulator, SmallCasesAndNaN) {
    SummaryOptions o;
    o.cutoffs = {2.0, 10.0};
    o.quantiles = {0.0, 0.5, 1.0};
    o.tolerances = {0.0, 0.25};
    // One realization: variance 0, every quantile the value, precision 1 where the mean is not 0.
    const ContinuousSummaryData one = run(1, o, {{2.0, 0.0, -1.0}});
    EXPECT_EQ(one.variance, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(one.quantile_values[1], (std::vector<double>{2.0, 0.0, -1.0}));
    // Even a tolerance of 0 gives precision 1 here, because the value equals the mean and the
    // bound is inclusive.
    EXPECT_EQ(one.precision[0][0], 1.0);
    EXPECT_TRUE(std::isnan(one.precision[0][1]));  // mean exactly 0
    EXPECT_EQ(one.probability_above[0][0], 1.0);   // a value at the cutoff counts
    EXPECT_EQ(one.probability_above[1][0], 0.0);   // a cutoff above every value counts nothing
    EXPECT_TRUE(std::isnan(one.mean_above[1][0]));
    // Level 0.5 of four values is the mean of the middle two; NaN values sort by their sign.
    const double pos_nan = std::nan(""), neg_nan = -std::nan("");
    const ContinuousSummaryData four = run(4, o, {{1, pos_nan}, {4, 3}, {2, neg_nan}, {3, 1}});
    // Row 0 holds 1, 4, 2, 3; position 0.5 * 3 = 1.5 falls halfway between the sorted values 2 and
    // 3.
    EXPECT_EQ(four.quantile_values[1][0], 2.5);
    // One NaN at a target spoils its mean and variance, but row 0 of the same run is unaffected.
    EXPECT_TRUE(std::isnan(four.mean[1]) && std::isnan(four.variance[1]));
    EXPECT_TRUE(std::isnan(four.quantile_values[0][1]));  // negative NaN first
    EXPECT_TRUE(std::isnan(four.quantile_values[2][1]));  // positive NaN last
    // A realization's mean is spoiled only by its own NaN: realization 1 is {4, 3} and gives 3.5.
    EXPECT_EQ(four.realization_mean[1], 3.5);
    EXPECT_TRUE(std::isnan(four.realization_mean[0]));
    // Without quantiles or tolerances nothing is stored and both fields stay empty.
    const ContinuousSummaryData bare = run(2, SummaryOptions{}, {{1, 2}, {3, 4}});
    EXPECT_TRUE(bare.quantile_values.empty() && bare.precision.empty());
    EXPECT_EQ(bare.mean, (std::vector<double>{2, 3}));
}

TEST(SummaryAccumulator, Refusals) {
    struct Case {
        SummaryOptions o;
        std::uint64_t n;
        const char* message;
    };
    SummaryOptions out_of_range, twice, bad_q, bad_tol, nan_cut, nan_gt, neg_tonnes, cats;
    // With 5 realizations the last valid index is 4, so 5 is the smallest index that must be
    // refused.
    out_of_range.keep = {KeepSelection::Kind::Indices, {5}};
    twice.keep = {KeepSelection::Kind::Indices, {2, 2}};
    bad_q.quantiles = {0.5, std::nan("")};
    // The negative tolerance is there as a second fault: the expected message names the quantiles,
    // so they are checked first.
    bad_q.tolerances = {-1};
    bad_tol.tolerances = {INFINITY};
    nan_cut.cutoffs = {std::nan(""), 0.5};
    nan_gt.grade_tonnage_cutoffs = std::vector<double>{std::nan("")};
    neg_tonnes.grade_tonnage_cutoffs = std::vector<double>{1};
    neg_tonnes.tonnes = {1, -0.5};
    // Two tonnes but one category, so the lengths disagree before any realization is added.
    cats.grade_tonnage_cutoffs = std::vector<double>{1};
    cats.tonnes = {1, 1};
    cats.categories = std::vector<std::optional<std::uint32_t>>{1};
    const Case cases[] = {
        {out_of_range, 5,
         "invalid parameters: keep lists realization 5, but there are 5; indices start at 0"},
        {twice, 5, "invalid parameters: keep lists realization 2 twice"},
        {bad_q, 5, "invalid parameters: quantiles must be in [0, 1]"},
        {bad_tol, 5, "invalid parameters: tolerances must be finite and non-negative"},
        {nan_cut, 5, "invalid parameters: cutoffs must not be NaN and tonnes must be non-negative"},
        {nan_gt, 5, "invalid parameters: cutoffs must not be NaN and tonnes must be non-negative"},
        {neg_tonnes, 5, "invalid parameters: cutoffs must not be NaN and tonnes must be non-negative"},
        {cats, 5, "invalid parameters: one category per target"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { SummaryAccumulator(c.n, c.o); }), c.message);
    // Keeping every one of more realizations than memory holds is refused before the index list grows.
    SummaryOptions all;
    all.keep = {KeepSelection::Kind::All, {}};
    EXPECT_EQ(error_of([&] { SummaryAccumulator(std::uint64_t{1} << 50, all); })
                  .rfind("invalid parameters: keeping all 1125899906842624 realizations needs about", 0),
              0u);

    SummaryAccumulator acc(3, SummaryOptions{});
    // The first realization fixes the number of targets at 4; the next one has 2 and is refused.
    acc.add_realization({1, 2, 3, 4});
    EXPECT_EQ(error_of([&] {
                  acc.add_realization({1, 2});
              }),
              "invalid parameters: realizations differ in length");
    SummaryOptions gt;
    gt.grade_tonnage_cutoffs = std::vector<double>{1};
    gt.tonnes = {1, 1, 1};
    // The constructor accepts three tonnes because the number of targets is still unknown; the
    // mismatch shows once a realization of 4 values arrives.
    SummaryAccumulator t(1, gt);
    EXPECT_EQ(error_of([&] {
                  t.add_realization({1, 2, 3, 4});
              }),
              "invalid parameters: 3 tonnes for 4 targets");
    // Finishing early is a fault of the caller, never a read past the values.
    SummaryOptions q;
    q.quantiles = {0.5};
    SummaryAccumulator early(3, q);
    early.add_realization({1.0});
    EXPECT_THROW(std::move(early).finish(), InternalFault);
    // A value store whose size overflows is refused at the first realization.
    SummaryAccumulator huge(~0ull / 4, q);
    const std::string e = error_of([&] { huge.add_realization({1.0, 2.0}); });
    EXPECT_EQ(e.rfind("invalid parameters: quantiles and tolerances of", 0), 0u) << e;
}

TEST(SummaryAccumulator, KeptRealizationsAndGradeTonnage) {
    SummaryOptions o;
    o.keep = {KeepSelection::Kind::Indices, {3, 1}};
    o.grade_tonnage_cutoffs = std::vector<double>{0.0, 2.0};
    o.tonnes = {10, 20, 30};
    o.category_names = {"a", "b"};
    o.categories = std::vector<std::optional<std::uint32_t>>{7, std::nullopt, 3};
    std::vector<std::vector<double>> reals{{1, 2, 3}, {4, 5, 6}, {0, 0, 0}, {3, 1, 2}, {1, 1, 1}};
    const ContinuousSummaryData s = run(5, o, reals);
    // The list was given as 3, 1, yet indices and realizations are stored in ascending order, so
    // realizations[0] belongs to index 1.
    EXPECT_EQ(s.kept, (std::vector<std::uint64_t>{1, 3}));
    ASSERT_EQ(s.realizations.size(), 2u);
    EXPECT_EQ(s.realizations[0], reals[1]);
    EXPECT_EQ(s.realizations[1], reals[3]);
    const TonnageMeta& m = *s.grade_tonnage;
    // Groups are the distinct codes in ascending order, followed by an entry without a code that
    // covers all rows, including those that have no category.
    EXPECT_EQ(m.groups, (std::vector<std::optional<std::uint32_t>>{3, 7, std::nullopt}));
    // Realization 3 = {3, 1, 2}: cutoff 2 keeps rows 0 (code 7) and 2 (code 3); row 1 only in all rows.
    EXPECT_EQ(m.tonnage[0][1][3], 30.0);
    // Tonnage is indexed by group, cutoff and realization. A grade equal to the cutoff counts,
    // which is how the row with code 3 and grade 2 got its 30 in the line above.
    EXPECT_EQ(m.tonnage[1][1][3], 10.0);
    EXPECT_EQ(m.tonnage[2][1][3], 40.0);
    // Metal is tonnes times grade over the rows that pass the cutoff: 10 * 3 + 30 * 2 = 90.
    EXPECT_EQ(m.metal[2][1][3], 10 * 3 + 30 * 2.0);
    EXPECT_EQ(m.tonnage[2][0][3], 60.0);
    EXPECT_EQ(m.tonnage[2][0].size(), 5u);

    KeepSelection all{KeepSelection::Kind::All, {}};
    // The range is half open: 2 to 5 covers 2, 3 and 4, and only index 3 of the explicit list
    // falls inside it.
    EXPECT_EQ(select_kept_realization_indices(all, 2, 5), (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(select_kept_realization_indices(o.keep, 2, 5), (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(KeepSelection{}.contains(0));
}

}  // namespace
}  // namespace orvanta::simulation
