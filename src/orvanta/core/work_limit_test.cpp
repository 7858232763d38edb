/*
 * Checks that the memory cap lowers, and then gives back, the reported physical memory.
 */
#include "orvanta/core/work_limit.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "orvanta/core/error.hpp"

namespace orvanta::core {
namespace {

TEST(WorkLimit, LoweredMemoryRefusesWhatTheMachineCouldHold) {
    const std::uint64_t machine = physical_memory_bytes();
    limit_physical_memory(std::uint64_t{1} << 20);
    EXPECT_EQ(physical_memory_bytes(), std::uint64_t{1} << 20);
    limit_physical_memory(UINT64_MAX);
    EXPECT_EQ(physical_memory_bytes(), machine);
    // One item past machine / 8 makes the product exceed machine by at most 8 bytes.
    EXPECT_THROW(check_block_memory(machine / 8 + 1, 8), CoreError);
}

}  // namespace
}  // namespace orvanta::core
