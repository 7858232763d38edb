/*
 * Tests the pair-level merge with fixed tables, extreme ends, overlap errors and random tables.
 * Pieces are flattened to tuples by rows() so that whole results compare in one expectation. The
 * random test works out its expected pieces by a separate linear scan, so it does not lean on the
 * sorting and searching under test.
 */
#include "orvanta/drillholes/merge.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "orvanta/drillholes/error.hpp"

namespace orvanta::drillholes {
namespace {

using V = std::vector<Interval>;
// Stands for an empty optional in the tuples; no position in these small tables reaches the
// largest std::size_t.
constexpr std::size_t kMergeNone = static_cast<std::size_t>(-1);

// (from, to, first or kNone, second or kNone) per piece.
using Row = std::tuple<double, double, std::size_t, std::size_t>;
std::vector<Row> rows(const std::vector<IntervalPiece>& pieces) {
    std::vector<Row> out;
    for (const auto& p : pieces)
        out.emplace_back(p.from, p.to, p.first.value_or(kMergeNone), p.second.value_or(kMergeNone));
    return out;
}

// The third row of a shows that a gap, 10 to 12, yields no piece. The table given as 5-10, 0-5
// comes out in depth order but still reports input positions 1 and 0. The empty interval 2-2 ahead
// of 2-5 is accepted and covers nothing.
TEST(Merge, Cases) {
    struct Case {
        V a, b;
        std::vector<Row> want;
    } cases[] = {
        {{}, {}, {}},
        {{{0, 5}, {5, 10}, {12, 15}},
         {},
         {{0, 5, 0, kMergeNone}, {5, 10, 1, kMergeNone}, {12, 15, 2, kMergeNone}}},
        {{{0, 10}},
         {{2, 4}, {6, 8}},
         {{0, 2, 0, kMergeNone}, {2, 4, 0, 0}, {4, 6, 0, kMergeNone}, {6, 8, 0, 1}, {8, 10, 0, kMergeNone}}},
        {{{0, 5}}, {{0, 5}}, {{0, 5, 0, 0}}},
        {{{5, 10}, {0, 5}}, {}, {{0, 5, 1, kMergeNone}, {5, 10, 0, kMergeNone}}},
        {{{2, 2}, {2, 5}}, {}, {{2, 5, 1, kMergeNone}}},
        {{}, {{0, 1}, {3, 4}}, {{0, 1, kMergeNone, 0}, {3, 4, kMergeNone, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(merge_interval_tables(c.a, c.b)), c.want);
}

// A piece whose midpoint is infinite (an interval running to +inf) or overflows (two huge ends) is still
// tested inside itself, so that every piece of the intervals given is kept.
TEST(Merge, PiecesRunningToInfinityOrBetweenHugeEndsAreKept) {
    // The huge ends are picked so that adding them passes the largest double, about 1.8e308, as
    // 1.5e308 + 1.7e308 does.
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        V a, b;
        std::vector<Row> want;
    } cases[] = {
        {{{0, inf}}, {}, {{0, inf, 0, kMergeNone}}},
        {{}, {{5, inf}}, {{5, inf, kMergeNone, 0}}},
        {{{0, inf}}, {{2, 4}}, {{0, 2, 0, kMergeNone}, {2, 4, 0, 0}, {4, inf, 0, kMergeNone}}},
        {{{0, 3}, {3, inf}}, {{1, inf}}, {{0, 1, 0, kMergeNone}, {1, 3, 0, 0}, {3, inf, 1, 0}}},
        {{{1e308, 1.7e308}}, {{1.5e308, 1.7e308}}, {{1e308, 1.5e308, 0, kMergeNone}, {1.5e308, 1.7e308, 0, 0}}},
        {{{-1.7e308, 1.7e308}}, {}, {{-1.7e308, 1.7e308, 0, kMergeNone}}},
        {{{-inf, 0}}, {{0, inf}}, {{-inf, 0, 0, kMergeNone}, {0, inf, kMergeNone, 0}}},
        // An interval with a NaN end covers nothing, and the piece up to it is no interval's.
        {{{0, 1}}, {{2, std::nan("")}}, {{0, 1, 0, kMergeNone}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(merge_interval_tables(c.a, c.b)), c.want);
}

// Positions are named in depth order but numbered as given: for 3-6, 0-4 the interval at 0 comes
// first, hence "1 and 0". Equal starts keep their input order, so 2-5 before 2-2 clashes because 5
// is past 2. When both tables overlap, a is reported, being checked first.
TEST(Merge, OverlapErrorsNameTableAndPositions) {
    struct Case {
        V a, b;
        const char* message;
    } cases[] = {
        {{{0, 10}, {2, 3}}, {{0, 4}, {3, 6}}, "Intervals 0 and 1 of table a overlap"},
        {{{0, 1}}, {{0, 4}, {3, 6}}, "Intervals 0 and 1 of table b overlap"},
        {{{3, 6}, {0, 4}}, {}, "Intervals 1 and 0 of table a overlap"},
        {{{2, 5}, {2, 2}}, {}, "Intervals 0 and 1 of table a overlap"},
    };
    for (const auto& c : cases) {
        try {
            merge_interval_tables(c.a, c.b);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.message;
        } catch (const DrillholeError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.kind(), DrillholeError::Kind::OverlappingIntervals);
        }
    }
}

// Against a direct split: every stretch between consecutive boundaries, covered by a scan of both tables.
TEST(Merge, MatchesAScanOnRandomTables) {
    // The fixed seed repeats the same sequence of draws on each run.
    std::mt19937_64 rng(11);
    // Makes n intervals that cannot overlap, since each starts 0 to 2 past the end of the one
    // before: a gap of 1 and length 3 give 1-4, then a gap of 0 and length 2 give 4-6. Shuffling
    // afterwards makes the merge do its own sorting.
    auto table = [&](int n) {
        V t;
        double d = 0;
        for (int i = 0; i < n; ++i) {
            d += std::uniform_int_distribution<int>(0, 2)(rng);
            const double len = std::uniform_int_distribution<int>(1, 3)(rng);
            t.push_back({d, d + len});
            d += len;
        }
        std::shuffle(t.begin(), t.end(), rng);
        return t;
    };
    for (int trial = 0; trial < 100; ++trial) {
        const V a = table(8), b = table(8);
        std::vector<double> bounds;
        for (const V* t : {&a, &b})
            for (auto [f, e] : *t) bounds.push_back(f), bounds.push_back(e);
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        std::vector<Row> want;
        auto cover = [](const V& t, double m) {
            for (std::size_t i = 0; i < t.size(); ++i)
                if (t[i].first <= m && m < t[i].second) return i;
            return kMergeNone;
        };
        for (std::size_t i = 1; i < bounds.size(); ++i) {
            // A midpoint is enough here because the ends are small whole numbers, at most 8 * 5 =
            // 40, so it is exact and lies strictly inside the stretch.
            const double m = (bounds[i - 1] + bounds[i]) / 2;
            const std::size_t ca = cover(a, m), cb = cover(b, m);
            if (ca != kMergeNone || cb != kMergeNone) want.emplace_back(bounds[i - 1], bounds[i], ca, cb);
        }
        EXPECT_EQ(rows(merge_interval_tables(a, b)), want);
    }
}

}  // namespace
}  // namespace orvanta::drillholes
