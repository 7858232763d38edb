/*
 * Checks how nodes are matched with search passes, on four data and three nodes whose distances
 * are easy to work out. The same layout is used for plain searches, for searches limited by domain
 * and for the order of the input checks. Both ways of reporting are covered: the choice with its
 * found flag, and the plain pass number used inside a simulation.
 */
#include "orvanta/simulation/passes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/simulation/test_support.hpp"

namespace orvanta::simulation {
namespace {

using testing::error_of;

Search passes_search_of(double radius, std::uint64_t min_samples, std::uint64_t max_samples) {
    Search s;
    s.radius = radius;
    s.min_samples = min_samples;
    s.max_samples = max_samples;
    return s;
}

// Data 0 to 2 lie within 10 of the origin and datum 3 stands alone at (50, 50), so the radius and
// the minimum count decide which pass serves a node. The domains split the data into 0 and 1
// against 2 and 3.
struct PassesFixture {
    std::vector<Point3> data{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {50, 50, 0}};
    std::vector<double> grades{1, 2, 3, 4};
    std::vector<std::uint32_t> domains{0, 0, 1, 1};
    // Near the first three data; near the lone datum 3; far from everything.
    std::vector<Point3> nodes{{1, 1, 0}, {49, 49, 0}, {500, 500, 0}};
    Variogram v = testing::unit_spherical(100);
};

TEST(SearchPasses, FirstPassWithEnoughData) {
    PassesFixture f;
    // Pass 0 needs two data within 20, pass 1 one within 5, pass 2 anything within 100.
    const std::vector<Search> passes{passes_search_of(20, 2, 8), passes_search_of(5, 1, 8),
                                     passes_search_of(100, 1, 8)};
    const auto p = search_pass_of_nodes(f.data, f.grades, std::nullopt, std::nullopt, f.nodes, std::nullopt,
                                        nullptr, f.v, passes);
    ASSERT_EQ(p.size(), 3u);
    // Node 0 has data at distances of about 1.4, 9.1 and 9.1, enough for the two that pass 0 asks
    // for.
    EXPECT_TRUE(p[0].found && p[0].pass == 0);
    // Only datum 3 is near node 1, about 1.4 away. One datum is too few for pass 0 but enough for
    // pass 1.
    EXPECT_TRUE(p[1].found && p[1].pass == 1);
    // The nearest datum is about 636 away, beyond even the radius of 100.
    EXPECT_FALSE(p[2].found);

    // Inside a simulation: no query with one pass; the last pass for a node no pass reaches.
    const auto hole_ids = hole_ids_per_datum(std::nullopt, 4);
    const auto rec = conditioning_sample_records(f.data, f.grades, hole_ids, std::nullopt);
    std::vector<SearchIndex> idx;
    for (const auto& s : passes) idx.push_back(build_pass_search_index(rec, s, f.v, false));
    EXPECT_EQ(simulation_passes(idx, f.nodes, {}, false, nullptr), (std::vector<std::uint32_t>{0, 1, 2}));
    // A radius of 1 reaches no datum from any of the nodes, the closest being about 1.4 away, yet
    // each of them is given pass 0.
    const std::vector<SearchIndex> one{build_pass_search_index(rec, passes_search_of(1, 1, 8), f.v, false)};
    EXPECT_EQ(simulation_passes(one, f.nodes, {}, false, nullptr), (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(SearchPasses, DomainsLimitTheData) {
    PassesFixture f;
    // Node 0 of domain 1 only reaches datum 2 within 12; node 1 of domain 0 finds nothing near (49, 49).
    const std::vector<std::uint32_t> nd{1, 0, 1};
    const std::vector<Search> passes{passes_search_of(12, 2, 8), passes_search_of(12, 1, 8)};
    const auto p = search_pass_of_nodes(f.data, f.grades, std::nullopt, std::span(f.domains), f.nodes,
                                        std::span(nd), nullptr, f.v, passes);
    // Datum 2 alone, about 9.1 away, cannot meet the minimum of two in pass 0. Without domains
    // three data would lie within 12 and pass 0 would serve the node.
    EXPECT_TRUE(p[0].found && p[0].pass == 1);
    EXPECT_FALSE(p[1].found);
    const auto rec = conditioning_sample_records(f.data, f.grades, hole_ids_per_datum(std::nullopt, 4),
                                                 std::span<const std::uint32_t>(f.domains));
    EXPECT_EQ(rec[2].domain, 1u);
    EXPECT_EQ(rec[3].value, 4.0);
    // No holes were given, so the record's hole stays unset instead of becoming hole 0.
    EXPECT_FALSE(rec[0].hole);
}

TEST(SearchPasses, ChecksInOrder) {
    PassesFixture f;
    const std::vector<Search> passes{passes_search_of(20, 1, 8)};
    const std::vector<double> short_grades{1, 2, 3};
    EXPECT_EQ(error_of([&] {
                  search_pass_of_nodes(f.data, short_grades, std::nullopt, std::nullopt, f.nodes,
                                       std::nullopt, nullptr, f.v, passes);
              }),
              "invalid parameters: data length mismatch");
    // The anisotropy field comes before the domains and the holes.
    const auto field =
        LocalAnisotropy::make({{0, 0, 0}, {1, 1, 1}}, {{0, 0, 0}, {0, 0, 0}}, {{1, 1}, {1, 1}});
    // Domain 5 occurs in no datum, and there is one hole for four data. Together with a field of
    // two entries for three nodes, the first call below breaks three rules at once, and the
    // message shows which check comes first.
    const std::vector<std::uint32_t> bad_nodes{5, 5, 5}, bad_holes{1};
    EXPECT_EQ(error_of([&] {
                  search_pass_of_nodes(f.data, f.grades, std::span(bad_holes), std::span(f.domains), f.nodes,
                                       std::span(bad_nodes), &field, f.v, passes);
              }),
              "invalid parameters: one local anisotropy per grid node");
    // With the field gone, the domain error must win over the wrong hole count.
    EXPECT_EQ(error_of([&] {
                  search_pass_of_nodes(f.data, f.grades, std::span(bad_holes), std::span(f.domains), f.nodes,
                                       std::span(bad_nodes), nullptr, f.v, passes);
              }),
              "invalid parameters: domain 5 has no samples");
    // Without domains only the hole count is left to fail.
    EXPECT_EQ(error_of([&] {
                  search_pass_of_nodes(f.data, f.grades, std::span(bad_holes), std::nullopt, f.nodes,
                                       std::nullopt, nullptr, f.v, passes);
              }),
              "invalid parameters: one hole per datum");
}

}  // namespace
}  // namespace orvanta::simulation
