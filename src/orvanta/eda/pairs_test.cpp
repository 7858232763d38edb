/*
 * Checks sample pairing, swath means and contact profiles against small layouts whose results can
 * be worked out by hand. The unique pairing is also compared with a brute-force matcher that lists
 * every candidate, on repeatable pseudo-random grids where equal distances are common. Rejected
 * input is tested through one helper that turns a thrown EdaError into its display text, so the
 * expected messages are compared word for word. Most numbers are compared exactly, which works
 * because the inputs are chosen so that the results are exact.
 */
#include "orvanta/eda/pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"
#include "orvanta/eda/profiles.hpp"

namespace orvanta::eda {
namespace {

constexpr double kPairsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPairsInf = std::numeric_limits<double>::infinity();

// Catches only EdaError, by its display text. An exception of another type passes through and
// fails the calling test.
std::string pairs_error_of(auto&& call) {
    try {
        call();
    } catch (const EdaError& e) {
        return e.display();
    }
    return "";
}

TEST(SamplePairs, UniqueGivesClosestPairsFirst) {
    // a1 is 1 from b1; a2 is 2 from b1 and 3 from b2: a2 falls back to b2.
    const std::vector<Point3> a = {{1, 0, 0}, {-2, 0, 0}};
    const std::vector<Point3> b = {{0, 0, 0}, {-2, 3, 0}};
    // The candidates in order are 1 (a1, b1), 2 (a2, b1), 3 (a2, b2) and about 4.24 (a1, b2). The
    // second is dropped because b1 is already taken, which leaves a2 the third.
    const auto u = find_sample_pairs(a, b, 5, std::nullopt, std::nullopt, true);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].a, 0u);
    EXPECT_EQ(u[0].b, 0u);
    EXPECT_EQ(u[0].distance, 1);
    EXPECT_EQ(u[1].a, 1u);
    EXPECT_EQ(u[1].b, 1u);
    EXPECT_EQ(u[1].distance, 3);
    // Without `unique` a row of b may repeat, so a2 keeps its nearest sample at distance 2 instead
    // of moving on to the one at 3.
    const auto nu = find_sample_pairs(a, b, 5, std::nullopt, std::nullopt, false);
    ASSERT_EQ(nu.size(), 2u);
    EXPECT_EQ(nu[1].b, 0u);  // both take b1
    EXPECT_EQ(nu[1].distance, 2);
}

TEST(SamplePairs, TiesBoundaryHolesAndMissingValues) {
    // Equal distances: the lower row of b wins; a pair exactly max_distance apart is kept.
    const std::vector<Point3> a = {{0, 0, 0}, {10, 0, 0}};
    const std::vector<Point3> b = {{1, 0, 0}, {-1, 0, 0}, {10, 0, 0}};
    // The first sample of a lies exactly 1 from both b[0] and b[1], so this one call covers the
    // tie and the boundary. The second coincides with b[2].
    auto p = find_sample_pairs(a, b, 1, std::nullopt, std::nullopt, false);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].b, 0u);
    EXPECT_EQ(p[1].distance, 0);
    // One hole code shared: never paired, even at distance zero.
    const std::vector<std::uint32_t> ha = {0, 7}, hb = {1, 1, 7};
    // Row 1 of a and row 2 of b share hole 7. The other rows of b are 9 and 11 away from that
    // sample, beyond the limit of 1, so it ends without a pair.
    p = find_sample_pairs(a, b, 1, std::nullopt, PairHoles{ha, hb}, true);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].a, 0u);
    // NaN in a gets no pair; NaN in b is never chosen.
    const std::vector<double> va = {1, kPairsNaN}, vb = {kPairsNaN, 2, 3};
    // Row 0 of a would take b[0] by the tie rule, but that value is NaN, so the equally distant
    // b[1] is chosen.
    p = find_sample_pairs(a, b, 1, PairValues{va, vb}, std::nullopt, false);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].b, 1u);
    // max_distance -0.0 pairs only identical positions.
    p = find_sample_pairs(a, b, -0.0, std::nullopt, std::nullopt, true);
    // Negative zero compares equal to zero, so it passes the >= 0 check. Only a[1] and b[2]
    // coincide, at x = 10.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].a, 1u);
    EXPECT_TRUE(find_sample_pairs(a, {}, 1, std::nullopt, std::nullopt, true).empty());
    EXPECT_TRUE(find_sample_pairs({}, b, 1, std::nullopt, std::nullopt, true).empty());
}

// Every candidate listed, sorted by (d, i, j) and taken greedily: the matching the unique mode must
// give, here without any search structure.
std::vector<SamplePair> listed_greedy_pairs(const std::vector<Point3>& a, const std::vector<Point3>& b,
                                            double max_distance, const std::vector<double>& va,
                                            const std::vector<double>& vb,
                                            const std::vector<std::uint32_t>& ha,
                                            const std::vector<std::uint32_t>& hb) {
    // One possible pair: its distance, then the rows in a and b that break ties.
    struct C {
        double d;
        std::uint64_t i, j;
    };
    std::vector<C> all;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) {
            // The value and hole lists are read for every row, so callers must pass full lists
            // even for a case that uses neither.
            if (std::isnan(va[i]) || std::isnan(vb[j]) || ha[i] == hb[j]) continue;
            const double dx = a[i][0] - b[j][0], dy = a[i][1] - b[j][1], dz = a[i][2] - b[j][2];
            // The caller's coordinates are small integers, so the sum of squares is exact and
            // equal distances come out as identical doubles. The tie rules below rely on that.
            const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            if (d <= max_distance) all.push_back({d, i, j});
        }
    // Each (i, j) is listed once, so no two candidates compare equal and the unstable std::sort
    // still gives one fixed order.
    std::sort(all.begin(), all.end(), [](const C& x, const C& y) {
        return x.d != y.d ? x.d < y.d : x.i != y.i ? x.i < y.i : x.j < y.j;
    });
    std::vector<char> used_a(a.size()), used_b(b.size());
    std::vector<SamplePair> out;
    for (const C& c : all) {
        // A candidate is skipped as soon as either end is taken. Since closer candidates came
        // earlier, neither sample could have had a shorter pair that was still free.
        if (used_a[c.i] || used_b[c.j]) continue;
        used_a[c.i] = used_b[c.j] = 1;
        out.push_back({c.i, c.j, c.d});
    }
    // The pairs were collected by distance, while results are ordered by row of a. No row of a
    // appears twice, so that key alone settles the order.
    std::sort(out.begin(), out.end(), [](const SamplePair& x, const SamplePair& y) { return x.a < y.a; });
    return out;
}

TEST(SamplePairs, UniqueMatchesGreedyOverAllCandidates) {
    // Grid positions give many equal distances, so the tie rules decide; clusters make rows of a
    // lose their nearest rows of b many times over.
    struct Case {
        std::size_t na, nb;
        // Coordinates are whole numbers from 0 to grid - 1, so a grid of 3 has just 27 positions.
        int grid;
        double max_distance;
        bool holes, values;
    };
    // The limits reach both extremes. With 0.0 only coincident samples pair; with 100.0 on a grid
    // of 3 all 640000 combinations are candidates, since no two positions are more than about 3.46
    // apart. The square of 1e300 overflows to infinity, and there the 60 rows of b run out long
    // before the 500 of a.
    const Case cases[] = {{300, 300, 6, 2.5, false, false}, {400, 250, 4, 1.0, true, false},
                          {250, 400, 5, 3.0, true, true},   {800, 800, 3, 100.0, false, false},
                          {200, 200, 4, 0.0, false, true}, {500, 60, 8, 1e300, true, false}};
    // A fixed seed and unsigned arithmetic that wraps modulo 2^64 give the same data on every run.
    // The low bits of such a generator repeat quickly, so the shift keeps the upper 31.
    std::uint64_t state = 42;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (const Case& k : cases) {
        auto points = [&](std::size_t n) {
            std::vector<Point3> p(n);
            for (auto& q : p)
                for (auto& x : q) x = static_cast<double>(next() % k.grid);
            return p;
        };
        const auto a = points(k.na), b = points(k.nb);
        std::vector<double> va(k.na, 1.0), vb(k.nb, 1.0);
        std::vector<std::uint32_t> ha(k.na), hb(k.nb);
        // When holes are off, the codes for a and b come from ranges that cannot meet with at most
        // 800 rows, so the hole test in the reference matcher excludes nothing.
        for (std::size_t i = 0; i < k.na; ++i) ha[i] = k.holes ? next() % 5 : 1000000 + i;
        for (std::size_t j = 0; j < k.nb; ++j) hb[j] = k.holes ? next() % 5 : 2000000 + j;
        if (k.values) {
            // About one value in seven becomes NaN, on both sides.
            for (auto& v : va) v = next() % 7 == 0 ? kPairsNaN : 1.0;
            for (auto& v : vb) v = next() % 7 == 0 ? kPairsNaN : 1.0;
        }
        const auto want = listed_greedy_pairs(a, b, k.max_distance, va, vb, ha, hb);
        // The spans view va and vb, which must outlive the call below. Without values or holes the
        // function gets nullopt, while the reference gets neutral lists with the same effect.
        const auto values = k.values ? std::optional(PairValues{va, vb}) : std::nullopt;
        const auto holes = k.holes ? std::optional(PairHoles{ha, hb}) : std::nullopt;
        const auto got = find_sample_pairs(a, b, k.max_distance, values, holes, true);
        // Guards against a case that would pass only because both results are empty.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size()) << k.na << " " << k.grid;
        for (std::size_t n = 0; n < want.size(); ++n) {
            EXPECT_EQ(got[n].a, want[n].a);
            EXPECT_EQ(got[n].b, want[n].b);
            EXPECT_EQ(got[n].distance, want[n].distance);
        }
    }
}

TEST(SamplePairs, Errors) {
    const std::vector<Point3> a = {{0, 0, 0}}, b = {{0, 0, 0}, {1, 1, 1}};
    const std::vector<double> one = {1}, two = {1, 2}, inf = {kPairsInf};
    // -5e-324 is the negative double closest to zero, so the limit is tested right beside the
    // accepted -0.0.
    for (double d : {kPairsNaN, kPairsInf, -1.0, -5e-324})
        EXPECT_EQ(pairs_error_of([&] { find_sample_pairs(a, b, d, std::nullopt, std::nullopt, true); }),
                  "invalid input: max_distance must be finite and >= 0");
    // a has one sample, so its list of two is reported first, although the list for b has the
    // right length.
    EXPECT_EQ(pairs_error_of([&] {
                  find_sample_pairs(a, b, 1, PairValues{two, two}, std::nullopt, true);
              }),
              "invalid input: expected 1 values, got 2");
    EXPECT_EQ(pairs_error_of([&] {
                  find_sample_pairs(a, b, 1, PairValues{inf, one}, std::nullopt, true);
              }),
              "invalid input: values must be finite or NaN");
    // Here the list for a fits and the one for b is short, so the expected count is that of b.
    EXPECT_EQ(pairs_error_of([&] {
                  find_sample_pairs(a, b, 1, PairValues{one, one}, std::nullopt, true);
              }),
              "invalid input: expected 2 values, got 1");
    const std::vector<std::uint32_t> h1 = {0};
    // One code fits a but not the two samples of b.
    EXPECT_EQ(pairs_error_of([&] {
                  find_sample_pairs(a, b, 1, std::nullopt, PairHoles{h1, h1}, true);
              }),
              "invalid input: holes need one code per sample of a and of b");
    // Checks run before an empty b returns.
    EXPECT_NE(pairs_error_of([&] { find_sample_pairs(a, {}, kPairsNaN, std::nullopt, std::nullopt, true); }),
              "");
}

TEST(Swath, SlicesAlongDirectionWithTonnage) {
    const std::vector<Point3> pts = {{0.5, 3, 9}, {-0.1, 1, 0}, {1.0, 0, 5}, {0.2, 0, 0}};
    const std::vector<double> v = {1, 2, 3, kPairsNaN};
    const std::vector<double> w = {1, 3, 0, 1}, rho = {2, 2, 2, 2};
    // Azimuth 90 points along +x, so the slices follow x: 0.5, -0.1 and 1.0 fall in slices 0, -1
    // and 1. The fourth sample is NaN and adds nothing.
    const auto x = swath_means(pts, v, w, rho, 1, SwathDirection{SwathDirection::Kind::Azimuth, 90, 0});
    ASSERT_EQ(x.center.size(), 3u);
    EXPECT_EQ(x.center[0], -0.5);  // -0.1 falls in slice -1
    EXPECT_EQ(x.center[2], 1.5);   // 1.0 / 1 belongs to slice 1
    EXPECT_EQ(x.n[2], 1u);
    EXPECT_TRUE(std::isnan(x.mean[2]));  // only a zero weight
    EXPECT_EQ(x.tonnage[2], 0);
    EXPECT_EQ(x.mean[1], 1);
    // Slice -1 holds one sample of weight 3, density 2 and value 2: tonnage 3 x 2 = 6, metal 6 x 2
    // = 12.
    EXPECT_EQ(x.tonnage[0], 6);
    EXPECT_EQ(x.metal[0], 12);
    // Azimuth 0 points along +y. With width 2, y = 3 falls in slice 1, and y = 1 and y = 0 in
    // slice 0.
    const auto north = swath_means(pts, v, std::nullopt, std::nullopt, 2, SwathDirection{SwathDirection::Kind::Azimuth, 0, 0});
    EXPECT_EQ(north.center, (std::vector<double>{1, 3}));
    // Along z, the sample at exactly 5 opens slice 1 and joins the one at 9.
    const auto z = swath_means(pts, v, std::nullopt, std::nullopt, 5, SwathDirection{SwathDirection::Kind::Axis, 0, 2});
    EXPECT_EQ(z.center, (std::vector<double>{2.5, 7.5}));
    EXPECT_EQ(z.n, (std::vector<std::uint64_t>{1, 2}));
    const std::vector<double> bad = {1, -1, 1, 1}, short_list = {1};
    // Densities are named as such; weights as weights.
    EXPECT_EQ(pairs_error_of([&] { swath_means(pts, v, std::nullopt, bad, 1, SwathDirection{}); }),
              "invalid input: density must be finite and >= 0");
    EXPECT_EQ(pairs_error_of([&] { swath_means(pts, v, std::nullopt, short_list, 1, SwathDirection{}); }),
              "invalid input: expected 4 density values, got 1");
    EXPECT_EQ(pairs_error_of([&] { swath_means(pts, v, bad, std::nullopt, 1, SwathDirection{}); }),
              "invalid input: weights must be finite and >= 0");
    EXPECT_EQ(
        pairs_error_of([&] { swath_means(pts, v, std::nullopt, std::nullopt, kPairsNaN, SwathDirection{}); }),
        "invalid input: width must be positive");
    EXPECT_EQ(pairs_error_of([&] {
                  swath_means(pts, v, std::nullopt, std::nullopt, 1, SwathDirection{SwathDirection::Kind::Axis, 0, 3});
              }),
              "invalid input: axis must be x, y or z");
}

TEST(Contact, SignedDistanceBinsPerHole) {
    // Hole 0: inside (1) at z 0..3, outside (2) at z 4..14; hole 1 holds only inside samples.
    std::vector<Point3> pts;
    std::vector<double> v;
    std::vector<std::int32_t> dom;
    std::vector<std::uint32_t> hole;
    for (int z = 0; z <= 14; ++z) {
        pts.push_back({0, 0, double(z)});
        v.push_back(z);
        dom.push_back(z <= 3 ? 1 : 2);
        hole.push_back(0);
    }
    pts.push_back({0, 0, 4});  // other hole, same place: no partner in its hole
    v.push_back(100);
    dom.push_back(1);
    hole.push_back(1);
    pts.push_back({0, 0, 4});  // another domain takes no part
    v.push_back(100);
    dom.push_back(5);
    hole.push_back(0);
    // ceil(10 / 4) gives three bins a side, the last cut short to 8..10, which is why its center
    // is 9 and not 10. The two samples valued 100 would shift the means if they were counted.
    const auto c = contact_profile(pts, v, dom, hole, 1, 2, 10, 4);
    // Outside distances 1..10 (z 4..13; z 14 is 11 away), inside 1..4 (z 3..0).
    EXPECT_EQ(c.center, (std::vector<double>{-6, -2, 2, 6, 9}));
    EXPECT_EQ(c.n, (std::vector<std::uint64_t>{1, 3, 3, 4, 3}));
    EXPECT_EQ(c.mean[1], 2);  // z 3, 2, 1
    EXPECT_EQ(c.mean[4], 12);  // z 11, 12, 13: distance 10 is in the last bin
    EXPECT_TRUE(c.tonnage.empty());
    // A bin wider than max_distance leaves one bin a side, reaching from 0 to 3, with its center
    // at 1.5.
    const auto one = contact_profile(pts, v, dom, hole, 1, 2, 3, 5);
    EXPECT_EQ(one.center, (std::vector<double>{-1.5, 1.5}));
    EXPECT_EQ(pairs_error_of([&] { contact_profile(pts, v, dom, hole, 1, 1, 3, 5); }),
              "invalid input: inside and outside must differ");
    EXPECT_EQ(pairs_error_of([&] { contact_profile(pts, v, dom, hole, 1, 2, 3, 0); }),
              "invalid input: bin and max_distance must be positive");
    const std::vector<std::int32_t> short_dom = {1};
    EXPECT_EQ(pairs_error_of([&] { contact_profile(pts, v, short_dom, hole, 1, 2, 3, 1); }),
              "invalid input: domains and holes need 17 values");
}

TEST(Contact, CoincidentSamplesFallInFirstBins) {
    const std::vector<Point3> pts = {{0, 0, 0}, {0, 0, 0}};
    const std::vector<double> v = {1, 2};
    const std::vector<std::int32_t> dom = {1, 2};
    const std::vector<std::uint32_t> hole = {3, 3};
    // Distance 0 has no sign, so the domain alone decides the side: the inside sample goes to the
    // bin centered at -1, the outside one to +1.
    const auto c = contact_profile(pts, v, dom, hole, 1, 2, 10, 2);
    EXPECT_EQ(c.center, (std::vector<double>{-1, 1}));
    EXPECT_EQ(c.mean, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace orvanta::eda
