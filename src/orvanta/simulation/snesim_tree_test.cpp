#include "orvanta/simulation/snesim_tree.hpp"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace orvanta::simulation
