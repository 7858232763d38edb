#pragma once

#include <cstdint>
#include <optional>

namespace orvanta::core {

// Refuses, with "invalid geometry: too many cells", work sized by user counts whose memory
// (items * bytes_per_item) exceeds the machine's physical memory, before anything is allocated.
void check_block_memory(std::uint64_t items, std::uint64_t bytes_per_item);

// The machine's physical memory in bytes (64 GiB when the system does not say), or the limit set
// below when that is smaller.
std::uint64_t physical_memory_bytes();

namespace testing {
// Tests set this to stand for what the system reports, to see when and how often it is asked.
inline std::optional<std::uint64_t> (*available_memory)() = nullptr;

// Stands in for the reading while it lives; the system answers again once it is gone.
class AvailableMemoryStandIn {
public:
    explicit AvailableMemoryStandIn(std::optional<std::uint64_t> (*reading)()) { available_memory = reading; }
    ~AvailableMemoryStandIn() { available_memory = nullptr; }
    AvailableMemoryStandIn(const AvailableMemoryStandIn&) = delete;
    AvailableMemoryStandIn& operator=(const AvailableMemoryStandIn&) = delete;
};
}  // namespace testing

// Bytes the kernel reports as available (MemAvailable of /proc/meminfo); nothing when unreadable.
std::optional<std::uint64_t> available_memory_bytes();

// Lowers, for the whole process, the memory that size checks take as the machine's: fuzzing runs under
// a memory limit far below a real machine's, where a size a file declares must still be refused.
void limit_physical_memory(std::uint64_t bytes);

// Needs of at most this many bytes are never checked against the free memory: asking costs more
// than they do.
inline constexpr std::uint64_t kUncheckedMemoryBytes = std::uint64_t{16} << 20;

// Source cells a regularisation may visit in all; beyond it the work could not finish in reasonable time.
inline constexpr std::uint64_t kMaxOverlapVisits = std::uint64_t{1} << 32;

}  // namespace orvanta::core
