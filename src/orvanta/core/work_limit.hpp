#pragma once

#include <cstdint>

namespace orvanta::core {

// Refuses, with "invalid geometry: too many cells", work sized by user counts whose memory
// (items * bytes_per_item) exceeds the machine's physical memory, before anything is allocated.
void check_block_memory(std::uint64_t items, std::uint64_t bytes_per_item);

// The machine's physical memory in bytes (64 GiB when the system does not say).
std::uint64_t physical_memory_bytes();

// Source cells a regularisation may visit in all; beyond it the work could not finish in reasonable time.
inline constexpr std::uint64_t kMaxOverlapVisits = std::uint64_t{1} << 32;

}  // namespace orvanta::core
