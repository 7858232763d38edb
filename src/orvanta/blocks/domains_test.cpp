/*
 * Exercises assign_domains in three ways: small layouts with answers worked out by hand, a random
 * lattice compared with an independent full sort and vote, and the solid method together with the
 * argument checks. Errors are compared by their full message text.
 */
#include "orvanta/blocks/domains.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "orvanta/blocks/error.hpp"
#include "orvanta/blocks/test_meshes.hpp"

namespace orvanta::blocks {
namespace {

using core::Vec3;

// Returns the message so that a test can compare it. A call that does not throw yields a marker
// text that matches no expected message, and exceptions of other types escape and fail the test.
std::string domains_error_of(const auto& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(AssignDomains, VotesAndTies) {
    // Along x from the target at 0: A nearest, then B, C, B, C, and a far D.
    const std::vector<DomainSample> s{{{1, 0, 0}, "A"}, {{2, 0, 0}, "B"}, {{3, 0, 0}, "C"},
                                      {{4, 0, 0}, "B"}, {{5, 0, 0}, "C"}, {{9, 0, 0}, "D"}};
    const std::vector<Vec3> t{{0, 0, 0}};
    auto majority = assign_domains(t, s, DomainMethod::Majority, 5, nullptr);
    // The five nearest are A, B, C, B, C. B and C have two votes each, and B wins because it
    // appears first, at rank 2; 2/5 gives 0.4.
    EXPECT_EQ(majority[0].label, "B");
    EXPECT_EQ(majority[0].confidence, 0.4);
    auto nearest = assign_domains(t, s, DomainMethod::Nearest, 5, nullptr);
    EXPECT_EQ(nearest[0].label, "A");
    // Nearest takes its label from rank 1, but the confidence is still that label's share of the
    // five: one vote, 0.2.
    EXPECT_EQ(nearest[0].confidence, 0.2);
    EXPECT_EQ(assign_domains(t, s, DomainMethod::Nearest, 1, nullptr)[0].confidence, 1.0);
    // More votes asked than samples: all of them vote.
    auto all = assign_domains(t, s, DomainMethod::Majority, 50, nullptr);
    EXPECT_EQ(all[0].label, "B");
    // All six samples vote, so the divisor is 6 and not 50.
    EXPECT_DOUBLE_EQ(all[0].confidence, 2.0 / 6.0);
    // Equal distances rank by label.
    const std::vector<DomainSample> tie{{{1, 0, 0}, "B"}, {{-1, 0, 0}, "A"}, {{0, 1, 0}, "AB"}};
    // All three lie at squared distance 1, and B comes first in the input, so A can only win
    // through the label order A, AB, B.
    EXPECT_EQ(assign_domains(t, tie, DomainMethod::Nearest, 1, nullptr)[0].label, "A");
    // The two kept are A and AB with one vote each, and the earlier rank decides.
    EXPECT_EQ(assign_domains(t, tie, DomainMethod::Majority, 2, nullptr)[0].label, "A");
    // A target with a NaN coordinate gets no label.
    auto missing = assign_domains({{std::nan(""), 0, 0}}, s, DomainMethod::Nearest, 3, nullptr);
    EXPECT_FALSE(missing[0].label.has_value());
    // NaN never compares equal to itself, hence the explicit test.
    EXPECT_TRUE(std::isnan(missing[0].confidence));
}

// Coordinates from 0 to 6 give 343 lattice points for 300 samples, so repeated points and equal
// distances are common. The fixed seed keeps the data the same on each run of a given library.
TEST(AssignDomains, MatchesAFullSortOnTiedLattice) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> c(0, 6), l(0, 3);
    std::vector<DomainSample> s;
    for (int i = 0; i < 300; ++i)
        s.push_back({{double(c(rng)), double(c(rng)), double(c(rng))}, std::string(1, char('A' + l(rng)))});
    std::vector<Vec3> t;
    // Every second target is shifted by half a step in x, midway between lattice planes. Halves
    // and small integers are exact in a double, so the ties are exact too.
    for (int i = 0; i < 200; ++i) t.push_back({double(c(rng)) + 0.5 * (i % 2), double(c(rng)), double(c(rng))});
    for (std::uint64_t n : {1u, 4u, 7u}) {
        const auto got = assign_domains(t, s, DomainMethod::Majority, n, nullptr);
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Sorting these pairs orders by distance and then by label, the same ranking the
            // function promises.
            std::vector<std::pair<double, std::string>> order;
            for (const auto& x : s) {
                const double dx = x.point[0] - t[i][0], dy = x.point[1] - t[i][1], dz = x.point[2] - t[i][2];
                order.push_back({(dx * dx + dy * dy) + dz * dz, x.label});
            }
            std::sort(order.begin(), order.end());
            std::map<std::string, std::pair<int, std::size_t>> votes;  // count, first rank
            for (std::size_t r = 0; r < n; ++r) {
                // For a label already present this leaves the stored first rank alone, and only
                // the count grows.
                auto [it, fresh] = votes.try_emplace(order[r].second, 0, r);
                ++it->second.first;
            }
            // A label counts as smaller when it has fewer votes, or equally many but a later first
            // rank. First ranks are distinct, so the maximum is unique.
            auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) {
                return a.second.first != b.second.first ? a.second.first < b.second.first
                                                        : a.second.second > b.second.second;
            });
            ASSERT_EQ(got[i].label, best->first) << i << " n=" << n;
            // Exact equality is fair here: both sides divide the same two whole numbers.
            ASSERT_EQ(got[i].confidence, double(best->second.first) / double(n));
        }
    }
}

TEST(AssignDomains, SolidAndChecks) {
    const core::Mesh cube = testing::box_mesh({0, 0, 0}, {1, 1, 1});
    // The solid method uses neither samples nor n, so an empty list and 0 are accepted.
    const auto r = assign_domains({{0.5, 0.5, 0.5}, {2, 0, 0}}, {}, DomainMethod::Solid, 0, &cube);
    EXPECT_EQ(r[0].label, "inside");
    EXPECT_EQ(r[1].label, "outside");
    EXPECT_EQ(r[1].confidence, 1.0);
    // Leaving out the first two triangles opens the box, so it no longer counts as closed.
    const auto open = core::Mesh::make(cube.vertices(), {cube.triangles().begin() + 2, cube.triangles().end()});
    const std::vector<DomainSample> s{{{0, 0, 0}, "A"}};
    // The target list is empty in these calls, which shows that the checks run even when there is
    // nothing to assign.
    EXPECT_EQ(domains_error_of([&] { assign_domains({}, s, DomainMethod::Solid, 5, nullptr); }),
              "Domain assignment failed: Wireframe required for point-in-solid");
    EXPECT_EQ(domains_error_of([&] { assign_domains({}, s, DomainMethod::Solid, 5, &open); }),
              "Invalid mesh: mesh is not closed; this needs a solid");
    EXPECT_EQ(domains_error_of([&] { assign_domains({}, {}, DomainMethod::Nearest, 5, nullptr); }),
              "Domain assignment failed: No samples available");
    EXPECT_EQ(domains_error_of([&] { assign_domains({}, s, DomainMethod::Majority, 0, nullptr); }),
              "Domain assignment failed: n must be at least 1");
}

}  // namespace
}  // namespace orvanta::blocks
