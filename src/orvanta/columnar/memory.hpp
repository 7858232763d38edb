#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvanta::columnar {

// Blocks at least this large come straight from the system, aligned to it.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// The address sanitizer watches heap blocks, not mappings: its builds keep every block on the heap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLargeBlocksMapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLargeBlocksMapped = false;
#else
inline constexpr bool kLargeBlocksMapped = true;
#endif
#else
inline constexpr bool kLargeBlocksMapped = true;
#endif

// Memory for `bytes` of column values (at least one byte), left unset: the caller writes every byte.
// A block of kHugePageBytes or more (where kLargeBlocksMapped) is mapped on its own at a kHugePageBytes boundary and, where the
// system has transparent huge pages on request, asks for them: filled once from end to end, it then
// costs a page fault per 2 MiB rather than per 4 KiB, and goes back to the system when freed. A tail
// shorter than a huge page stays in small pages, so a block never holds more memory than its size
// rounded up to a small page. Throws std::bad_alloc.
std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes);
// The same, setting `zeroed` when the block is a fresh mapping, which reads as zeros: a writer that
// needs zeros where it writes nothing can then leave those pages untouched.
std::shared_ptr<std::uint8_t[]> allocate_column_memory(std::size_t bytes, bool& zeroed);

// Storage its caller writes whole before reading it, never taken for zeros. A block of kHugePageBytes or
// more (where kLargeBlocksMapped) may be one given back earlier with release_storage and kept in memory:
// made again at the same size (a model read twice), it then costs no page faults nor the system's
// clearing of fresh pages. What is kept is bounded: a sixteenth of the machine's memory, an eighth of
// the memory still available and 512 MiB at most in all, each block for three to six seconds (a thread
// of its own gives back the stale ones, as does the next large block asked for or given back), and
// asking for a large block of another size gives back everything kept, as does a forked child. Smaller
// blocks come from the heap. Throws std::bad_alloc.
void* acquire_storage(std::size_t bytes);
// Gives back what acquire_storage(bytes) returned, with the same `bytes`.
void release_storage(void* data, std::size_t bytes) noexcept;

// Asks for huge pages on the whole huge pages inside a block taken from the heap and not yet written
// (where blocks are mapped and the system has them on request): writing it end to end then costs a
// page fault per 2 MiB rather than per 4 KiB. Small blocks are left as they are.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace orvanta::columnar
