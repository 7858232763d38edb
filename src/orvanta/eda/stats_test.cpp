/*
 * Checks the weighted statistics, the quantiles and the grouping by code against small inputs
 * whose results can be worked out by hand. Refused input is matched on its whole message, so the
 * wording and the order of the checks are pinned as well as the refusal. Quantiles are also
 * compared bit for bit with a plain full sort, over sizes from 1 to 200000. Each test builds its
 * own data, so they can run in any order.
 */
#include "orvanta/eda/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kStatsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStatsInf = std::numeric_limits<double>::infinity();

// Passes only when f throws an EdaError whose formatted text is the prefix plus the message. A
// call that returns normally is recorded as a failure, and an exception of another type is not
// caught here.
template <class F>
void stats_expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const EdaError& e) {
        EXPECT_EQ(format_eda_error(e), "invalid input: " + message);
    }
}

// Taking vectors by value lets the tests write braced lists, and keeps the storage alive while
// weighted_quantiles reads it through spans.
std::vector<double> q(std::vector<double> v, std::vector<double> w, std::vector<double> p) {
    return weighted_quantiles(v, w, p);
}

TEST(WeightedQuantiles, MidPointPositions) {
    // Four equal weights put the sorted entries at 0.125, 0.375, 0.625 and 0.875. So 0.1 and 0.9
    // fall outside and take the end values, and 0.5 lies halfway between 2 and 3.
    EXPECT_EQ(q({4, 2, 1, 3}, {1, 1, 1, 1}, {0.1, 0.5, 0.9}), (std::vector<double>{1, 2.5, 4}));
    // The mid-points are 0.5/4 = 0.125 and (1 + 1.5)/4 = 0.625. Probability 0.5 is three quarters
    // of the way between them, hence 10 + 0.75 * 10.
    EXPECT_EQ(q({10, 20}, {1, 3}, {0.5}), (std::vector<double>{17.5}));
    // Weight 0 takes no part; probabilities keep their order and duplicates.
    EXPECT_EQ(q({100, 1, 2}, {0, 1, 1}, {1, 0, 1}), (std::vector<double>{2, 1, 2}));
    EXPECT_TRUE(q({1}, {1}, {}).empty());
    // Negative zero sorts before positive zero.
    EXPECT_TRUE(std::signbit(q({0.0, -0.0}, {1, 1}, {0})[0]));
    for (double p : {-0.1, 1.1, kStatsNaN})
        stats_expect_invalid([&] { q({1}, {1}, {p}); }, "probabilities must be in [0, 1]");
}

TEST(WeightedStats, FieldsAndZeroWeights) {
    const std::vector<double> v = {1, 3, 100, kStatsNaN};
    const std::vector<double> w = {1, 1, 0, 1};
    const std::vector<double> p = {0.5};
    const WeightedStats s = compute_weighted_stats(v, std::span<const double>(w), p);
    EXPECT_EQ(s.n, 3u);  // the weight-0 value counts; NaN does not
    EXPECT_DOUBLE_EQ(s.mean, 2);
    // The squared deviations are divided by the weight sum, not by one less: (1 + 1) / 2 = 1.
    EXPECT_DOUBLE_EQ(s.variance, 1);
    EXPECT_DOUBLE_EQ(s.std, 1);
    EXPECT_DOUBLE_EQ(s.cv, 0.5);
    EXPECT_EQ(s.min, 1);
    // The extremes ignore weights, so the value 100 of weight 0 is the maximum although it leaves
    // the mean at 2.
    EXPECT_EQ(s.max, 100);
    EXPECT_EQ(s.weight_sum, 2);
    EXPECT_EQ(s.quantiles, std::vector<double>{2});

    const std::vector<double> one = {5};
    const WeightedStats single = compute_weighted_stats(one, std::nullopt, p);
    EXPECT_EQ(single.variance, 0);
    EXPECT_EQ(single.cv, 0);
    EXPECT_EQ(single.quantiles[0], 5);
    const std::vector<double> sym = {-1, 1};
    // The mean is 0 and the deviation is not, so the ratio is expected as infinity rather than as
    // an error.
    EXPECT_EQ(compute_weighted_stats(sym, std::nullopt, {}).cv, kStatsInf);
}

TEST(WeightedStats, ChecksInOrder) {
    // This probability is out of range in every case, so each other message shows that its check
    // runs before the one on probabilities. Only the last case gets that far, which also shows
    // that a weight of negative zero is accepted.
    const std::vector<double> p = {2.0};
    struct Case { std::vector<double> v; std::optional<std::vector<double>> w; std::string message; };
    const Case cases[] = {
        {{1, kStatsInf}, std::nullopt, "values must be finite or NaN"},
        {{1, 2}, std::vector<double>{1}, "expected 2 weights, got 1"},
        {{kStatsNaN, 2}, std::vector<double>{kStatsNaN, 1}, "weights must be finite and >= 0"},
        {{1, 2}, std::vector<double>{-1, 1}, "weights must be finite and >= 0"},
        {{kStatsNaN, kStatsNaN}, std::nullopt, "no valid values with positive weight"},
        {{1, 2}, std::vector<double>{0, 0}, "no valid values with positive weight"},
        {{1, 2}, std::vector<double>{-0.0, 1}, "probabilities must be in [0, 1]"},
    };
    for (const auto& c : cases) {
        OptWeights w;
        if (c.w) w = std::span<const double>(*c.w);
        stats_expect_invalid([&] { compute_weighted_stats(c.v, w, p); }, c.message);
    }
}

TEST(DescribeByCategory, RowsInCodeOrderThenAll) {
    const std::vector<double> v = {1, kStatsNaN, 3, 8};
    const std::vector<std::uint32_t> codes = {7, 2, 7, 1};
    const auto rows = describe_by_category(v, codes, std::nullopt, {});
    // Code 2 holds only a NaN and gives no row, which leaves codes 1 and 7 and the final row over
    // all values.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].category, 1u);
    EXPECT_EQ(rows[1].category, 7u);
    EXPECT_EQ(rows[1].stats.n, 2u);
    EXPECT_EQ(rows[1].stats.mean, 2);
    EXPECT_FALSE(rows[2].category);
    EXPECT_EQ(rows[2].stats.n, 3u);
    const std::vector<std::uint32_t> three = {1, 2, 3};
    stats_expect_invalid([&] { describe_by_category(v, three, std::nullopt, {}); },
                         "expected 3 values, got 4");
    // The weight 0 falls on the only value of code 1. The total over all values is still positive,
    // but one category without weight is enough to refuse the whole call.
    const std::vector<double> w = {1, 1, 1, 0};
    stats_expect_invalid([&] { describe_by_category(v, codes, std::span<const double>(w), {}); },
                         "no valid values with positive weight");
}

TEST(GroupByCode, CodesAscendingPositionsInInputOrder) {
    const std::vector<double> v = {1, kStatsNaN, 3, 8, 2, kStatsNaN};
    // Dense codes use a table, sparse ones a search; both give the same groups.
    for (const std::uint32_t scale : {1u, 100000000u}) {
        // The larger scale spreads the codes up to 700 million, which still fits 32 bits, and
        // keeps their order, so the expected positions are the same for both scales.
        const std::vector<std::uint32_t> codes = {7 * scale, 2 * scale, 7 * scale, 1 * scale, 7 * scale, 3 * scale};
        const CodeGroups all = group_by_code(codes);
        EXPECT_EQ(all.codes, (std::vector<std::uint32_t>{scale, 2 * scale, 3 * scale, 7 * scale}));
        // One entry more than there are codes: the last group, code 7, runs from 3 up to the
        // closing 6.
        EXPECT_EQ(all.start, (std::vector<std::size_t>{0, 1, 2, 3, 6}));
        EXPECT_EQ(all.order, (std::vector<std::size_t>{3, 1, 5, 0, 2, 4}));
        // Without the NaN values, codes 2 and 3 hold nothing and have no group.
        const CodeGroups kept = group_by_code(codes, std::span<const double>(v));
        EXPECT_EQ(kept.codes, (std::vector<std::uint32_t>{scale, 7 * scale}));
        EXPECT_EQ(kept.start, (std::vector<std::size_t>{0, 1, 4}));
        EXPECT_EQ(kept.order, (std::vector<std::size_t>{3, 0, 2, 4}));
        const CodeSlots slots = slot_by_code(codes, std::span<const double>(v));
        EXPECT_EQ(slots.codes, kept.codes);
        constexpr std::uint32_t kNone = CodeSlots::kNone;
        // Slots index the kept codes, so code 7 is 1 and code 1 is 0; the two NaN positions get
        // kNone.
        EXPECT_EQ(slots.slot, (std::vector<std::uint32_t>{1, kNone, 1, 0, 1, kNone}));
    }
    const CodeGroups none = group_by_code({});
    EXPECT_TRUE(none.codes.empty());
    // Even without groups the closing entry is there, so start is one longer than codes.
    EXPECT_EQ(none.start, std::vector<std::size_t>{0});
}

TEST(WeightedQuantiles, UnitWeightsPickTheSortedEntriesAtEverySize) {
    // Small sets are searched in a copy, large ones by buckets of the leading bits: both must give the
    // entries a full sort places at each rank, signed zeros and ties included.
    for (const std::size_t n : {1u, 2u, 3u, 10u, 256u, 257u, 65535u, 65536u, 200000u}) {
        std::vector<double> v(n);
        // The values are scrambled but repeatable. The remainder has at most 1009 different
        // results, so large sets are full of ties, and its multiples of 5 become zeros of either
        // sign.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = (i * 2654435761u) % 1009;
            v[i] = k % 5 == 0 ? (k % 2 ? -0.0 : 0.0) : static_cast<double>(k % 97) * (k % 3 ? 1.5 : -0.25);
        }
        std::vector<double> sorted = v;
        // A plain less-than treats the two zeros as equal and would leave them in input order; the
        // extra term puts negative zero first.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
        const std::vector<double> p = {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0};
        const std::vector<double> got = q(v, std::vector<double>(n, 1.0), p);
        const auto nd = static_cast<double>(n);
        for (std::size_t j = 0; j < p.size(); ++j) {
            // Mid-point positions (k + 0.5) / n, linear between the entries either side of p.
            const auto position = [&](std::size_t k) { return (static_cast<double>(k) + 0.5) / nd; };
            // Ends as the index of the first entry at or above the probability. With n = 10 and
            // 0.1, the positions 0.05 and 0.15 give b = 1; 0 or n means the probability lies
            // beyond an end.
            std::size_t b = 0;
            while (b < n && position(b) < p[j]) ++b;
            double want = 0;
            if (b == 0) {
                want = sorted.front();
            } else if (b == n) {
                want = sorted.back();
            } else {
                const double a = sorted[b - 1], c = sorted[b];
                // The result is compared by its bits, so the form of this expression matters: a
                // rearranged one could round differently. Between two negative zeros, for
                // instance, it gives positive zero.
                want = a + (c - a) * ((p[j] - position(b - 1)) / (position(b) - position(b - 1)));
            }
            // Comparing doubles directly would let a zero of the wrong sign pass.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[j]), std::bit_cast<std::uint64_t>(want))
                << "n " << n << " p " << p[j];
        }
    }
}

}  // namespace
}  // namespace orvanta::eda
