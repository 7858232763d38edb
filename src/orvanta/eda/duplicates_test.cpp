/*
 * Checks the grouping of close points and the merging of their values on small cases worked by
 * hand. The grouping tests cover chains, the order of groups, tolerance 0 and coordinates that are
 * NaN or infinite. The merging tests cover the three modes, missing values and malformed groups.
 */
#include "orvanta/eda/duplicates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/eda/error.hpp"

namespace orvanta::eda {
namespace {

constexpr double kDuplicatesNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDuplicatesInf = std::numeric_limits<double>::infinity();

// Returns an empty string when nothing is thrown, so a missing error fails the comparison with the
// expected text.
std::string error_of(auto&& call) {
    try {
        call();
    } catch (const EdaError& e) {
        return e.display();
    }
    return "";
}

TEST(GroupClosePoints, ChainsInclusiveAndOrderedByFirstRow) {
    // Rows 0 and 2 are 2 apart and join only through row 1. A distance equal to the tolerance
    // counts, while 0.999 breaks both links.
    const std::vector<Point3> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    EXPECT_EQ(group_close_points(line, 1), (std::vector<PointGroup>{{0, 1, 2}}));
    EXPECT_TRUE(group_close_points(line, 0.999).empty());
    EXPECT_EQ(group_close_points(line, kDuplicatesInf), (std::vector<PointGroup>{{0, 1, 2}}));
    EXPECT_TRUE(group_close_points({}, 1).empty());
    // Row 1 has no twin and appears in no group; the origin copies 3, 4 and 6 form the last one.
    const std::vector<Point3> two = {{7, 7, 7}, {0, 0, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {7, 7, 7}};
    // Rows 5 and 2 at one location, 7 and 0 at another: [0, 7] then [2, 5].
    const auto g = group_close_points(two, 0);
    EXPECT_EQ(g, (std::vector<PointGroup>{{0, 7}, {2, 5}, {3, 4, 6}}));
}

TEST(GroupClosePoints, ExactAtZeroTolerance) {
    const std::vector<Point3> p = {{0, 0, 0},
                                   {-0.0, 0, 0},
                                   {std::nextafter(0.0, 1.0), 0, 0},
                                   {kDuplicatesNaN, 0, 0},
                                   {kDuplicatesNaN, 0, 0}};
    EXPECT_EQ(group_close_points(p, 0), (std::vector<PointGroup>{{0, 1}}));
    // The squares of 1e-300 and of the smallest subnormal both underflow to 0, so 0 >= 0 joins row
    // 2, which the bit-pattern keys keep apart at tolerance 0.
    EXPECT_EQ(group_close_points(p, 1e-300), (std::vector<PointGroup>{{0, 1, 2}}));
    for (double t : {-1.0, kDuplicatesNaN})
        EXPECT_EQ(error_of([&] { group_close_points(p, t); }), "invalid input: tolerance must be >= 0");
    // Many copies of two locations, interleaved, with copies of an infinite and a NaN point that never
    // join: two groups, even and odd rows.
    std::vector<Point3> copies;
    PointGroup even, odd;
    for (std::uint64_t i = 0; i < 40000; ++i) {
        copies.push_back(i % 2 ? Point3{1, 2, 3} : Point3{-0.0, 5, 5});
        (i % 2 ? odd : even).push_back(i);
    }
    for (int i = 0; i < 3; ++i) {
        // The three infinite points are identical, but the difference of two infinities is NaN, so
        // they stay ungrouped.
        copies.push_back({kDuplicatesInf, 0, 0});
        copies.push_back({0, kDuplicatesNaN, 0});
    }
    EXPECT_EQ(group_close_points(copies, 0), (std::vector<PointGroup>{even, odd}));
}

TEST(MergeDuplicateGroups, Modes) {
    const std::vector<double> v = {1, kDuplicatesNaN, 3, 10};
    const std::vector<PointGroup> g = {{0, 1, 2}};
    // The NaN is skipped, giving (1 + 3) / 2 = 2, and the ungrouped row 3 passes through
    // unchanged.
    EXPECT_EQ(merge_duplicate_groups(v, g, MergeMode::Mean, std::nullopt), (std::vector<double>{2, 10}));
    const std::vector<double> w = {1, 5, 3, 1};
    EXPECT_EQ(merge_duplicate_groups(v, g, MergeMode::Mean, w), (std::vector<double>{2.5, 10}));
    EXPECT_EQ(merge_duplicate_groups(v, g, MergeMode::First, std::nullopt), (std::vector<double>{1, 10}));
    EXPECT_EQ(merge_duplicate_groups(v, g, MergeMode::Max, std::nullopt), (std::vector<double>{3, 10}));
    const std::vector<double> nan2 = {kDuplicatesNaN, kDuplicatesNaN};
    const std::vector<PointGroup> both = {{0, 1}};
    // Without a valid value the merged result is NaN, not 0 or an error.
    EXPECT_TRUE(std::isnan(merge_duplicate_groups(nan2, both, MergeMode::Mean, std::nullopt)[0]));
    EXPECT_TRUE(std::isnan(merge_duplicate_groups(nan2, both, MergeMode::Max, std::nullopt)[0]));
    // The cases are row 0 leading two groups, row 0 returning as a later member, an empty group,
    // row 9 beyond the four values, and one row twice in a group.
    for (const std::vector<PointGroup>& bad : std::vector<std::vector<PointGroup>>{
             {{0, 1}, {0, 2}}, {{0, 1}, {2, 0}}, {{}}, {{0, 9}}, {{1, 1}}})
        EXPECT_EQ(error_of([&] { merge_duplicate_groups(v, bad, MergeMode::First, std::nullopt); }),
                  "invalid input: groups must be disjoint, non-empty and within the rows");
}

}  // namespace
}  // namespace orvanta::eda
