#include "orvanta/simulation/snesim_tree.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "orvanta/base/random.hpp"

namespace orvanta::simulation {
namespace {

struct Pair {
    std::uint32_t depth;
    std::vector<std::uint32_t> counts;
    friend bool operator==(const Pair&, const Pair&) = default;
};

std::vector<Pair> lookup(const SearchTree& t, std::vector<std::uint8_t> event, std::uint32_t min_rep) {
    LookupScratch s;
    const LookupResult r = lookup_data_event(t, event, min_rep, s);
    std::vector<Pair> out;
    const std::size_t k = t.n_categories;
    for (std::size_t i = 0; i < r.depths.size(); ++i)
        out.push_back({r.depths[i], {r.counts.begin() + i * k, r.counts.begin() + (i + 1) * k}});
    return out;
}

TEST(SearchTree, WorkedExample) {
    const std::vector<std::uint8_t> codes = {0, 1, 0, 1};
    const std::vector<CellOffset> templ = {{1, 0, 0}};
    const SearchTree t = build_search_tree(codes, {4, 1, 1}, 2, templ);
    // Root, then the node of event {1} (created first, by cell 0), then {0}.
    EXPECT_EQ(t.counts, (std::vector<std::uint32_t>{2, 2, 2, 0, 0, 1}));
    EXPECT_EQ(t.children[0], 2u);
    EXPECT_EQ(t.children[1], 1u);
    EXPECT_EQ(t.informed_counts, (std::vector<std::uint32_t>{2, 2, 2, 1}));
    EXPECT_EQ(lookup(t, {1}, 1), (std::vector<Pair>{{0, {2, 2}}, {1, {2, 0}}}));
    EXPECT_EQ(lookup(t, {255}, 1), (std::vector<Pair>{{0, {2, 2}}}));
}

TEST(SearchTree, LookupWalks) {
    // Row of codes 0 1 2 0 1 2 0 1 (K = 3), template: right neighbour, then two to the right.
    const std::vector<std::uint8_t> codes = {0, 1, 2, 0, 1, 2, 0, 1};
    const std::vector<CellOffset> templ = {{1, 0, 0}, {2, 0, 0}};
    const SearchTree t = build_search_tree(codes, {8, 1, 1}, 3, templ);
    // Right neighbour 1 occurs; 0 two to the right of it never does.
    EXPECT_EQ(lookup(t, {1, 0}, 1), (std::vector<Pair>{{0, {3, 3, 2}}, {1, {3, 0, 0}}}));
    // An unknown cell between knowns widens the frontier: cells whose second right neighbour is 1.
    EXPECT_EQ(lookup(t, {255, 1}, 1), (std::vector<Pair>{{0, {3, 3, 2}}, {2, {0, 0, 2}}}));
    // Too few replicates at depth 1 end the walk there.
    EXPECT_EQ(lookup(t, {2, 0}, 3), (std::vector<Pair>{{0, {3, 3, 2}}}));
    EXPECT_EQ(lookup(t, {2, 0}, 2), (std::vector<Pair>{{0, {3, 3, 2}}, {1, {0, 2, 0}}, {2, {0, 2, 0}}}));
}

TEST(SearchTree, BordersAndHolesShortenPatterns) {
    // The first offset points outside from every cell: the root has no child.
    const std::vector<std::uint8_t> codes = {0, 255, 1, 0};
    const std::vector<CellOffset> out = {{5, 0, 0}};
    const SearchTree a = build_search_tree(codes, {4, 1, 1}, 2, out);
    EXPECT_EQ(a.node_count(), 1u);
    EXPECT_EQ(lookup(a, {0}, 1), (std::vector<Pair>{{0, {2, 1}}}));
    // Code 255 is neither a centre nor a neighbour: cell 0's right neighbour is a hole.
    const std::vector<CellOffset> right = {{1, 0, 0}};
    const SearchTree b = build_search_tree(codes, {4, 1, 1}, 2, right);
    EXPECT_EQ(b.informed_counts, (std::vector<std::uint32_t>{2, 1, 0, 1}));
    EXPECT_EQ(lookup(b, {0}, 1), (std::vector<Pair>{{0, {2, 1}}, {1, {0, 1}}}));
}

TEST(SearchTree, BitSetsGiveTheWalksCounts) {
    // Noise of three codes with holes; events with runs of unknown cells wide enough to leave the walk.
    random::Rng g(9);
    std::vector<std::uint8_t> codes(64 * 64);
    for (auto& c : codes) c = g.below(12) == 0 ? 255 : static_cast<std::uint8_t>(g.below(3));
    std::vector<CellOffset> templ;
    for (std::int32_t d = 1; d <= 6; ++d) templ.insert(templ.end(), {{d, 0, 0}, {0, d, 0}, {-d, 0, 0}});
    const SearchTree fast = build_search_tree(codes, {64, 64, 1}, 3, templ);
    const SearchTree slow = build_search_tree(codes, {64, 64, 1}, 3, templ, false);
    ASSERT_GT(fast.words, 0u);
    ASSERT_EQ(slow.words, 0u);
    EXPECT_EQ(fast.counts, slow.counts);
    for (int i = 0; i < 300; ++i) {
        std::vector<std::uint8_t> event(templ.size());
        const std::uint64_t unknown_first = g.below(10);
        for (std::size_t t = 0; t < event.size(); ++t)
            event[t] = t < unknown_first || g.below(4) == 0 ? 255 : static_cast<std::uint8_t>(g.below(3));
        const std::uint32_t min_rep = static_cast<std::uint32_t>(1 + g.below(4));
        EXPECT_EQ(lookup(fast, event, min_rep), lookup(slow, event, min_rep)) << i;
    }
}

}  // namespace
}  // namespace orvanta::simulation
