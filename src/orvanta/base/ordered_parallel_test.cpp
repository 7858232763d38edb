/*
 * Checks that chunks cover every item exactly once at fixed boundaries, and that the error
 * reported is the one a sequential loop would meet first.
 */
#include "orvanta/base/ordered_parallel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta {
namespace {

TEST(OrderedParallel, EveryItemOnceInFixedChunks) {
    std::vector<int> seen(10'001, 0);
    std::vector<std::size_t> sizes(10'001, 0);
    for_each_chunk_in_order(seen.size(), 64, [&](std::size_t begin, std::size_t end) {
        EXPECT_EQ(begin % 64, 0u);
        sizes[begin] = end - begin;
        for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (int s : seen) ASSERT_EQ(s, 1);
    EXPECT_EQ(sizes[0], 64u);
    // The last chunk starts at 9,984 and holds the remaining 17 items.
    EXPECT_EQ(sizes[10'000 - 10'000 % 64], 10'001u % 64);
    for_each_chunk_in_order(0, 64, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(OrderedParallel, ErrorOfTheFirstFailingItem) {
    // Later failures can finish first on other threads; the error is still the first item's.
    for (int round = 0; round < 20; ++round) {
        try {
            for_each_chunk_in_order(20'000, 16, [](std::size_t begin, std::size_t end) {
                // Item 7,003 lies in chunk 437 (6,992 to 7,007), 7,010 in the next and 19,990 in
                // chunk 1,249, so three chunks can fail concurrently.
                for (std::size_t i = begin; i < end; ++i)
                    if (i == 19'990 || i == 7'003 || i == 7'010) throw std::runtime_error(std::to_string(i));
            });
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "7003");
        }
    }
}

}  // namespace
}  // namespace orvanta
