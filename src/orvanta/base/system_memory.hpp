#pragma once

#include <cstdint>
#include <optional>

namespace orvanta {

// Bytes the kernel reports as available (MemAvailable of /proc/meminfo); nothing when unreadable.
// Reads without the heap, so that an allocator may ask while it gives memory back.
std::optional<std::uint64_t> system_available_memory() noexcept;

}  // namespace orvanta
