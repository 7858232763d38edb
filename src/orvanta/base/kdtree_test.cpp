#include "orvanta/base/kdtree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "orvanta/base/random.hpp"

namespace orvanta {
namespace {

std::vector<KdHit> brute(const std::vector<double>& xyz, const double (&p)[3]) {
    std::vector<KdHit> all;
    for (std::size_t i = 0; i < xyz.size() / 3; ++i) {
        double dx = xyz[3 * i] - p[0], dy = xyz[3 * i + 1] - p[1], dz = xyz[3 * i + 2] - p[2];
        all.push_back({dx * dx + dy * dy + dz * dz, static_cast<std::uint32_t>(i)});
    }
    std::sort(all.begin(), all.end(),
              [](auto& a, auto& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index); });
    return all;
}

TEST(KdTree, MatchesBruteForceOnLatticeWithTies) {
    // An integer lattice with duplicates: many exact distance ties and points on query radii.
    std::vector<double> xyz;
    random::Rng g(4);
    for (int i = 0; i < 3000; ++i)
        for (int d = 0; d < 3; ++d) xyz.push_back(static_cast<double>(g.below(8)));
    KdTree tree(xyz);
    std::vector<KdHit> got;
    for (int q = 0; q < 200; ++q) {
        double p[3] = {double(g.below(8)), double(g.below(8)), double(g.below(8))};
        auto all = brute(xyz, p);
        const double r2 = double(g.below(10));
        tree.within(p, r2, got);
        std::vector<KdHit> want;
        for (auto& h : all)
            if (h.d2 <= r2) want.push_back(h);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, want[i].index);
        const std::size_t k = 1 + g.below(40);
        tree.nearest(p, k, got);
        ASSERT_EQ(got.size(), k);
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_EQ(got[i].index, all[i].index);
            EXPECT_EQ(got[i].d2, all[i].d2);
        }
    }
}

TEST(KdTree, SmallAndEmpty) {
    KdTree empty(std::span<const double>{});
    std::vector<KdHit> out{{1, 1}};
    empty.nearest({0, 0, 0}, 3, out);
    EXPECT_TRUE(out.empty());
    std::vector<double> two = {0, 0, 0, 1, 0, 0};
    KdTree t(two);
    t.nearest({0.5, 0, 0}, 5, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 0u);  // equal distances: lowest index first
    t.within({0, 0, 0}, 1.0, out);
    EXPECT_EQ(out.size(), 2u);  // the boundary point is inside
}

TEST(KdTree, FarPointsAreRefusedNotDropped) {
    std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    KdTree t(xyz);
    std::vector<KdHit> out;
    // 1e154 away the squared distance is still finite and the answer exact.
    std::vector<double> wide = {0, 0, 0, 5e153, 0, 0};
    KdTree w(wide);
    w.nearest({1e154, 0, 0}, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 1u);
    EXPECT_EQ(out[1].d2, 1e308);
    for (const double far : {1e155, -1e200, 1.7e308}) {
        const double p[3] = {0, far, 0};
        EXPECT_THROW(t.nearest(p, 1, out), KdTreeReach);
        EXPECT_THROW(t.within(p, std::numeric_limits<double>::infinity(), out), KdTreeReach);
        t.within(p, 1e300, out);  // a finite radius is answered: nothing that far is inside it
        EXPECT_TRUE(out.empty());
    }
    // Only the k-th nearest matters: near points answer while a far one sits in the tree.
    std::vector<double> mixed = {0, 0, 0, 1, 0, 0, 1e300, 0, 0};
    KdTree m(mixed);
    m.nearest({0.9, 0, 0}, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 1u);
    EXPECT_THROW(m.nearest({0.9, 0, 0}, 3, out), KdTreeReach);
    // Non-finite queries find nothing, as before.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    m.nearest({nan, 0, 0}, 1, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvanta
