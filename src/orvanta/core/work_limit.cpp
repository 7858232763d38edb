/*
 * Bounds work by memory: a process-wide cap lowers the physical memory that check_block_memory
 * compares against, while available memory is a separate reading that a test hook can replace.
 */
#include "orvanta/core/work_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "orvanta/base/system_memory.hpp"
#include "orvanta/core/error.hpp"

namespace orvanta::core {

namespace {
std::atomic<std::uint64_t> memory_limit{UINT64_MAX};
}

std::optional<std::uint64_t> available_memory_bytes() {
    if (testing::available_memory) return testing::available_memory();
    return system_available_memory();
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    const std::uint64_t system = pages <= 0 || page <= 0
                                     ? std::uint64_t{1} << 36  // unknown: assume 64 GiB
                                     : static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    return std::min(system, memory_limit.load(std::memory_order_relaxed));
}

void limit_physical_memory(std::uint64_t bytes) { memory_limit.store(bytes, std::memory_order_relaxed); }

void check_block_memory(std::uint64_t items, std::uint64_t bytes_per_item) {
    // Read once, at the first call, so limit_physical_memory must run before that call to affect
    // this check.
    static const std::uint64_t limit = physical_memory_bytes();
    std::uint64_t bytes = 0;
    // A product that overflows 64 bits counts as too large; one equal to the limit passes.
    if (__builtin_mul_overflow(items, bytes_per_item, &bytes) || bytes > limit)
        throw CoreError::invalid_geometry("too many cells");
}

}  // namespace orvanta::core
