#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta {

// Bytes this process can still take: the least of the kernel's MemAvailable, the room left under the
// address-space and data-segment limits, and the room left in its memory cgroup and the cgroups
// above it; nothing when none of these can be read. Reads without the heap, so that an allocator may
// ask while it gives memory back.
std::optional<std::uint64_t> system_available_memory() noexcept;

// Bytes of address space this process can still map: the least room under the address-space and
// data-segment limits; nothing when neither limit is set.
std::optional<std::uint64_t> address_space_room() noexcept;

// The address-space and data-segment limits now in force (soft values; RLIM_INFINITY where unset).
struct AddressSpaceLimits {
    std::uint64_t address_space = 0;
    std::uint64_t data = 0;
    bool limited() const noexcept;
    bool operator==(const AddressSpaceLimits&) const = default;
};
AddressSpaceLimits address_space_limits() noexcept;

namespace memory_text {

// The bytes of a "Key:  N kB" line (/proc/meminfo, /proc/self/status); nothing when absent.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) noexcept;
// A cgroup limit or usage: a byte count; nothing for "max" (no limit) or anything unreadable.
std::optional<std::uint64_t> cgroup_bytes(std::string_view text) noexcept;
// The bytes of a "key N" line of a cgroup's memory.stat; nothing when absent.
std::optional<std::uint64_t> stat_field(std::string_view text, std::string_view key) noexcept;
// The cgroup path of this process in /proc/self/cgroup text: the unified one (`v2`) or the one of
// the memory controller; nothing when absent.
std::optional<std::string_view> cgroup_path(std::string_view text, bool v2) noexcept;
// What is left under `limit` once `used` is taken: 0 when used exceeds it; nothing without a limit.
std::optional<std::uint64_t> room(std::optional<std::uint64_t> limit,
                                  std::optional<std::uint64_t> used) noexcept;
// A cgroup's usage less its inactive file cache, which the kernel reclaims before it refuses memory.
std::optional<std::uint64_t> working_set(std::optional<std::uint64_t> usage,
                                         std::optional<std::uint64_t> inactive_file) noexcept;
// The least of the figures that are known.
std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) noexcept;

}  // namespace memory_text

}  // namespace orvanta
